// The program's entry: opens the process log, records the arguments and
// dispatches on the command word. Controller commands end with status 0 or
// 1; `service` hands the process to the service dispatcher.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "main/commands.h"
#include "main/console.h"

namespace bt::mainpkg {

// Points the process log at "debug.log" beside the executable when it can.
void OpenLogBesideExecutable();

// Runs one command. `args` is the whole argument vector, program path first.
// `openLog` is called before anything else; the log lines go to
// bt::ProcessLog::Get(). Returns the exit status (0 or 1).
int RunEntry(const std::vector<std::string>& args, Commands& ops, Console& io,
             const std::function<void()>& openLog = OpenLogBesideExecutable);

int RunMain(int argc, char** argv);

}  // namespace bt::mainpkg
