#include "main/entry.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/logger.h"
#include "crypto/crypto.h"
#include "main/config_conversion.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  brenskal-tunnel.exe start-stdin\n"
    "  brenskal-tunnel.exe stop\n"
    "  brenskal-tunnel.exe status\n"
    "  brenskal-tunnel.exe dpapi-encrypt\n"
    "  brenskal-tunnel.exe dpapi-decrypt\n";
constexpr char kStartUsage[] = "Usage: brenskal-tunnel.exe start <config.conf>\n";
constexpr char kCheckUsage[] = "Usage: brenskal-tunnel.exe check <config.conf>\n";

// Configuration text and unprotected blobs hold keys.
class Secret {
 public:
  ~Secret() {
    if (!s.empty()) crypto::SecureZero(s.data(), s.size());
  }
  std::string s;
};

// A failure ends the process with status 1 and leaves the log file to the
// operating system; only success closes it.
int Fail(Console& io, std::string_view message) {
  io.WriteStderr(message);
  return 1;
}

int Succeed(Console& io, std::string_view output) {
  io.WriteStdout(output);
  ProcessLog::Get().Close();
  return 0;
}

// An error of several lines (every problem of a configuration file) gives
// one "ERROR:" line, and one log line, for each.
int StartResult(Console& io, const Error& err) {
  if (err) {
    std::string text;
    for (std::string_view line : Split(err.message(), '\n')) {
      ProcessLog::Get().Printf("start error: %s", line);
      text += Sprintf("ERROR: %s\n", line);
    }
    return Fail(io, text);
  }
  return Succeed(io, "OK\n");
}

// Checks a configuration file without touching the system: every warning
// and error, then "OK" and 0, or 1 with errors; 2 without a path.
int Check(const std::vector<std::string>& args, Console& io) {
  if (args.size() < 3) {
    io.WriteStderr(kCheckUsage);
    return 2;
  }
  const ConfigCheck check = checkWgQuickFile(args[2]);
  std::string text;
  for (const ConfigIssue& issue : check.issues) {
    text += Sprintf("%s: %s\n", issue.error ? "ERROR" : "WARNING", issue.String());
  }
  io.WriteStderr(text);
  if (!check.ok()) return 1;
  return Succeed(io, "OK\n");
}

int RunService(const std::vector<std::string>& args, Commands& ops) {
  if (args.size() < 3) {
    ProcessLog::Get().Print("service: missing config path");
    return 1;
  }
  vpnService service{args[2]};
  // Started from a console rather than by the service manager, the
  // dispatcher fails at once; the process still ends quietly.
  (void)ops.runService(kServiceName, service);
  ProcessLog::Get().Close();
  return 0;
}

int StartStdin(Commands& ops, Console& io) {
  Secret config;
  if (io.ReadAllStdin(&config.s) || config.s.empty()) {
    return Fail(io, "ERROR: cannot read config from stdin\n");
  }
  return StartResult(io, ops.startTunnelFromMemory(config.s));
}

int DpapiEncrypt(Commands& ops, Console& io) {
  Secret plain;
  if (Error err = io.ReadAllStdin(&plain.s)) return Fail(io, Sprintf("ERROR: %v\n", err));
  std::string blob;
  if (Error err = ops.dpapiEncrypt(plain.s, &blob)) return Fail(io, Sprintf("ERROR: %v\n", err));
  return Succeed(io, Base64Encode(blob));
}

int DpapiDecrypt(Commands& ops, Console& io) {
  std::string input;
  if (Error err = io.ReadAllStdin(&input)) return Fail(io, Sprintf("ERROR: %v\n", err));
  std::string blob;
  if (Error err = Base64Decode(TrimSpace(input), &blob)) {
    return Fail(io, Sprintf("ERROR: invalid base64: %v\n", err));
  }
  Secret plain;
  if (Error err = ops.dpapiDecrypt(blob, &plain.s)) return Fail(io, Sprintf("ERROR: %v\n", err));
  return Succeed(io, plain.s);
}

}  // namespace

void OpenLogBesideExecutable() { ProcessLog::Get().OpenBesideExecutable(); }

int RunEntry(const std::vector<std::string>& args, Commands& ops, Console& io, const std::function<void()>& openLog) {
  if (openLog) openLog();
  ProcessLog::Get().Printf("Started with args: %v", args);

  if (args.size() >= 2 && args[1] == "service") return RunService(args, ops);
  if (args.size() < 2) {
    io.WriteStdout(kUsage);
    return 1;
  }

  const std::string& word = args[1];
  if (word == "start-stdin") return StartStdin(ops, io);
  if (word == "start") {
    if (args.size() < 3) {
      io.WriteStdout(kStartUsage);
      return 1;
    }
    return StartResult(io, ops.startTunnelFromFile(args[2]));
  }
  if (word == "stop") {
    if (Error err = ops.stopTunnel()) {
      ProcessLog::Get().Printf("stop error: %v", err);
      return Fail(io, Sprintf("ERROR: %v\n", err));
    }
    return Succeed(io, "OK\n");
  }
  if (word == "status") return Succeed(io, ops.tunnelStatus());
  if (word == "check") return Check(args, io);
  if (word == "dpapi-encrypt") return DpapiEncrypt(ops, io);
  if (word == "dpapi-decrypt") return DpapiDecrypt(ops, io);
  return Fail(io, Sprintf("Unknown command: %s\n", word));
}

int RunMain(int argc, char** argv) {
  std::vector<std::string> args = ProcessArgs(argc, argv);
  std::unique_ptr<Commands> ops = NewSystemCommands();
  return RunEntry(args, *ops, SystemConsole());
}

}  // namespace bt::mainpkg
