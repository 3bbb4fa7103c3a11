#include "main/entry.h"

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/logger.h"
#include "bt_build_info.h"
#include "crypto/crypto.h"
#include "main/config_conversion.h"
#include "main/keys.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

struct CommandLine {
  const char* args;
  const char* what;
};

// Every command word, `start` first as the one a new user wants.
constexpr CommandLine kCommands[] = {
    {"start <config.conf>", "start the tunnel service with this configuration"},
    {"start-stdin", "the same, with the configuration read from standard input"},
    {"stop", "stop the tunnel service"},
    {"status", "print its state: STARTING, RUNNING, STOPPING or STOPPED"},
    {"show [NAME]", "print the running tunnel's keys, peers, handshakes and transfer"},
    {"check <config.conf>", "check a configuration file; changes nothing"},
    {"dpapi-encrypt", "protect standard input for this user (Base64 out)"},
    {"dpapi-decrypt", "unprotect Base64 from standard input"},
    {"genkey", "print a new private key (Base64)"},
    {"pubkey", "print the public key of the private key on standard input"},
    {"genpsk", "print a new preshared key (Base64)"},
#ifdef _WIN32
    {"service <config.conf>", "the tunnel service itself (run by the service manager)"},
#else
    {"service <config.conf>", "run the tunnel in this process (Ctrl-C stops it)"},
#endif
    {"--help", "print this text"},
    {"--version", "print the version, the commit and the platform"},
};

constexpr const char* kPlatform =
#if defined(_WIN32)
    "windows-"
#elif defined(__linux__)
    "linux-"
#else
    "unknown-"
#endif
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#else
    "unknown";
#endif

std::string CommandUsage(std::string_view command) { return Sprintf("Usage: %s %s\n", kProgramName, command); }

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

int UsageError(Console& io, std::string_view message) {
  io.WriteStderr(message);
  return kExitUsage;
}

// The log's console is this run's standard error while the run lasts.
class LogConsole {
 public:
  LogConsole(Console& io, ProcessLog::ConsoleEcho echo) {
    ProcessLog::Get().SetConsoleWriter([&io](std::string_view line) { io.WriteStderr(line); });
    ProcessLog::Get().SetConsoleEcho(echo);
  }
  ~LogConsole() {
    ProcessLog::Get().SetConsoleEcho(ProcessLog::ConsoleEcho::kWhenNoFile);
    ProcessLog::Get().SetConsoleWriter({});
  }
  LogConsole(const LogConsole&) = delete;
  LogConsole& operator=(const LogConsole&) = delete;
};

// Checks a configuration file without touching the system: every warning
// and error, then "OK" and 0, or 1 with errors.
int Check(const std::vector<std::string>& args, Console& io) {
  if (args.size() < 3) return UsageError(io, CommandUsage("check <config.conf>"));
  const ConfigCheck check = checkWgQuickFile(args[2]);
  std::string text;
  for (const ConfigIssue& issue : check.issues) {
    text += Sprintf("%s: %s\n", issue.error ? "ERROR" : "WARNING", issue.String());
  }
  io.WriteStderr(text);
  if (!check.ok()) return 1;
  return Succeed(io, "OK\n");
}

int RunService(const std::vector<std::string>& args, Commands& ops, Console& io) {
  if (args.size() < 3) {
    ProcessLog::Get().Print("service: missing config path");
    return UsageError(io, CommandUsage("service <config.conf>"));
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

// `show [NAME]`: without a name, the tunnel of today's fixed names.
int Show(const std::vector<std::string>& args, Commands& ops, Console& io) {
  const std::string endpoint = args.size() >= 3 ? args[2] : std::string(kAdapterName);
  Result<std::string> text = ops.showTunnel(endpoint);
  if (!text.ok()) return Fail(io, Sprintf("ERROR: %v\n", text.error()));
  return Succeed(io, *text);
}

// Keys go out in one piece and the line feed after them, so that no copy
// grows (and leaves the key in a freed block) on the way.
int PrintKey(Console& io, const std::string& key) {
  io.WriteStdout(key);
  return Succeed(io, "\n");
}

int GenKey(Console& io, bool preshared) {
  Secret key;
  if (preshared) {
    GeneratePresharedKey(&key.s);
  } else {
    GeneratePrivateKey(&key.s);
  }
  return PrintKey(io, key.s);
}

int PubKey(Console& io) {
  Secret input;
  if (Error err = io.ReadAllStdin(&input.s)) return Fail(io, Sprintf("ERROR: %v\n", err));
  std::string pub;
  if (Error err = PublicKeyFromPrivate(input.s, &pub)) return Fail(io, Sprintf("ERROR: %v\n", err));
  return PrintKey(io, pub);
}

}  // namespace

std::string UsageText() {
  size_t width = 0;
  for (const CommandLine& c : kCommands) width = std::max(width, std::string_view(c.args).size());
  std::string text = "Usage:\n";
  for (const CommandLine& c : kCommands) {
    std::string args(c.args);
    args.resize(width, ' ');
    text += Sprintf("  %s %s  %s\n", kProgramName, args, c.what);
  }
  return text;
}

std::string VersionText() { return Sprintf("brenskal-tunnel %s (commit %s, %s)\n", BT_VERSION, BT_COMMIT, kPlatform); }

void OpenLogBesideExecutable() { ProcessLog::Get().OpenBesideExecutable(); }

int RunEntry(const std::vector<std::string>& args, Commands& ops, Console& io, const std::function<void()>& openLog,
             const std::function<bool()>& foreground) {
  // Decided before the first line: a controller's console carries its
  // result only, while the service's console is its journal.
  using Echo = ProcessLog::ConsoleEcho;
  const bool service = args.size() >= 3 && args[1] == "service";
  LogConsole console(io, !service ? Echo::kNever : foreground && foreground() ? Echo::kAlways : Echo::kWhenNoFile);
  if (openLog) openLog();
  ProcessLog::Get().Printf("Started with args: %v", args);

  if (args.size() >= 2 && args[1] == "service") return RunService(args, ops, io);
  if (args.size() < 2) return UsageError(io, UsageText());

  const std::string& word = args[1];
  if (word == "--help" || word == "-h") return Succeed(io, UsageText());
  if (word == "--version") return Succeed(io, VersionText());
  if (word == "start-stdin") return StartStdin(ops, io);
  if (word == "start") {
    if (args.size() < 3) return UsageError(io, CommandUsage("start <config.conf>"));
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
  if (word == "show") return Show(args, ops, io);
  if (word == "genkey") return GenKey(io, false);
  if (word == "genpsk") return GenKey(io, true);
  if (word == "pubkey") return PubKey(io);
  if (word == "check") return Check(args, io);
  if (word == "dpapi-encrypt") return DpapiEncrypt(ops, io);
  if (word == "dpapi-decrypt") return DpapiDecrypt(ops, io);
  return UsageError(io, Sprintf("Unknown command: %s\n", word) + UsageText());
}

int RunMain(int argc, char** argv) {
  std::vector<std::string> args = ProcessArgs(argc, argv);
  std::unique_ptr<Commands> ops = NewSystemCommands();
  return RunEntry(args, *ops, SystemConsole());
}

}  // namespace bt::mainpkg
