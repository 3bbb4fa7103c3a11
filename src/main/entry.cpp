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
    {"start [--name NAME] <config.conf>", "start the tunnel service with this configuration"},
    {"start-stdin [--name NAME]", "the same, with the configuration read from standard input"},
    {"stop [NAME]", "stop the tunnel service"},
    {"status [NAME]", "print its state: STARTING, RUNNING, STOPPING or STOPPED"},
    {"show [NAME]", "print the running tunnel's keys, peers, handshakes and transfer"},
    {"check <config.conf>", "check a configuration file; changes nothing"},
    {"dpapi-encrypt", "protect standard input for this user (Base64 out)"},
    {"dpapi-decrypt", "unprotect Base64 from standard input"},
    {"genkey", "print a new private key (Base64)"},
    {"pubkey", "print the public key of the private key on standard input"},
    {"genpsk", "print a new preshared key (Base64)"},
#ifdef _WIN32
    {"service [--name NAME] <config.conf>", "the tunnel service itself (run by the service manager)"},
#else
    {"service [--name NAME] <config.conf>", "run the tunnel in this process (Ctrl-C stops it)"},
#endif
    {"--help", "print this text"},
    {"--version", "print the version, the commit and the platform"},
};

// Without NAME a command acts on the unnamed tunnel, under the names it has
// always had; a NAME gives a tunnel of its own beside it (tunnel_names.h).
constexpr char kNamesNote[] = "\nNAME: a tunnel of its own name beside others (1-15 of A-Z a-z 0-9 _ = + . -)\n";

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

// The word with its arguments as the usage text lists them.
std::string_view UsageOf(std::string_view word) {
  for (const CommandLine& c : kCommands) {
    const std::string_view args = c.args;
    if (args.substr(0, args.find(' ')) == word) return args;
  }
  return word;
}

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

// A command line with the tunnel's name taken out. `start`, `start-stdin`
// and `service` take it as an option before their argument ("--name NAME"
// or "--name=NAME"); `stop` and `status` as their argument (the option
// works there too).
struct Invocation {
  std::string word;
  bool named = false;
  std::string name;
  bool nameMissing = false;       // "--name" with nothing after it
  std::vector<std::string> rest;  // what follows the word and the name
};

Invocation ParseInvocation(const std::vector<std::string>& args) {
  Invocation inv;
  if (args.size() < 2) return inv;
  inv.word = args[1];
  const bool option = inv.word == "start" || inv.word == "start-stdin" || inv.word == "service";
  const bool operand = inv.word == "stop" || inv.word == "status" || inv.word == "show";
  size_t i = 2;
  if ((option || operand) && i < args.size()) {
    constexpr std::string_view kEq = "--name=";
    const std::string& a = args[i];
    if (a == "--name") {
      if (i + 1 < args.size()) {
        inv.named = true;
        inv.name = args[i + 1];
      } else {
        inv.nameMissing = true;
      }
      i += 2;
    } else if (a.compare(0, kEq.size(), kEq) == 0) {
      inv.named = true;
      inv.name = a.substr(kEq.size());
      i++;
    } else if (operand) {
      inv.named = true;
      inv.name = a;
      i++;
    }
  }
  if (i < args.size()) inv.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return inv;
}

// Checks a configuration file without touching the system: every warning
// and error, then "OK" and 0, or 1 with errors.
int Check(const std::vector<std::string>& args, Console& io) {
  if (args.size() < 3) return UsageError(io, CommandUsage("check <config.conf>"));
  const ConfigCheck check = CheckWgQuickFile(args[2]);
  std::string text;
  for (const ConfigIssue& issue : check.issues) {
    text += Sprintf("%s: %s\n", issue.error ? "ERROR" : "WARNING", issue.String());
  }
  io.WriteStderr(text);
  if (!check.ok()) return 1;
  return Succeed(io, "OK\n");
}

int RunService(const Invocation& inv, const TunnelNames& names, Commands& ops, Console& io) {
  if (inv.rest.empty()) {
    ProcessLog::Get().Print("service: missing config path");
    return UsageError(io, CommandUsage("service <config.conf>"));
  }
  vpnService service{inv.rest[0], names};
  // Started from a console rather than by the service manager, the
  // dispatcher fails at once; the process still ends quietly.
  (void)ops.runService(service);
  ProcessLog::Get().Close();
  return 0;
}

int StartStdin(const TunnelNames& names, Commands& ops, Console& io) {
  Secret config;
  if (io.ReadAllStdin(&config.s) || config.s.empty()) {
    return Fail(io, "ERROR: cannot read config from stdin\n");
  }
  return StartResult(io, ops.startTunnelFromMemory(names, config.s));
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
int Show(const TunnelNames& names, Commands& ops, Console& io) {
  Result<std::string> text = ops.showTunnel(names);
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
  return text + kNamesNote;
}

std::string VersionText() { return Sprintf("brenskal-tunnel %s (commit %s, %s)\n", BT_VERSION, BT_COMMIT, kPlatform); }

void OpenLogBesideExecutable(const std::string& fileName) { ProcessLog::Get().OpenBesideExecutable(fileName); }

int RunEntry(const std::vector<std::string>& args, Commands& ops, Console& io,
             const std::function<void(const std::string&)>& openLog, const std::function<bool()>& foreground) {
  const Invocation inv = ParseInvocation(args);
  // A named tunnel logs to its own file from the first line on; a name
  // that cannot be used is reported in the unnamed tunnel's log.
  Result<TunnelNames> names = inv.named ? MakeTunnelNames(inv.name) : Result<TunnelNames>(TunnelNames());
  const std::string logFile = names.ok() ? names->logFile : std::string(kLogFileName);

  // Decided before the first line: a controller's console carries its
  // result only, while the service's console is its journal.
  using Echo = ProcessLog::ConsoleEcho;
  const bool service = inv.word == "service" && !inv.rest.empty();
  LogConsole console(io, !service ? Echo::kNever : foreground && foreground() ? Echo::kAlways : Echo::kWhenNoFile);
  if (openLog) openLog(logFile);
  ProcessLog::Get().Printf("Started with args: %v", args);

  if (args.size() < 2) return UsageError(io, UsageText());
  const std::string& word = inv.word;
  if (inv.nameMissing) {
    if (word == "service") ProcessLog::Get().Print("service: missing tunnel name after --name");
    return UsageError(io, CommandUsage(UsageOf(word)));
  }
  if (!names.ok()) {
    // The service's console is nobody's: its log says why it did not run.
    if (word == "service") ProcessLog::Get().Printf("service: %v", names.error());
    return UsageError(io, Sprintf("ERROR: %v\n", names.error()));
  }

  if (word == "service") return RunService(inv, *names, ops, io);
  if (word == "--help" || word == "-h") return Succeed(io, UsageText());
  if (word == "--version") return Succeed(io, VersionText());
  if (word == "start-stdin") return StartStdin(*names, ops, io);
  if (word == "start") {
    if (inv.rest.empty()) return UsageError(io, CommandUsage("start <config.conf>"));
    return StartResult(io, ops.startTunnelFromFile(*names, inv.rest[0]));
  }
  if (word == "stop") {
    if (Error err = ops.stopTunnel(*names)) {
      ProcessLog::Get().Printf("stop error: %v", err);
      return Fail(io, Sprintf("ERROR: %v\n", err));
    }
    return Succeed(io, "OK\n");
  }
  if (word == "status") return Succeed(io, ops.tunnelStatus(*names));
  if (word == "show") return Show(*names, ops, io);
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
