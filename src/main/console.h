// The process's standard streams and arguments as the command-line entry
// sees them: an interface so that tests can feed and capture them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bt::mainpkg {

class Console {
 public:
  virtual ~Console() = default;
  // Reads standard input to its end, as raw bytes. The input may be a
  // configuration with its keys: the system consoles leave no copy of it in
  // memory they give back (see AppendWiping).
  virtual Error ReadAllStdin(std::string* out) = 0;
  // Write bytes unchanged (no line-ending translation); failures are ignored,
  // as there is nowhere left to report them.
  virtual void WriteStdout(std::string_view data) = 0;
  virtual void WriteStderr(std::string_view data) = 0;
};

// Appends `data` to `out`; when `out` has to grow, its text moves to a new
// block and the old block is wiped before it goes back to the heap.
void AppendWiping(std::string* out, std::string_view data);

// The process's own standard streams.
Console& SystemConsole();

// Whether this process is the service run by hand: standard error is a
// terminal and neither systemd nor the supervisor of `start` started it.
// Always false on Windows, where the service manager runs the service.
bool ServiceInForeground();

// The argument vector, program path first, as UTF-8. On Windows it is taken
// from the wide-character command line so that paths outside the ANSI code
// page survive; elsewhere it is argv.
std::vector<std::string> ProcessArgs(int argc, char** argv);

// Splits a Windows command line the way the C runtime does for main(): the
// program name ends at the first blank or tab outside double quotes (quotes
// dropped, backslashes literal); in later arguments 2n backslashes and a quote
// give n backslashes and toggle quoting, 2n+1 backslashes and a quote give n
// backslashes and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

}  // namespace bt::mainpkg
