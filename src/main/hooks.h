// The configuration's hook commands: PreUp before the adapter is made,
// PostUp once the tunnel works, PreDown and PostDown around the stop of a
// running tunnel. Each runs through the platform's shell (`/bin/sh -c` on
// Linux, `cmd /D /S /C` on Windows) with "%i" replaced by the adapter's
// name; the command, its output lines (a bounded number) and its outcome go
// to the log.
//
// Hooks run as root or as the local system account, so they are taken only
// from a file that only administrators can write (CheckAdminOnlyFile).
//
// Time: the controller waits 30 s for a start and 10 s for a stop
// before it reports a hang, so the hooks of each side share one budget that
// stays inside that wait, with room left for the rest of the start or stop.
// A hook still running when the budget is spent is killed with what it
// started, and counts as failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "main/hostnet.h"

namespace bt::mainpkg {

// PreUp and PostUp together: the controller polls a start for 30 s.
inline constexpr Duration kUpHooksBudget = std::chrono::seconds(20);
// PreDown and PostDown together: the controller waits 10 s for a stop, and
// the routes and the device need some of it.
inline constexpr Duration kDownHooksBudget = std::chrono::seconds(5);
// Output lines of one hook that reach the log, and their length.
inline constexpr size_t kHookLogLines = 20;
inline constexpr size_t kHookLogLineLength = 200;

// Runs one command line through the shell, its standard error mixed into
// its standard output, ended (with what it started) past `limit`.
using HookShell = std::function<CommandResult(const std::string& command, Duration limit)>;

// The platform's shell (hooks_linux.cpp, hostnet_windows.cpp).
CommandResult RunShellCommand(const std::string& command, Duration limit);

// `command` with every "%i" replaced by `adapter`.
std::string SubstituteAdapterName(std::string_view command, std::string_view adapter);

// One side's hooks (up or down) sharing one time budget.
class HookRunner {
 public:
  HookRunner(HookShell shell, const Logger& log, std::string adapter, Duration budget, const Clock& clock);

  // Runs `commands` of kind `kind` ("PreUp", ...) in order. With
  // `stopAtFailure` the first failure ends the run and is returned
  // ("PostUp command 2 failed: ..."); without, every command runs, failures
  // are only logged, and none is returned.
  Error Run(std::string_view kind, const std::vector<std::string>& commands, bool stopAtFailure);

 private:
  HookShell shell_;
  Logger log_;
  std::string adapter_;
  const Clock& clock_;
  MonoTime deadline_;
};

// Whether only administrators can write the file at `path`: on Linux the
// file and the folders above it belong to root and no group or other user
// may write them (a folder with the sticky bit, like /tmp, may be written
// by others when it is not the file's own); on Windows the file's owner is
// Administrators or SYSTEM and its access list lets nobody else write it,
// change its access or take it, nor its folder delete or rename it. The
// error names the file and why.
Error CheckAdminOnlyFile(const std::string& path);

}  // namespace bt::mainpkg
