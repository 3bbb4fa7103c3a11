/*
 * Replaces "%i" in each hook command with the adapter's name and runs the commands of one kind in
 * order through the injected shell function. Every command of a runner shares one deadline, fixed
 * when the runner is built, so the budget starts then and also spans later Run calls on the same
 * runner. For each command the redacted command, a bounded and redacted slice of its output, and
 * its outcome go to the log.
 */
#include "main/hooks.h"

#include <algorithm>

#include "base/format.h"
#include "device/uapi_error.h"
#include "main/text.h"

namespace bt::mainpkg {

// Example: with adapter "wg0", "ip link set %i up" gives "ip link set wg0 up", and "%%i" gives
// "%wg0": a '%' not followed by 'i', or at the end, is copied as it stands.
std::string SubstituteAdapterName(std::string_view command, std::string_view adapter) {
  std::string out;
  out.reserve(command.size());
  for (size_t i = 0; i < command.size(); i++) {
    if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == 'i') {
      out.append(adapter);
      i++;
    } else {
      out += command[i];
    }
  }
  return out;
}

HookRunner::HookRunner(HookShell shell, const Logger& log, std::string adapter, Duration budget, const Clock& clock)
    : shell_(std::move(shell)), log_(log), adapter_(std::move(adapter)), clock_(clock), deadline_(clock.Now() + budget) {}

Error HookRunner::Run(std::string_view kind, const std::vector<std::string>& commands, bool stopAtFailure) {
  for (size_t i = 0; i < commands.size(); i++) {
    const std::string command = SubstituteAdapterName(commands[i], adapter_);
    // A hook may name a key file; what looks like key material itself is
    // not written to the log.
    log_.Verbosef("hook: %s: %s", kind, device::RedactSecretLine(command));
    const Duration left = deadline_ - clock_.Now();
    CommandResult r;
    // Once the deadline has passed, the remaining commands are not started and each counts as
    // failed.
    if (left <= Duration::zero()) {
      r.err = Error::New("not run: the time for the hooks is spent");
    } else {
      r = shell_(command, left);
    }
    // Every output line is counted but only the first kHookLogLines are logged; 25 lines log 20
    // and then "(5 more lines)". A line over 200 characters is cut to 200 and ends in "...". Empty
    // trimmed output logs no line.
    size_t shown = 0, lines = 0;
    const std::string_view output = TrimSpace(r.output);
    for (std::string_view line : output.empty() ? std::vector<std::string_view>{} : Split(output, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines++;
      if (shown == kHookLogLines) continue;
      std::string text = device::RedactSecretLine(line);
      if (text.size() > kHookLogLineLength) {
        text.resize(kHookLogLineLength);
        text += "...";
      }
      log_.Verbosef("hook: %s: | %s", kind, text);
      shown++;
    }
    if (lines > shown) log_.Verbosef("hook: %s: | (%d more lines)", kind, lines - shown);
    log_.Verbosef("hook: %s -> (err=%v)", kind, r.err);
    if (!r.err) continue;
    // Commands are numbered from 1 in the message, so the third one reads "command 3".
    Error failed = Errorf("%s command %d failed: %w", kind, i + 1, r.err);
    if (stopAtFailure) return failed;
  }
  return {};
}

}  // namespace bt::mainpkg
