#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/errno_posix.h"
#include "base/format.h"
#include "main/hooks.h"

namespace bt::mainpkg {

CommandResult RunShellCommand(const std::string& command, Duration limit) {
  return NewCommandRunner(limit)->Run("/bin/sh", {"-c", command}, true);
}

namespace {

// Why someone other than root could change what `path` holds, or "" when
// nobody can. `own` is the file's own folder or the file itself, which must
// not be writable by others even with the sticky bit.
std::string WhoMayWrite(const std::string& path, bool own) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Sprintf("%s: %v", path, ErrnoError(errno));
  if (st.st_uid != 0) return Sprintf("%s belongs to user %d, not root", path, static_cast<int64_t>(st.st_uid));
  const bool sticky = (st.st_mode & S_ISVTX) != 0 && S_ISDIR(st.st_mode);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || !sticky)) {
    return Sprintf("%s is writable by %s", path,
                   (st.st_mode & S_IWOTH) != 0 ? "every user" : "its group");
  }
  return "";
}

// The path and every folder above it.
std::string CheckChain(const std::filesystem::path& file) {
  if (std::string why = WhoMayWrite(file.string(), true); !why.empty()) return why;
  bool own = true;
  for (std::filesystem::path dir = file.parent_path();; dir = dir.parent_path()) {
    if (std::string why = WhoMayWrite(dir.string(), own); !why.empty()) return why;
    own = false;
    if (dir == dir.parent_path()) break;
  }
  return "";
}

}  // namespace

Error CheckAdminOnlyFile(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return Errorf("%s: %s", path, ec.message());
  char real[PATH_MAX];
  if (realpath(given.c_str(), real) == nullptr) return Errorf("%s: %v", path, ErrnoError(errno));
  // The file it names in the end, and, when a link leads there, the
  // folders of the name given (whoever may write them may change the link).
  std::string why = CheckChain(real);
  if (why.empty() && given != std::filesystem::path(real)) {
    for (std::filesystem::path dir = given.parent_path(); why.empty(); dir = dir.parent_path()) {
      why = WhoMayWrite(dir.string(), dir == given.parent_path());
      if (dir == dir.parent_path()) break;
    }
  }
  if (why.empty()) return {};
  return Errorf("%s has hooks (PreUp, PostUp, PreDown, PostDown), which run as root, but others than root may change it: %s",
                path, why);
}

}  // namespace bt::mainpkg
