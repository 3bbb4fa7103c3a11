#include "main/hostnet.h"

#include "base/format.h"
#include "main/text.h"

namespace bt::mainpkg {

void LogCommand(const Logger& log, const std::string& program, const std::vector<std::string>& args,
                const CommandResult& r) {
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) joined += ' ';
    joined += args[i];
  }
  log.Verbosef("%s %s -> %s (err=%v)", program, joined, TrimSpace(r.output), r.err);
}

}  // namespace bt::mainpkg
