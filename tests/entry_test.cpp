/*
 * Tests the command-line entry point RunEntry by driving it through two fakes. FakeCommands
 * records each tunnel, service and data-protection call and returns one configurable error.
 * FakeConsole supplies stdin and captures stdout and stderr. The EntryTest fixture passes RunEntry
 * two callbacks: one opens the shared ProcessLog at a random temporary path, and one says whether
 * a terminal is attached. Tests then read that log back and check exit statuses 0, 1 and 2,
 * console text and log lines. TearDown closes the log and deletes the file so the next fixture
 * test starts without an open log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/logger.h"
#include "main/console.h"
#include "main/entry.h"
#include "main/text.h"

namespace bt::mainpkg {
namespace {

using Strings = std::vector<std::string>;

#ifdef _WIN32
// The program name the usage text must print and the platform word the version text must carry,
// both chosen at compile time.
constexpr char kProgram[] = "brenskal-tunnel.exe";
constexpr char kPlatform[] = "windows";
#else
// The same pair for builds other than Windows.
constexpr char kProgram[] = "brenskal-tunnel";
constexpr char kPlatform[] = "linux";
#endif

// Every override that can fail stores the TunnelNames it was given, appends its operation name to
// calls and returns result, so setting result once makes every command fail the same way;
// tunnelStatus cannot fail and returns status.
class FakeCommands : public Commands {
 public:
  Strings calls;
  Error result;  // returned by every failing-capable operation
  std::string status = "RUNNING";
  // Returned by showTunnel on success; tests compare stdout with it to prove the text is written
  // unchanged.
  std::string shown = "interface: x\n";
  std::string lastText;  // argument of the last call
  std::string serviceName;
  // Four bytes including a zero byte and a line feed; the explicit length is needed because the
  // literal constructor would stop at the zero byte.
  std::string blobOut = std::string("\x01\x00\xff\n", 4);

  TunnelNames names;  // of the last tunnel command

  Error startTunnelFromFile(const TunnelNames& n, const std::string& path) override {
    names = n;
    return Record("startTunnelFromFile", path);
  }
  Error startTunnelFromMemory(const TunnelNames& n, const std::string& config) override {
    names = n;
    return Record("startTunnelFromMemory", config);
  }
  Error stopTunnel(const TunnelNames& n) override {
    names = n;
    return Record("stopTunnel", "");
  }
  std::string tunnelStatus(const TunnelNames& n) override {
    names = n;
    calls.push_back("tunnelStatus");
    return status;
  }
  Result<std::string> showTunnel(const TunnelNames& n) override {
    names = n;
    // The endpoint field is what gets recorded, so the show test can see which tunnel a command
    // resolved to without a name.
    if (Error err = Record("showTunnel", n.endpoint)) return err;
    return shown;
  }
  Error dpapiEncrypt(std::string_view plain, std::string* out) override {
    // Record runs first, so on failure *out is never written.
    if (Error err = Record("dpapiEncrypt", std::string(plain))) return err;
    *out = blobOut;
    return Error();
  }
  Error dpapiDecrypt(std::string_view blob, std::string* out) override {
    if (Error err = Record("dpapiDecrypt", std::string(blob))) return err;
    *out = blobOut;
    return Error();
  }
  // Prints one line through the process log, so tests can see where lines written during a service
  // run end up; the recorded argument is the config path.
  Error runService(vpnService& service) override {
    serviceName = service.names.service;
    names = service.names;
    ProcessLog::Get().Print("a line of the service's");
    return Record("runService", service.confPath);
  }

 private:
  // Pushes op into calls and moves arg into lastText before returning result.
  Error Record(const char* op, std::string arg) {
    calls.push_back(op);
    lastText = std::move(arg);
    return result;
  }
};

// Each read is counted in reads, and readError wins over in; writes only append, so one object
// collects a whole run's output, and a fresh object resets everything.
class FakeConsole : public Console {
 public:
  std::string in;
  Error readError;
  std::string out, err;
  int reads = 0;

  Error ReadAllStdin(std::string* data) override {
    ++reads;
    if (readError) return readError;
    *data = in;
    return Error();
  }
  void WriteStdout(std::string_view d) override { out.append(d); }
  void WriteStderr(std::string_view d) override { err.append(d); }
};

class EntryTest : public ::testing::Test {
 protected:
  // A random file name keeps repeated or parallel runs from sharing a log; the path is held as
  // UTF-8 text and converted back with PathFromUtf8 where used.
  void SetUp() override {
    logPath_ = PathToUtf8(std::filesystem::temp_directory_path() /
                          ("bt_entry_" + std::to_string(std::random_device{}()) + ".log"));
  }
  // The log is closed before removal; the error_code overload keeps remove from throwing when no
  // file was ever created.
  void TearDown() override {
    ProcessLog::Get().Close();
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(logPath_), ec);
  }

  int Run(const Strings& args) { return Run(args, ops_, io_); }
  // The first callback gets the log file name the run chose (for example "debug.log"), records it
  // in logFile_, and opens the test's own path instead; the second reports no terminal.
  int Run(const Strings& args, Commands& ops, Console& io) {
    return RunEntry(
        args, ops, io,
        [this](const std::string& file) {
          logFile_ = file;
          ASSERT_TRUE(ProcessLog::Get().OpenPath(logPath_));
        },
        [] { return false; });
  }
  // A run whose log file opens or not, started from a terminal or not.
  int RunWith(const Strings& args, Console& io, bool logFile, bool onTerminal) {
    // With logFile false nothing is opened, which is how a run whose log file cannot be opened is
    // simulated.
    return RunEntry(
        args, ops_, io,
        [this, logFile](const std::string&) {
          if (logFile) ASSERT_TRUE(ProcessLog::Get().OpenPath(logPath_));
        },
        [onTerminal] { return onTerminal; });
  }

  // The log's messages, each line checked for its date and time prefix.
  Strings LogMessages() {
    // Binary mode keeps any carriage returns in the lines the checks see.
    std::ifstream f(PathFromUtf8(logPath_), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string content = ss.str();
    // A non-empty log must end in a line feed, so no message is left half written.
    EXPECT_TRUE(content.empty() || content.back() == '\n');
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    Strings messages;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      // The prefix is ten characters of date, a space, eight of time and a space, 20 in all, so
      // substr(20) leaves the message itself.
      messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return messages;
  }

  FakeCommands ops_;
  FakeConsole io_;
  std::string logPath_;
  std::string logFile_;  // the log file the last run asked for
};

// The text must open with "Usage:", then one line per command beginning with two blanks, the
// program name and a blank, up to the first empty line.
TEST(UsageTest, NamesTheProgramAsItRunsAndListsEveryCommand) {
  const std::string usage = UsageText();
  std::istringstream lines(usage);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "Usage:");
  Strings commands;
  const std::string lead = std::string("  ") + kProgram + " ";
  while (std::getline(lines, line) && !line.empty()) {
    // rfind(lead, 0) returns 0 only when the line starts with lead.
    ASSERT_EQ(line.rfind(lead, 0), 0u) << line;
    // The command and its argument, then at least two blanks and what it does.
    const size_t gap = line.find("  ", lead.size());
    ASSERT_NE(gap, std::string::npos) << line;
    EXPECT_FALSE(TrimSpace(line.substr(gap)).empty()) << line;
    // Take the text from after lead to the last non-blank before the gap: in "  prog stop [NAME]
    // Stop" the gap starts after "]", so the command is "stop [NAME]".
    commands.push_back(line.substr(lead.size(), line.find_last_not_of(' ', gap) + 1 - lead.size()));
  }
  // Both the order and the number of commands are checked.
  EXPECT_EQ(commands, (Strings{"start [--name NAME] <config.conf>", "start-stdin [--name NAME]", "stop [NAME]",
                               "status [NAME]", "show [NAME]", "check <config.conf>", "dpapi-encrypt",
                               "dpapi-decrypt", "genkey", "pubkey", "genpsk", "service [--name NAME] <config.conf>",
                               "--help", "--version"}));
  // What NAME stands for follows the list.
  EXPECT_NE(usage.find("\n\nNAME: "), std::string::npos) << usage;
}

TEST(UsageTest, VersionNamesTheCommitAndThePlatform) {
  // regex_match needs the whole text to match: three dotted numbers, a commit of seven or more
  // lowercase hex digits or "unknown", the platform word with "-x86_64", and a final line feed.
  const std::regex form(std::string(R"(brenskal-tunnel \d+\.\d+\.\d+ \(commit ([0-9a-f]{7,}|unknown), )") + kPlatform +
                        R"(-x86_64\)\n)");
  EXPECT_TRUE(std::regex_match(VersionText(), form)) << VersionText();
}

// What the console gets for the command lines of a person who asks for
// help, mistypes or leaves something out; the log gets its first line only.
TEST_F(EntryTest, HelpVersionAndUsageErrors) {
  const std::string usage = UsageText();
  const std::string P = kProgram;
  struct Case {
    Strings args;
    std::string out, err;
    int status;
  };
  // Help and version go to stdout with status 0 and usage errors to stderr with status 2; "-h"
  // wins over a later command, and command words are matched case-sensitively.
  const Case cases[] = {
      {{"prog"}, "", usage, 2},
      {{"prog", "--help"}, usage, "", 0},
      {{"prog", "-h", "start"}, usage, "", 0},
      {{"prog", "--version"}, VersionText(), "", 0},
      {{"prog", "start"}, "", "Usage: " + P + " start <config.conf>\n", 2},
      {{"prog", "service"}, "", "Usage: " + P + " service <config.conf>\n", 2},
      {{"prog", "help"}, "", "Unknown command: help\n" + usage, 2},
      {{"prog", "-v"}, "", "Unknown command: -v\n" + usage, 2},
      {{"prog", "--HELP"}, "", "Unknown command: --HELP\n" + usage, 2},
      {{"prog", "Start", "a.conf"}, "", "Unknown command: Start\n" + usage, 2},
  };
  for (const Case& c : cases) {
    FakeConsole io;
    // args[1 % size] labels a failure with the command word, or with args[0] when nothing follows
    // the program.
    EXPECT_EQ(Run(c.args, ops_, io), c.status) << c.args[1 % c.args.size()];
    EXPECT_EQ(io.out, c.out) << c.args[1 % c.args.size()];
    EXPECT_EQ(io.err, c.err) << c.args[1 % c.args.size()];
  }
  // No case may reach a command.
  EXPECT_TRUE(ops_.calls.empty());
}

TEST_F(EntryTest, EveryRunLogsItsArgumentsFirst) {
  // The empty list still logs an argument line; arguments are joined by single blanks inside
  // brackets, so "my file.conf" is not quoted.
  const Strings runs[] = {
      {"prog", "status"}, {"prog", "bogus", "x"}, {"prog", "service"}, {"prog", "start", "my file.conf"}, {},
  };
  for (const auto& args : runs) {
    // Forcing failures shows that the argument line comes first even when the command fails.
    ops_.result = Error::New("no");
    Run(args);
  }
  Strings started;
  for (const auto& m : LogMessages()) {
    if (m.rfind("Started with args: ", 0) == 0) started.push_back(m);
  }
  EXPECT_EQ(started, (Strings{"Started with args: [prog status]", "Started with args: [prog bogus x]",
                              "Started with args: [prog service]", "Started with args: [prog start my file.conf]",
                              "Started with args: []"}));
  // The file keeps lines from earlier runs, so its first message belongs to the first run.
  EXPECT_EQ(LogMessages().front(), "Started with args: [prog status]");
}

TEST_F(EntryTest, CommandWordsAreExactAndCaseSensitive) {
  // Covers changes of case, a trailing blank, a prefix, an extension, an empty word and an
  // underscore for a hyphen; none may run, even with a path present.
  for (const std::string word :
       {"Start", "STOP", "Status", "status ", "sto", "stopp", "start-stdin2", "Service", "", "dpapi_encrypt"}) {
    FakeConsole io;
    EXPECT_EQ(Run({"prog", word, "a.conf"}, ops_, io), 2) << word;
    EXPECT_EQ(io.err, "Unknown command: " + word + "\n" + UsageText());
    EXPECT_EQ(io.out, "");
    // An unknown command must not touch stdin.
    EXPECT_EQ(io.reads, 0);
  }
  EXPECT_TRUE(ops_.calls.empty());
}

TEST_F(EntryTest, ServiceRunsTheDispatcherAndIgnoresItsResult) {
  // The dispatcher's error changes neither the status nor the console.
  ops_.result = Error::New("The service process could not connect to the service controller.");
  // Arguments after the config path are ignored.
  EXPECT_EQ(Run({"prog", "service", "C:\\cfg\\wg0.conf", "extra"}), 0);
  EXPECT_EQ(ops_.calls, Strings{"runService"});
  EXPECT_EQ(ops_.serviceName, "BrenSkalVPNTunnel");
  EXPECT_EQ(ops_.lastText, "C:\\cfg\\wg0.conf");
  EXPECT_EQ(io_.out + io_.err, "");
  // The run does not leave the log open on a file when it returns.
  EXPECT_FALSE(ProcessLog::Get().IsOpenOnFile());
  EXPECT_EQ(LogMessages(),
            (Strings{"Started with args: [prog service C:\\cfg\\wg0.conf extra]", "a line of the service's"}));
}

TEST_F(EntryTest, ServiceWithoutPathIsLoggedWithItsUsage) {
  EXPECT_EQ(Run({"prog", "service"}), 2);
  EXPECT_TRUE(ops_.calls.empty());
  EXPECT_EQ(io_.err, std::string("Usage: ") + kProgram + " service <config.conf>\n");
  // The missing path goes to stderr as usage and to the log as its own line.
  EXPECT_EQ(LogMessages(), (Strings{"Started with args: [prog service]", "service: missing config path"}));
}

// Log lines on the console: never for a controller, whose console carries
// its result; for the service, every line when it runs by hand on a
// terminal, else only when the file cannot be opened (its journal then).
TEST_F(EntryTest, LogLinesOnTheConsole) {
  struct Case {
    Strings args;
    bool logFile, onTerminal;
    Strings consoleLines;
  };
  const Strings serviceLines = {"Started with args: [prog service wg0.conf]", "a line of the service's"};
  // The service rows give its console lines whenever the file does not open, and with a file only
  // on a terminal; no controller row shows any.
  const Case cases[] = {
      {{"prog", "status"}, false, true, {}},
      {{"prog", "stop"}, false, true, {}},
      {{"prog", "start", "wg0.conf"}, false, false, {}},
      {{"prog", "bogus"}, false, true, {}},
      {{"prog", "service"}, false, true, {}},
      {{"prog", "service", "wg0.conf"}, false, false, serviceLines},
      {{"prog", "service", "wg0.conf"}, false, true, serviceLines},
      {{"prog", "service", "wg0.conf"}, true, false, {}},
      {{"prog", "service", "wg0.conf"}, true, true, serviceLines},
  };
  for (const Case& c : cases) {
    const std::string what = Sprintf("%v file=%v terminal=%v", c.args, c.logFile, c.onTerminal);
    ops_.result = Error::New("no");
    FakeConsole io;
    RunWith(c.args, io, c.logFile, c.onTerminal);
    Strings lines;
    // Only stderr lines with the time prefix count, so "ERROR:" text is skipped.
    static const std::regex logLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::istringstream err(io.err);
    for (std::string l; std::getline(err, l);) {
      std::smatch m;
      if (std::regex_match(l, m, logLine)) lines.push_back(m[1].str());
    }
    EXPECT_EQ(lines, c.consoleLines) << what;
  }
  // The run gives the console back when it ends: later lines (the engine's
  // threads may still write) do not reach it.
  FakeConsole io;
  ops_.result = Error();
  RunWith({"prog", "service", "wg0.conf"}, io, true, true);
  const std::string seen = io.err;
  // A line printed after the run, with the log reopened, must not reach the old console.
  ASSERT_TRUE(ProcessLog::Get().OpenPath(logPath_));
  ProcessLog::Get().Print("after the run");
  EXPECT_EQ(io.err, seen);
}

TEST_F(EntryTest, Start) {
  EXPECT_EQ(Run({"prog", "start"}), 2);
  EXPECT_EQ(io_.out, "");
  EXPECT_EQ(io_.err, std::string("Usage: ") + kProgram + " start <config.conf>\n");
  EXPECT_TRUE(ops_.calls.empty());

  // Only the console is reset; ops_ keeps its calls and result.
  io_ = FakeConsole();
  // Success prints "OK" and a line feed on stdout; the extra argument is ignored.
  EXPECT_EQ(Run({"prog", "start", "wg0.conf", "ignored"}), 0);
  EXPECT_EQ(ops_.calls, Strings{"startTunnelFromFile"});
  EXPECT_EQ(ops_.lastText, "wg0.conf");
  EXPECT_EQ(io_.out, "OK\n");
  EXPECT_FALSE(ProcessLog::Get().IsOpenOnFile());

  io_ = FakeConsole();
  ops_.result = Error::New("config not found: C:\\x\\wg0.conf");
  EXPECT_EQ(Run({"prog", "start", "wg0.conf"}), 1);
  EXPECT_EQ(io_.out, "");
  EXPECT_EQ(io_.err, "ERROR: config not found: C:\\x\\wg0.conf\n");
  // A failure gives status 1, "ERROR: " and the message on stderr, and a "start error: " line in
  // the log.
  EXPECT_EQ(LogMessages().back(), "start error: config not found: C:\\x\\wg0.conf");
}

TEST_F(EntryTest, StartStdin) {
  // Nothing to read, or a failed read: same message, nothing logged.
  for (bool readFails : {false, true}) {
    io_ = FakeConsole();
    if (readFails) io_.readError = Error::New("read /dev/stdin: bad file descriptor");
    EXPECT_EQ(Run({"prog", "start-stdin"}), 1);
    EXPECT_EQ(io_.err, "ERROR: cannot read config from stdin\n");
    EXPECT_EQ(io_.out, "");
  }
  EXPECT_TRUE(ops_.calls.empty());
  // Apart from argument lines, nothing was logged.
  for (const auto& m : LogMessages()) EXPECT_EQ(m.rfind("Started with args", 0), 0u) << m;

  io_ = FakeConsole();
  // The config passes byte for byte, leading blanks and CRLF included.
  io_.in = "  [Interface]\r\nPrivateKey = x\r\n\n";  // passed on unchanged
  EXPECT_EQ(Run({"prog", "start-stdin", "ignored"}), 0);
  EXPECT_EQ(ops_.calls, Strings{"startTunnelFromMemory"});
  EXPECT_EQ(ops_.lastText, io_.in);
  EXPECT_EQ(io_.out, "OK\n");

  io_ = FakeConsole();
  io_.in = "x";
  ops_.result = Error::New("cannot write temp config: disk full");
  EXPECT_EQ(Run({"prog", "start-stdin"}), 1);
  EXPECT_EQ(io_.err, "ERROR: cannot write temp config: disk full\n");
  // Failures from stdin are logged under the same "start error: " prefix as start.
  EXPECT_EQ(LogMessages().back(), "start error: cannot write temp config: disk full");
}

TEST_F(EntryTest, StopAndStatus) {
  EXPECT_EQ(Run({"prog", "stop"}), 0);
  EXPECT_EQ(io_.out, "OK\n");

  io_ = FakeConsole();
  ops_.result = Error::New("Access is denied.");
  EXPECT_EQ(Run({"prog", "stop"}), 1);
  EXPECT_EQ(io_.err, "ERROR: Access is denied.\n");
  EXPECT_EQ(io_.out, "");
  EXPECT_EQ(LogMessages().back(), "stop error: Access is denied.");

  // Any status text gives exit 0 and is printed exactly, trailing CRLF included.
  for (const std::string status : {"RUNNING", "STOPPED", "text\r\n"}) {
    io_ = FakeConsole();
    ops_.status = status;
    EXPECT_EQ(Run({"prog", "status"}), 0);
    EXPECT_EQ(io_.out, status);  // exactly, no line feed added
    EXPECT_EQ(io_.err, "");
  }
}

// Without a name, show targets the default tunnel's endpoint.
TEST_F(EntryTest, ShowTakesTheTunnelsNameOrTodays) {
  EXPECT_EQ(Run({"prog", "show"}), 0);
  EXPECT_EQ(ops_.lastText, "BrenSkalVPN");
  EXPECT_EQ(io_.out, ops_.shown);  // as rendered, nothing added
  EXPECT_EQ(io_.err, "");

  io_ = FakeConsole();
  EXPECT_EQ(Run({"prog", "show", "office", "ignored"}), 0);
  EXPECT_EQ(ops_.lastText, "office");

  io_ = FakeConsole();
  ops_.result = Error::New("the tunnel office is not running");
  EXPECT_EQ(Run({"prog", "show", "office"}), 1);
  EXPECT_EQ(io_.out, "");
  EXPECT_EQ(io_.err, "ERROR: the tunnel office is not running\n");
  // ops_ is never reset here, so the three runs leave three calls.
  EXPECT_EQ(ops_.calls, (Strings{"showTunnel", "showTunnel", "showTunnel"}));
}

// genkey | pubkey and genpsk as a user runs them: one key and a line feed
// each, a public key that pubkey gives again for the same input, and bad
// input refused on standard error with status 1 and no echo of it.
TEST_F(EntryTest, KeyCommands) {
  FakeConsole gen;
  ASSERT_EQ(Run({"prog", "genkey"}, ops_, gen), 0);
  // 32 bytes need 11 base64 groups of four, 44 characters, plus the line feed.
  ASSERT_EQ(gen.out.size(), 45u);
  EXPECT_EQ(gen.out.back(), '\n');
  EXPECT_EQ(gen.err, "");
  std::string raw;
  // Error converts to true on failure, so a false result means the decode worked.
  ASSERT_FALSE(Base64Decode(gen.out.substr(0, 44), &raw));
  ASSERT_EQ(raw.size(), 32u);
  // A clamped Curve25519 private key has its lowest three bits cleared.
  EXPECT_EQ(raw[0] & 7, 0);

  FakeConsole pub1, pub2;
  pub1.in = gen.out;
  // pubkey trims blanks and CRLF around the key, so both inputs give the same output.
  pub2.in = " " + gen.out.substr(0, 44) + "\r\n";
  ASSERT_EQ(Run({"prog", "pubkey"}, ops_, pub1), 0) << pub1.err;
  ASSERT_EQ(Run({"prog", "pubkey"}, ops_, pub2), 0) << pub2.err;
  EXPECT_EQ(pub1.out.size(), 45u);
  EXPECT_EQ(pub1.out, pub2.out);
  EXPECT_NE(pub1.out, gen.out);

  FakeConsole psk1, psk2;
  ASSERT_EQ(Run({"prog", "genpsk"}, ops_, psk1), 0);
  ASSERT_EQ(Run({"prog", "genpsk"}, ops_, psk2), 0);
  EXPECT_EQ(psk1.out.size(), 45u);
  // Two runs must differ, so the key is not fixed.
  EXPECT_NE(psk1.out, psk2.out);

  const std::string key = gen.out.substr(0, 44);
  // Bad inputs: empty, an illegal last character, 40 characters and 88 characters.
  for (const std::string bad : {std::string(), key.substr(0, 43) + "!", key.substr(4), key + key}) {
    FakeConsole io;
    io.in = bad;
    EXPECT_EQ(Run({"prog", "pubkey"}, ops_, io), 1) << bad;
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err.rfind("ERROR: ", 0), 0u) << io.err;
    // A 16-character slice from inside the key must not appear in the error.
    EXPECT_EQ(io.err.find(key.substr(4, 16)), std::string::npos) << io.err;
  }
  FakeConsole unreadable;
  unreadable.readError = Error::New("read stdin: bad file descriptor");
  EXPECT_EQ(Run({"prog", "pubkey"}, ops_, unreadable), 1);
  // The read error's text reaches stderr unchanged.
  EXPECT_EQ(unreadable.err, "ERROR: read stdin: bad file descriptor\n");

  // Key commands never call Commands.
  EXPECT_TRUE(ops_.calls.empty());
  // The log has each run's arguments and nothing of any key.
  for (const auto& m : LogMessages()) {
    EXPECT_EQ(m.rfind("Started with args", 0), 0u) << m;
    EXPECT_EQ(m.find(key.substr(4, 16)), std::string::npos) << m;
  }
}

// Every tunnel command takes the tunnel's name where the usage text puts
// it, and hands the command that tunnel's names; without one, the unnamed
// tunnel's. The log is the named tunnel's own from the first line.
TEST_F(EntryTest, TunnelNameReachesTheCommand) {
  struct Case {
    Strings args;
    std::string call, arg, name;
  };
  // --name must come before the path, or it is ignored and the unnamed tunnel is used; stop and
  // status take a bare name first; both "--name wg0" and "--name=wg0" work.
  const Case cases[] = {
      {{"prog", "start", "--name", "wg0", "a.conf"}, "startTunnelFromFile", "a.conf", "wg0"},
      {{"prog", "start", "--name=wg0", "a.conf", "ignored"}, "startTunnelFromFile", "a.conf", "wg0"},
      {{"prog", "start", "a.conf", "--name", "wg0"}, "startTunnelFromFile", "a.conf", ""},
      {{"prog", "start-stdin", "--name", "office.2"}, "startTunnelFromMemory", "x", "office.2"},
      {{"prog", "start-stdin", "ignored"}, "startTunnelFromMemory", "x", ""},
      {{"prog", "stop", "wg0"}, "stopTunnel", "", "wg0"},
      {{"prog", "stop", "--name", "wg0"}, "stopTunnel", "", "wg0"},
      {{"prog", "stop"}, "stopTunnel", "", ""},
      {{"prog", "status", "a+b=c"}, "tunnelStatus", "", "a+b=c"},
      {{"prog", "status"}, "tunnelStatus", "", ""},
      {{"prog", "service", "--name", "wg0", "/etc/brenskal-tunnel/wg0.conf"},
       "runService",
       "/etc/brenskal-tunnel/wg0.conf",
       "wg0"},
      {{"prog", "service", "/etc/wg0.conf"}, "runService", "/etc/wg0.conf", ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[1] + " " + c.args[2 % c.args.size()];
    // Fresh fakes per case, so calls holds only this run's call.
    ops_ = FakeCommands();
    io_ = FakeConsole();
    io_.in = "x";
    EXPECT_EQ(Run(c.args), 0) << what << ": " << io_.err;
    EXPECT_EQ(ops_.calls, Strings{c.call}) << what;
    if (!c.arg.empty()) EXPECT_EQ(ops_.lastText, c.arg) << what;
    // The unnamed tunnel's names equal a default-constructed TunnelNames; a named one's come from
    // MakeTunnelNames.
    const TunnelNames want = c.name.empty() ? TunnelNames() : MakeTunnelNames(c.name).value();
    EXPECT_EQ(ops_.names.name, want.name) << what;
    EXPECT_EQ(ops_.names.service, want.service) << what;
    EXPECT_EQ(ops_.names.adapter, want.adapter) << what;
    // The log file follows the name: "wg0" gives "debug-wg0.log", and no name gives "debug.log".
    EXPECT_EQ(logFile_, c.name.empty() ? "debug.log" : "debug-" + c.name + ".log") << what;
  }
}

// A name that cannot be an interface name is a usage error that states the
// rule; nothing runs. The service, whose console nobody reads, also logs
// why (in the unnamed tunnel's log: the name has no file of its own).
TEST_F(EntryTest, BadTunnelNamesAreRefusedWithTheRule) {
  const std::string rule = kTunnelNameRule;
  // Bad names: empty, a leading hyphen, a blank, a slash, a colon, a dollar sign, sixteen
  // characters, "..", and bytes outside ASCII.
  for (const std::string bad : {"", "-wg0", "wg 0", "wg/0", "a:b", "$x", "sixteen-chars-xx", "..", "w\xc3\xa9"}) {
    for (const Strings& args : {Strings{"prog", "start", "--name", bad, "a.conf"}, Strings{"prog", "stop", bad},
                                Strings{"prog", "service", "--name=" + bad, "a.conf"}}) {
      io_ = FakeConsole();
      EXPECT_EQ(Run(args), 2) << args[1] << " " << bad;
      // %q quotes the name; the rule text is kTunnelNameRule, and the status is 2.
      EXPECT_EQ(io_.err, Sprintf("ERROR: invalid tunnel name %q: %s\n", bad, rule)) << args[1];
      EXPECT_EQ(io_.out, "");
      // A refused name falls back to the unnamed tunnel's log file.
      EXPECT_EQ(logFile_, "debug.log");
      if (args[1] == "service") {
        // Only the service also logs the refusal.
        EXPECT_EQ(LogMessages().back(), Sprintf("service: invalid tunnel name %q: %s", bad, rule));
      }
    }
  }
  // "--name" with nothing after it.
  const std::string P = kProgram;
  // A bare --name gives the command's usage line, option shown, with status 2.
  const std::pair<Strings, std::string> missing[] = {
      {{"prog", "start", "--name"}, "Usage: " + P + " start [--name NAME] <config.conf>\n"},
      {{"prog", "start-stdin", "--name"}, "Usage: " + P + " start-stdin [--name NAME]\n"},
      {{"prog", "service", "--name"}, "Usage: " + P + " service [--name NAME] <config.conf>\n"},
      {{"prog", "stop", "--name"}, "Usage: " + P + " stop [NAME]\n"},
  };
  for (const auto& [args, usage] : missing) {
    io_ = FakeConsole();
    EXPECT_EQ(Run(args), 2) << args[1];
    EXPECT_EQ(io_.err, usage);
  }
  EXPECT_TRUE(ops_.calls.empty());
}

TEST_F(EntryTest, DpapiEncrypt) {
  // Fifteen bytes including a zero byte, given with an explicit length, plus empty input.
  for (const std::string input : {std::string(" raw\r\n\x00 bytes \n", 15), std::string()}) {
    io_ = FakeConsole();
    io_.in = input;
    EXPECT_EQ(Run({"prog", "dpapi-encrypt"}), 0);
    EXPECT_EQ(ops_.lastText, input);  // not trimmed; empty input is protected too
    // stdout is exactly the base64 of the blob, with no line feed added.
    EXPECT_EQ(io_.out, Base64Encode(ops_.blobOut));
    EXPECT_EQ(io_.err, "");
  }

  io_ = FakeConsole();
  io_.readError = Error::New("read stdin: The handle is invalid.");
  EXPECT_EQ(Run({"prog", "dpapi-encrypt"}), 1);
  EXPECT_EQ(io_.err, "ERROR: read stdin: The handle is invalid.\n");

  io_ = FakeConsole();
  // A protection failure gives status 1 and prints nothing to stdout.
  ops_.result = Error::New("CryptProtectData failed: Access is denied.");
  EXPECT_EQ(Run({"prog", "dpapi-encrypt"}), 1);
  EXPECT_EQ(io_.err, "ERROR: CryptProtectData failed: Access is denied.\n");
  EXPECT_EQ(io_.out, "");
  // dpapi failures are not logged.
  for (const auto& m : LogMessages()) EXPECT_EQ(m.rfind("Started with args", 0), 0u) << m;
}

TEST_F(EntryTest, DpapiDecryptBase64Handling) {
  // Fourteen bytes make 20 base64 characters with padding; half1 holds 8 and half2 the other 12.
  const std::string blob("\x00\x01\xfe\xff protected", 14);
  const std::string b64 = Base64Encode(blob);
  const std::string half1 = b64.substr(0, 8), half2 = b64.substr(8);
  // Accepted: blanks and CRLF around the text, a line break inside it, and a leading two-byte
  // sequence.
  for (const std::string text :
       {b64, b64 + "\n", "  " + b64 + " \t\r\n", "\n" + b64 + "\r\n", half1 + "\r\n" + half2, "\xc2\xa0" + b64}) {
    io_ = FakeConsole();
    io_.in = text;
    EXPECT_EQ(Run({"prog", "dpapi-decrypt"}), 0) << text;
    EXPECT_EQ(ops_.lastText, blob);
    EXPECT_EQ(io_.out, ops_.blobOut);  // exactly, no line feed added
  }

  // Errors name the byte offset: a '*' at byte 4, a blank inside the text at byte 8, a short
  // padded group at byte 3, and an unpadded group of three at byte 0.
  const std::pair<std::string, std::string> bad[] = {
      {b64.substr(0, 4) + "*" + b64.substr(5), "illegal base64 data at input byte 4"},
      {half1 + " " + half2, "illegal base64 data at input byte 8"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zm9", "illegal base64 data at input byte 0"},
  };
  // calls is cleared so the check below covers only these bad inputs, none of which may reach
  // dpapiDecrypt.
  ops_.calls.clear();
  for (const auto& [text, message] : bad) {
    io_ = FakeConsole();
    io_.in = text;
    EXPECT_EQ(Run({"prog", "dpapi-decrypt"}), 1);
    EXPECT_EQ(io_.err, "ERROR: invalid base64: " + message + "\n");
    EXPECT_EQ(io_.out, "");
  }
  EXPECT_TRUE(ops_.calls.empty());

  io_ = FakeConsole();
  io_.in = b64;
  ops_.result = Error::New("CryptUnprotectData failed: The data is invalid.");
  EXPECT_EQ(Run({"prog", "dpapi-decrypt"}), 1);
  EXPECT_EQ(io_.err, "ERROR: CryptUnprotectData failed: The data is invalid.\n");
  // Decrypt failures are not logged either.
  for (const auto& m : LogMessages()) EXPECT_EQ(m.rfind("Started with args", 0), 0u) << m;
}

// A reversible stand-in for the data-protection functions.
class XorCommands : public FakeCommands {
 public:
  // Encrypt prefixes "blob:" and XORs each byte with 0x5a; decrypt strips the prefix and applies
  // the same XOR, so the pair round-trips.
  Error dpapiEncrypt(std::string_view plain, std::string* out) override {
    *out = "blob:" + Xor(plain);
    return Error();
  }
  Error dpapiDecrypt(std::string_view blob, std::string* out) override {
    // substr on a view shorter than five returns the whole view, so short input fails the compare
    // instead of throwing.
    if (blob.substr(0, 5) != "blob:") return Error::New("CryptUnprotectData failed: bad");
    *out = Xor(blob.substr(5));
    return Error();
  }
  static std::string Xor(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(c ^ 0x5a);
    return r;
  }
};

TEST_F(EntryTest, EncryptThenDecryptRoundTrips) {
  XorCommands ops;
  std::mt19937 rng(5);
  // The blob is len+5 bytes, 5, 6, 7, 8, 105 and 4104, with remainders of 2, 0, 1, 2, 0 and 0 mod
  // 3, so each base64 padding form is covered.
  for (size_t len : {0, 1, 2, 3, 100, 4099}) {
    std::string plain(len, '\0');
    for (auto& c : plain) c = static_cast<char>(rng());
    FakeConsole enc;
    enc.in = plain;
    ASSERT_EQ(Run({"prog", "dpapi-encrypt"}, ops, enc), 0);
    FakeConsole dec;
    dec.in = enc.out;
    ASSERT_EQ(Run({"prog", "dpapi-decrypt"}, ops, dec), 0) << dec.err;
    // The plaintext, zero bytes included, must come back exactly.
    EXPECT_EQ(dec.out, plain);
  }
}

TEST_F(EntryTest, GarbageOnStdinNeverCrashes) {
  XorCommands ops;
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    FakeConsole io;
    io.in.resize(rng() % 300);
    // Half the bytes are random and half come from base64 letters, padding, CR, LF and blank, so
    // decoding gets past the first byte.
    for (auto& c : io.in) c = static_cast<char>(rng() % 2 ? rng() : "Zm9v=\n\r "[rng() % 8]);
    // One console is reused across the commands, so only statuses are checked, and a usage error
    // (2) must never occur.
    for (const char* cmd : {"dpapi-decrypt", "dpapi-encrypt", "start-stdin"}) {
      const int status = Run({"prog", cmd}, ops, io);
      EXPECT_TRUE(status == 0 || status == 1);
    }
  }
}

TEST(WindowsCommandLineTest, SplitsLikeTheCRuntime) {
  // The C runtime rules: blanks and tabs split arguments; quotes group them; backslashes are
  // literal unless before a quote; 2n backslashes before a quote give n; 2n+1 give n and a literal
  // quote; "" inside quotes gives a quote; and an unterminated quote runs to the end. The program
  // name ends at the first blank with backslashes kept.
  const std::pair<std::string, Strings> cases[] = {
      {R"("C:\Program Files\BT\brenskal-tunnel.exe" service "C:\cfg dir\wg0.conf")",
       {R"(C:\Program Files\BT\brenskal-tunnel.exe)", "service", R"(C:\cfg dir\wg0.conf)"}},
      {R"(C:\bt\bt.exe   start	C:\a\b.conf  )", {R"(C:\bt\bt.exe)", "start", R"(C:\a\b.conf)"}},
      {R"(p a\\b "c\\" d)", {"p", R"(a\\b)", R"(c\)", "d"}},
      {R"(p \"x\" "a \"q\" b")", {"p", R"("x")", R"(a "q" b)"}},
      {R"(p "" "a""b" x"y z"w)", {"p", "", R"(a"b)", "xy zw"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {R"(C:\dir\ with "quote)", {R"(C:\dir\)", "with", "quote"}},
      {"p \xd0\x98\xd0\xbc\xd1\x8f.conf", {"p", "\xd0\x98\xd0\xbc\xd1\x8f.conf"}},
      {"", {}},
  };
  // Empty input gives no arguments.
  for (const auto& [line, args] : cases) EXPECT_EQ(SplitWindowsCommandLine(line), args) << line;
}

}  // namespace
}  // namespace bt::mainpkg
