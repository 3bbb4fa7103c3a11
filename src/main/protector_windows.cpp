// Protection of configuration text for the current user with the Windows
// data-protection functions, looked up by name on first use.
#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "base/wipe.h"
#include "main/platform_ops.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

// The DATA_BLOB record.
struct dataBlob {
  DWORD cbData;
  BYTE* pbData;
};

using ProtectFn = BOOL(WINAPI*)(dataBlob* in, const wchar_t* description, dataBlob* entropy, void* reserved,
                                void* prompt, DWORD flags, dataBlob* out);
using UnprotectFn = BOOL(WINAPI*)(dataBlob* in, wchar_t** description, dataBlob* entropy, void* reserved, void* prompt,
                                  DWORD flags, dataBlob* out);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// The resolved entry points, plus one lookup error per direction. An empty error means that
// direction's function and LocalFree were both found.
struct Functions {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  LocalFreeFn localFree = nullptr;
  Error protectErr, unprotectErr;
};

// Resolves everything once per process under call_once. Later calls return the same record,
// including a failed lookup, which is never retried.
const Functions& Lookup() {
  static Functions f;
  static std::once_flag once;
  std::call_once(once, [] {
    // crypt32 is loaded only from the system folder. kernel32 is always mapped into the process,
    // so only its handle is taken.
    HMODULE crypt32 = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (crypt32 == nullptr) {
      f.protectErr = f.unprotectErr = LastWindowsError();
      return;
    }
    f.protect = reinterpret_cast<ProtectFn>(reinterpret_cast<void*>(GetProcAddress(crypt32, "CryptProtectData")));
    if (f.protect == nullptr) f.protectErr = LastWindowsError();
    f.unprotect = reinterpret_cast<UnprotectFn>(reinterpret_cast<void*>(GetProcAddress(crypt32, "CryptUnprotectData")));
    if (f.unprotect == nullptr) f.unprotectErr = LastWindowsError();
    if (kernel32 != nullptr) {
      f.localFree = reinterpret_cast<LocalFreeFn>(reinterpret_cast<void*>(GetProcAddress(kernel32, "LocalFree")));
    }
    // Both directions need LocalFree to release their output, so its absence fails both and
    // replaces any earlier error.
    if (f.localFree == nullptr) f.protectErr = f.unprotectErr = LastWindowsError();
  });
  return f;
}

// Both directions: the input as a blob (no data address when empty), the
// call, a copy of the output, which is then freed once.
template <typename Call>
Error Transform(std::string_view in, std::string* out, const char* name, const Error& lookupErr, Call call) {
  if (lookupErr) return Errorf("%s failed: %v", name, lookupErr);
  // DATA_BLOB counts bytes in a DWORD, so input longer than 0xFFFFFFFF bytes is refused before the
  // cast would cut its length.
  if (in.size() > 0xFFFFFFFFu) return Errorf("%s failed: %v", name, WindowsError(ERROR_INVALID_PARAMETER));
  dataBlob input{static_cast<DWORD>(in.size()),
                 in.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  dataBlob output{0, nullptr};
  if (!call(&input, &output)) return Errorf("%s failed: %v", name, LastWindowsError());
  // The copy is taken before the output is wiped and freed. When the call fails, out is left
  // untouched.
  out->assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
  if (output.pbData != nullptr) {
    // Unprotected text is a secret: wiped before the system frees it.
    SecureZero(output.pbData, output.cbData);
    // localFree is non-null here, because an empty lookupErr required it.
    Lookup().localFree(output.pbData);
  }
  return {};
}

}  // namespace

// Passes no description, entropy or prompt, and flags 0. dpapiDecrypt makes the matching call in
// the other direction.
Error dpapiEncrypt(std::string_view plain, std::string* out) {
  const Functions& f = Lookup();
  return Transform(plain, out, "CryptProtectData", f.protectErr,
                   [&](dataBlob* in, dataBlob* o) { return f.protect(in, nullptr, nullptr, nullptr, nullptr, 0, o); });
}

Error dpapiDecrypt(std::string_view blob, std::string* out) {
  const Functions& f = Lookup();
  return Transform(blob, out, "CryptUnprotectData", f.unprotectErr, [&](dataBlob* in, dataBlob* o) {
    return f.unprotect(in, nullptr, nullptr, nullptr, nullptr, 0, o);
  });
}

}  // namespace bt::mainpkg
