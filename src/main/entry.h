// The program's entry: opens the process log, records the arguments and
// dispatches on the command word. Controller commands end with status 0 or
// 1, a command line they cannot use with 2; `service` hands the process to
// the service dispatcher.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "main/commands.h"
#include "main/console.h"

namespace bt::mainpkg {

// The program's file name on this platform, as usage texts name it.
#ifdef _WIN32
inline constexpr char kProgramName[] = "brenskal-tunnel.exe";
#else
inline constexpr char kProgramName[] = "brenskal-tunnel";
#endif

// Exit status of a command line that names no command, an unknown one, or
// leaves out an argument the command needs.
inline constexpr int kExitUsage = 2;

// The list of commands that no command, an unknown one, --help and -h print.
std::string UsageText();
// "brenskal-tunnel VERSION (commit HASH, OS-ARCH)" and a line feed; the
// commit is the checkout's at build time, "unknown" outside one.
std::string VersionText();

// Points the process log at `fileName` ("debug.log", or a named tunnel's
// own) beside the executable when it can.
void OpenLogBesideExecutable(const std::string& fileName);

// Runs one command. `args` is the whole argument vector, program path first.
// `openLog` is called before anything else, with the log file's name (the
// tunnel's: TunnelNames::logFile); the log lines go to
// bt::ProcessLog::Get(), whose console is `io`'s standard error for the
// run: controller commands keep their log lines off it, `service` writes
// them there when the file cannot be opened, and every line when
// `foreground` says the service runs by hand on a terminal. Returns the exit
// status (0, 1 or kExitUsage).
int RunEntry(const std::vector<std::string>& args, Commands& ops, Console& io,
             const std::function<void(const std::string&)>& openLog = OpenLogBesideExecutable,
             const std::function<bool()>& foreground = ServiceInForeground);

int RunMain(int argc, char** argv);

}  // namespace bt::mainpkg
