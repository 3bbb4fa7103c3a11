/*
 * Checks on Windows that only administrators can change a hook file: it reads the owner and access
 * list of the file, then of its own folder, and reports the first owner or allow entry that grants
 * a risky right to an account other than Administrators, SYSTEM or the installer account. The
 * folder is checked only when the file passes, with rights that matter for a folder. Under Wine
 * the check is skipped and only logged.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "base/format.h"
#include "base/logger.h"
#include "main/hooks.h"
#include "main/text.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

// Wine keeps neither owners nor access lists of files on the host's file
// system: every file looks like the user's, and nothing can be told.
bool UnderWine() {
  // Wine is recognised by ntdll exporting its version function.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool Trusted(PSID sid) {
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  // TrustedInstaller, which owns the system's own files.
  PSID installer = nullptr;
  bool same = false;
  // When the conversion fails, `same` stays false, so the account is not trusted.
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    same = EqualSid(sid, installer) != 0;
    LocalFree(installer);
  }
  return same;
}

std::string SidName(PSID sid) {
  // Both buffers hold 256 characters; if the lookup fails, the SID's string form is used, and if
  // that fails too, a fixed text.
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) {
    // With a domain the name reads "DOMAIN\name", otherwise the bare name.
    return d > 0 ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
  }
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(sid, &text)) {
    std::string s = Narrow(text);
    LocalFree(text);
    return s;
  }
  return "an unknown account";
}

// Why someone other than the administrators could change what `path` holds
// with the rights in `risky`, or "" when nobody can.
std::string WhoMayWrite(const std::string& path, DWORD risky) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // `owner` and `dacl` point into `sd`, so they are read only until `sd` is freed at the end.
  const DWORD e = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                        nullptr, &sd);
  if (e != ERROR_SUCCESS) return Sprintf("%s: %v", path, WindowsError(e));
  std::string why;
  // A missing owner counts as "nobody" and fails the check.
  if (owner == nullptr || !Trusted(owner)) {
    why = Sprintf("%s belongs to %s, not to Administrators or SYSTEM", path,
                  owner ? SidName(owner) : std::string("nobody"));
  } else if (dacl == nullptr) {
    why = Sprintf("%s has no access list: everyone may change it", path);
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); i++) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      // Only allow entries that apply to the object itself are weighed; deny entries and
      // inherit-only entries are passed over.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The SID is stored inside the ACE, starting at SidStart.
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      // The loop condition ends the scan at the first offending entry.
      if ((allowed->Mask & risky) != 0 && !Trusted(sid)) {
        why = Sprintf("%s may be changed by %s", path, SidName(sid));
      }
    }
  }
  LocalFree(sd);
  return why;
}

}  // namespace

Error CheckAdminOnlyFile(const std::string& path) {
  if (UnderWine()) {
    ProcessLog::Get().AsLogger().Verbosef("hooks: %s: who may write it is not checked: Wine keeps no access lists",
                                          path);
    return {};
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(PathFromUtf8(path), ec);
  if (ec) return Errorf("%s: %s", path, ec.message());
  // Generic bits are listed too because an ACE mask can hold them unmapped.
  constexpr DWORD kFileRisky = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE |
                               GENERIC_ALL;
  // In the folder: deleting the file (to put another in its place), or
  // taking the folder over.
  constexpr DWORD kFolderRisky = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL;
  std::string why = WhoMayWrite(PathToUtf8(abs), kFileRisky);
  // The folder matters because whoever may delete or rename there can put another file in its
  // place.
  if (why.empty()) why = WhoMayWrite(PathToUtf8(abs.parent_path()), kFolderRisky);
  if (why.empty()) return {};
  return Errorf(
      "%s has hooks (PreUp, PostUp, PreDown, PostDown), which run as SYSTEM, but others than the administrators may "
      "change it: %s",
      path, why);
}

}  // namespace bt::mainpkg
