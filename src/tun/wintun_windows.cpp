/*
 * Wraps a Wintun DLL that is loaded at run time. Load maps the module once, using a mutex and
 * double-checked atomics, and installs the logger before it publishes the module. Each wrapper
 * resolves its function through Get and Find and caches the address in that function's Proc slot.
 * When the library returns null, a wrapper turns the thread's last error into an Error;
 * ReceivePacket and AllocateSendPacket return only the raw code, so an empty ring builds no error
 * value. DefaultLibrary hands out one process-wide instance that is never deleted.
 */
#include "tun/wintun_windows.h"

#include "base/format.h"
#include "base/logger.h"

namespace bt::tun::wintun {

namespace {

// Converts in two passes: the first call, with a null buffer, returns the byte count and the
// second fills the string. `len` counts WCHARs without a terminator, so the result has no trailing
// NUL. Zero length or a failed count gives an empty string.
std::string Utf8(const WCHAR* s, int len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

// The library's messages, one process-log line each. Level and timestamp
// are not used: the log line carries its own time.
void WINAPI LogFromLibrary(int, DWORD64, const WCHAR* message) {
  if (message == nullptr) return;
  // wcslen leaves out the terminator, so the log line ends at the message's last character.
  ProcessLog::Get().Print(Utf8(message, static_cast<int>(wcslen(message))));
}

}  // namespace

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW store a LocalAlloc'd pointer through `buf`,
// hence the pointer-to-pointer cast and the LocalFree below.
Error WindowsError(DWORD code) {
  WCHAR* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<WCHAR*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf ? Utf8(buf, static_cast<int>(n)) : std::string();
  if (buf) LocalFree(buf);
  // System messages end in a line break; trimming keeps them usable inside a longer "...: %w"
  // chain.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // Codes the system has no text for still yield a message naming the number.
  if (text.empty()) text = Sprintf("Windows error %d", static_cast<uint64_t>(code));
  return Error::WithCode(std::move(text), code);
}

std::string Library::FileNameUtf8() const { return Utf8(fileName_.c_str(), static_cast<int>(fileName_.size())); }

Error Library::Load() {
  // Fast path. This acquire pairs with the release store of module_ below, so a caller that sees
  // the module also sees the installed logger.
  if (module_.load(std::memory_order_acquire)) return {};
  MutexLock g(loadMu_);
  // Checked again under the lock: another thread may have finished loading between the first check
  // and taking the mutex.
  if (module_.load(std::memory_order_relaxed)) return {};
  HMODULE m = LoadLibraryExW(fileName_.c_str(), nullptr, kLoadFlags);
  if (m == nullptr) {
    // Read before any other call can overwrite the thread's last error.
    const DWORD code = GetLastError();
    Error cause = WindowsError(code);
    // The commonest mistake of a first run: said in the words of the
    // person who copied the program, not the loader's.
    if (code == ERROR_MOD_NOT_FOUND) {
      cause = Errorf("%v was not found beside %v or in the system folder: %w", FileNameUtf8(),
                     platform::ExecutablePath(), cause);
    }
    // E.g. "Error loading wintun.dll DLL: Unable to load library: <cause>".
    return Errorf("Error loading %v DLL: %w", FileNameUtf8(), Errorf("Unable to load library: %w", cause));
  }
  // The logger goes in before anything else is called, so no message of
  // the library is lost. A library without it is not one this program can
  // use (every function of the table must be there).
  FARPROC setLogger = GetProcAddress(m, setLogger_.name);
  if (setLogger == nullptr) {
    // Taken before FreeLibrary, which could reset the last error.
    const DWORD code = GetLastError();
    // The module is released and module_ stays null, so the next Load starts over.
    FreeLibrary(m);
    return Errorf("Error loading %v DLL: %w", FileNameUtf8(),
                  Errorf("Error getting %v address: %w", setLogger_.name, WindowsError(code)));
  }
  // Cached like any other Proc, so a later Find of setLogger_ skips the lookup.
  setLogger_.addr.store(setLogger, std::memory_order_release);
  reinterpret_cast<SetLoggerFn>(reinterpret_cast<void*>(setLogger))(LogFromLibrary);
  // Published last: readers that skip the mutex see the module only once the logger is in place.
  module_.store(m, std::memory_order_release);
  return {};
}

Result<FARPROC> Library::Find(Proc& proc) {
  // After the first success, no lock is taken and no load is attempted.
  if (FARPROC p = proc.addr.load(std::memory_order_acquire)) return p;
  if (Error err = Load()) return err;
  FARPROC p = GetProcAddress(module_.load(std::memory_order_acquire), proc.name);
  if (p == nullptr) return Errorf("Error getting %v address: %w", proc.name, WindowsError(GetLastError()));
  proc.addr.store(p, std::memory_order_release);
  return p;
}

Result<Adapter> Library::CreateAdapter(const std::wstring& name, const std::wstring& tunnelType,
                                       const GUID* requestedGUID) {
  auto fn = Get<CreateAdapterFn>(createAdapter_);
  if (!fn.ok()) return fn.error();
  Adapter a = (*fn)(name.c_str(), tunnelType.c_str(), requestedGUID);
  // A null adapter means failure; the reason is in the thread's last error.
  if (a == nullptr) return WindowsError(GetLastError());
  return a;
}

Error Library::CloseAdapter(Adapter adapter) {
  auto fn = Get<CloseAdapterFn>(closeAdapter_);
  if (!fn.ok()) return fn.error();
  (*fn)(adapter);
  return {};
}

Result<Session> Library::StartSession(Adapter adapter, DWORD capacity) {
  auto fn = Get<StartSessionFn>(startSession_);
  if (!fn.ok()) return fn.error();
  Session s = (*fn)(adapter, capacity);
  if (s == nullptr) return WindowsError(GetLastError());
  return s;
}

Error Library::EndSession(Session session) {
  auto fn = Get<EndSessionFn>(endSession_);
  if (!fn.ok()) return fn.error();
  (*fn)(session);
  return {};
}

Result<HANDLE> Library::GetReadWaitEvent(Session session) {
  auto fn = Get<GetReadWaitEventFn>(getReadWaitEvent_);
  if (!fn.ok()) return fn.error();
  return (*fn)(session);
}

Library::Received Library::ReceivePacket(Session session) {
  Received r;
  auto fn = Get<ReceivePacketFn>(receivePacket_);
  if (!fn.ok()) {
    r.err = fn.error();
    return r;
  }
  r.packet = (*fn)(session, &r.size);
  // `code` stays 0 when a packet came back, so callers can tell a packet from an empty ring or an
  // error code.
  if (r.packet == nullptr) r.code = GetLastError();
  return r;
}

Error Library::ReleaseReceivePacket(Session session, const BYTE* packet) {
  auto fn = Get<ReleaseReceivePacketFn>(releaseReceivePacket_);
  if (!fn.ok()) return fn.error();
  (*fn)(session, packet);
  return {};
}

Library::Allocated Library::AllocateSendPacket(Session session, DWORD size) {
  Allocated a;
  auto fn = Get<AllocateSendPacketFn>(allocateSendPacket_);
  if (!fn.ok()) {
    a.err = fn.error();
    return a;
  }
  a.packet = (*fn)(session, size);
  if (a.packet == nullptr) a.code = GetLastError();
  return a;
}

Error Library::SendPacket(Session session, const BYTE* packet) {
  auto fn = Get<SendPacketFn>(sendPacket_);
  if (!fn.ok()) return fn.error();
  (*fn)(session, packet);
  return {};
}

// A function-local static is initialized once even under concurrent first calls. The object is
// heap-allocated and never deleted, so no destructor runs at exit.
Library& DefaultLibrary() {
  // Never destroyed: adapters may still be closed while static objects go.
  static Library* lib = new Library(L"wintun.dll");
  return *lib;
}

}  // namespace bt::tun::wintun
