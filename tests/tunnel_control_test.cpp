// Service installation and control against a scripted service manager: the
// order of the manager calls, the waits, every error text, the handles
// closed on every way out, the quoting of the service's command line and
// the temporary copy of `start-stdin`.
#include "main/tunnel_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "main/console.h"
#include "main/text.h"
#include "main/vpn_service.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

// A configuration that passes validation. Later tests build variants with kValidConfig.substr(12),
// which drops the 12 characters of "[Interface]\n" so that they can put their own Interface header
// and extra keys in front of the rest.
const std::string kValidConfig =
    "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
    "[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nAllowedIPs = 10.0.0.0/24\n";

// Plays the manager: every call is recorded by name; failures and states
// come from the script.
class FakeServiceManager final : public ServiceControlManager {
 public:
  // Every manager call in order, as text. Each handle is written as "Close N", so the tests check
  // both the order of the steps and which handle each step released.
  std::vector<std::string> calls;
  // The handles opened and not yet closed. A test ends with this set empty only if every way
  // through the controller closed what it opened.
  std::set<ServiceHandle> open;
  // Whether OpenExisting finds the service. Create sets it, and Delete never clears it, so a
  // second look after a delete still finds the service.
  bool installed = false;
  Error managerErr, createErr, describeErr, startErr, controlErr, deleteErr;
  // The state ControlStop answers with. kServiceStopped stands for a service that was not running,
  // so the controller has nothing to wait for.
  uint32_t controlState = kServiceStopped;
  // Successive QueryState answers; the last one repeats.
  std::vector<Result<uint32_t>> queries = {kServiceRunning};
  // The number of QueryState calls so far. It indexes `queries`, and the tests read it to count
  // polls.
  size_t queryCount = 0;
  // The last registration passed to Create, which is kept even when Create fails.
  ServiceRegistration created;
  // Handles are numbered from 100 in the order they open. For example, when nothing is installed,
  // the start's stop step opens and closes 100, the manager opened for the start itself is 101,
  // and the created service is 102.
  ServiceHandle next = 100;
  // What the service recorded about its failed start.
  std::string failure;

  // The two access levels are recorded under different names, so a test can tell a status query
  // (query access) from a change (full access).
  Result<ServiceHandle> OpenManager(Access access) override {
    calls.push_back(access == Access::kAll ? "OpenManager" : "OpenManager(query)");
    if (managerErr) return managerErr;
    return Open();
  }
  // Finds the service only once `installed` is set. Otherwise it returns the manager's "does not
  // exist" text and opens no handle.
  Result<ServiceHandle> OpenExisting(ServiceHandle, const std::string& name) override {
    calls.push_back("OpenService " + name);
    if (!installed) return Error::New("The specified service does not exist as an installed service.");
    return Open();
  }
  // Records the registration before checking createErr, so a failed create can still be inspected.
  Result<ServiceHandle> Create(ServiceHandle, const ServiceRegistration& reg) override {
    calls.push_back("CreateService");
    created = reg;
    if (createErr) return createErr;
    installed = true;
    return Open();
  }
  Error SetDescription(ServiceHandle, const std::string& d) override {
    calls.push_back("SetDescription " + d);
    return describeErr;
  }
  Error Start(ServiceHandle) override {
    calls.push_back("StartService");
    return startErr;
  }
  // Returns the state after the stop request, or controlErr. The controller decides from this
  // state whether it needs to poll.
  Result<uint32_t> ControlStop(ServiceHandle) override {
    calls.push_back("ControlStop");
    if (controlErr) return controlErr;
    return controlState;
  }
  // Answers from the script by position. Once the position passes the end, the last answer
  // repeats, so {kServiceStartPending} alone means pending forever. The script must hold at least
  // one answer whenever it is queried.
  Result<uint32_t> QueryState(ServiceHandle) override {
    calls.push_back("Query");
    const Result<uint32_t> r = queries[std::min(queryCount, queries.size() - 1)];
    queryCount++;
    return r;
  }
  Error Delete(ServiceHandle) override {
    calls.push_back("DeleteService");
    return deleteErr;
  }
  // Records the close and checks that the handle was open. Closing a handle twice, or closing one
  // that was never opened, fails the test at once.
  void CloseHandle(ServiceHandle h) override {
    calls.push_back(Sprintf("Close %d", h));
    EXPECT_EQ(open.erase(h), 1u) << "closed twice or never opened: " << h;
  }
  // Unset: the manager has no forced end (Windows).
  std::optional<Error> killResult;
  // Successive QueryState answers from the forced end on.
  std::vector<Result<uint32_t>> afterKill;
  // With killResult unset, the call falls back to the base class's Kill. A successful scripted
  // kill swaps in afterKill as the new query script and restarts the count, so polls after the
  // kill read their own answers.
  Error Kill(ServiceHandle h) override {
    calls.push_back("Kill");
    if (!killResult) return ServiceControlManager::Kill(h);
    if (!*killResult) {
      queries = afterKill;
      queryCount = 0;
    }
    return *killResult;
  }
  // Endpoints asked to be removed if dead (kept apart from `calls`: the
  // manager's own calls are what most tests check).
  std::vector<std::string> deadEndpoints;
  // Recorded apart from `calls`, so that comparing the manager's full call list stays unaffected
  // by endpoint cleanup.
  void RemoveDeadEndpoint(const std::string& endpoint) override { deadEndpoints.push_back(endpoint); }
  // Fails the test if the controller asks about a handle it has already closed. The controller
  // must read the failure before closing the service handle.
  std::string LastFailure(ServiceHandle h) override {
    calls.push_back("LastFailure");
    EXPECT_EQ(open.count(h), 1u) << "asked about a handle not open: " << h;
    return failure;
  }

 private:
  // Hands out the next number and marks it open. Every handle the fake returns comes from here.
  ServiceHandle Open() {
    open.insert(next);
    return next++;
  }
};

// The executable's path has a blank; the log is beside it.
#ifdef _WIN32
const std::string kExe = "C:\\Program Files\\BrenSkal\\brenskal-tunnel.exe";
// The log file sits in the same folder as the executable, and the failure messages point at this
// path.
const std::string kLogPath = "C:\\Program Files\\BrenSkal\\debug.log";
#else
// The blank in the folder name checks that the command line quotes the executable.
const std::string kExe = "/opt/brenskal tunnel/brenskal-tunnel";
const std::string kLogPath = "/opt/brenskal tunnel/debug.log";
#endif

// Builds a controller over the fake manager with every environment hook scripted, and keeps what
// those hooks observed. Its lambdas capture `this`, so a Rig must stay in place while any
// controller it made is in use.
struct Rig {
  FakeServiceManager serviceManager;
  // Every requested wait, in order. No real sleeping takes place, so timeouts are checked by their
  // sum rather than by the clock.
  std::vector<Duration> sleeps;
  std::string exe = kExe;
  std::string logPath = kLogPath;
  // When set, executablePath fails with this error.
  Error exeErr;
  testutil::TempDir dir;
  std::filesystem::path tmp = dir.path();
  // When set, the owner-only write fails with this error, after the path has already been
  // recorded.
  Error writeErr;
  std::vector<std::string> written;
  std::vector<std::string> warnings;
  // When false, env.undoLeftHostChanges stays unset and the controller has no undo to call.
  bool hostUndo = false;  // record the host journal's replay among the calls
  TunnelNames names;      // the tunnel the controller controls
  std::vector<std::string> hookFilesChecked;
  // Returned by the hook-file check. An error here refuses a configuration that has hooks.
  Error hookFileErr;

  TunnelController Controller() {
    TunnelControlEnv env;
    env.serviceManager = &serviceManager;
    env.sleep = [this](Duration d) { sleeps.push_back(d); };
    // A fixed time in nanoseconds. Its nineteen digits become the name of start-stdin's temporary
    // file.
    env.unixNow = [] { return UnixTime(Duration(1'712'345'678'901'234'567)); };
    env.executablePath = [this]() -> Result<std::string> {
      if (exeErr) return exeErr;
      return exe;
    };
    env.tempDir = [this] { return PathToUtf8(tmp); };
    env.writeOwnerOnly = [this](const std::string& path, const std::string& data) -> Error {
      written.push_back(path);
      if (writeErr) return writeErr;
      // The real owner-only writer runs, so the tests can read the file back and check its
      // permissions.
      return WriteOwnerOnlyFile(path, data);
    };
    env.warn = [this](const std::string& w) { warnings.push_back(w); };
    if (hostUndo) {
      env.undoLeftHostChanges = [this](const std::string& adapter) {
        serviceManager.calls.push_back("UndoLeftHostChanges " + adapter);
      };
    }
    env.checkHookFile = [this](const std::string& path) -> Error {
      hookFilesChecked.push_back(path);
      return hookFileErr;
    };
    // A fresh controller on each call. State lives in the Rig, so separate controllers from the
    // same Rig see the same manager.
    return TunnelController(std::move(env), names);
  }
  // The total of all recorded waits, used to check poll counts against time budgets.
  Duration Slept() const {
    Duration t{};
    for (Duration d : sleeps) t += d;
    return t;
  }
  // Writes in binary mode so the text reaches the file byte for byte, and always to the same name,
  // tunnel.conf. Returns an absolute path inside the temporary folder.
  std::string ConfigFile(const std::string& text = kValidConfig) {
    const auto p = tmp / "tunnel.conf";
    std::ofstream(p, std::ios::binary) << text;
    return PathToUtf8(p);
  }
  // The names in the temporary folder.
  std::set<std::string> TempFiles() const {
    std::set<std::string> names;
    // Lets a test prove that a failed start left no stray file behind.
    for (const auto& e : std::filesystem::directory_iterator(tmp)) names.insert(PathToUtf8(e.path().filename()));
    return names;
  }
};

// QuoteWindowsArg leaves an argument as it is unless it is empty or holds a blank or a tab. Inside
// quotes, a backslash run is doubled when it comes before a quote or the closing quote, and each
// quote gets a backslash.
TEST(WindowsQuotingTest, RuleAndRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"service", "service"},
      {"C:\\dir\\file.conf", "C:\\dir\\file.conf"},  // backslashes alone: unchanged
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"C:\\My Dir\\", "\"C:\\My Dir\\\\\""},  // trailing backslashes doubled inside quotes
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},  // a\"b: the backslash before the quote doubled, the quote escaped
      {"x\"", "x\\\""},
      {"end\\\\", "end\\\\"},
  };
  // The argument itself is attached to each failure message, since the expected strings are hard
  // to read with their escapes.
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteWindowsArg(in), want) << in;

  // Whatever the text, the standard splitter gives it back.
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "\"",
                                          "\\",
                                          "\\\"",
                                          "a\\\\ b\\",
                                          "\"\"x\"\"",
                                          "tab\there",
                                          "trail\\\\\\",
                                          "  lead",
                                          "a\"b c\\\"d\\\\",
                                          "ünïcødé \"q\""};
  for (const auto& t : texts) {
    // Each quoted argument is placed between two others, so a wrong escape shows up as a changed
    // count or a swallowed "next". For example, "trail\\\\\\" ends in three backslashes that the
    // quoting must double inside the quotes.
    const auto args = SplitWindowsCommandLine("prog.exe " + QuoteWindowsArg(t) + " next");
    ASSERT_EQ(args.size(), 3u) << t;
    EXPECT_EQ(args[1], t);
    EXPECT_EQ(args[2], "next");
  }
}

TEST(TunnelControlTest, StartRegistersAbsolutePathAndPollsUntilRunning) {
  Rig rig;
  const std::string conf = rig.ConfigFile();
  // A pending state, then a failed query, then running. The failed query must not end the start,
  // and three queries are made.
  rig.serviceManager.queries = {kServiceStartPending, Error::New("busy"), kServiceRunning};
  TunnelController c = rig.Controller();

  // A relative path, from the configuration's folder.
  const auto cwd = std::filesystem::current_path();
  // A relative path is resolved against the working folder. The folder is put back before the
  // ASSERT, so a failure cannot leave the process in the temporary folder.
  std::filesystem::current_path(rig.tmp);
  Error err = c.startTunnelFromFile("tunnel.conf");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(rig.serviceManager.created.name, "BrenSkalVPNTunnel");
  EXPECT_EQ(rig.serviceManager.created.displayName, "BrenSkalVPN Tunnel");
  // The service gets the absolute path (ConfigFile returns one), not the relative "tunnel.conf"
  // that was passed in.
  EXPECT_EQ(rig.serviceManager.created.argv, (std::vector<std::string>{rig.exe, "service", conf}));
  // The executable path has blanks; a configuration path without blanks is
  // written as it is.
  EXPECT_EQ(rig.serviceManager.created.commandLine, "\"" + rig.exe + "\" service " + QuoteWindowsArg(conf));
  // Handle 100 belongs to the stop that runs first and finds nothing. The start then opens manager
  // 101 and service 102, and closes them in the reverse order.
  EXPECT_EQ(rig.serviceManager.calls,
            (std::vector<std::string>{// stopTunnel: nothing installed
                                      "OpenManager", "OpenService BrenSkalVPNTunnel", "Close 100",
                                      // startTunnelService
                                      "OpenManager", "OpenService BrenSkalVPNTunnel", "CreateService",
                                      "SetDescription BrenSkalVPN Quillmesh tunnel", "StartService", "Query", "Query",
                                      "Query", "Close 102", "Close 101"}));
  // One wait before each of the three queries: 500 ms before the first, then one second before
  // each later one.
  EXPECT_EQ(rig.sleeps, (std::vector<Duration>{500 * kMillisecond, kSecond, kSecond}));
  EXPECT_TRUE(rig.serviceManager.open.empty());
}

// The running service's stop request leaves it pending. Two polls reach the stopped state, and the
// start then polls once to find it running.
TEST(TunnelControlTest, StartReplacesARunningService) {
  Rig rig;
  const std::string conf = rig.ConfigFile();
  rig.serviceManager.installed = true;
  rig.serviceManager.controlState = kServiceStopPending;
  rig.serviceManager.queries = {kServiceStopPending, kServiceStopped, kServiceRunning};
  TunnelController c = rig.Controller();
  ASSERT_FALSE(c.startTunnelFromFile(conf));
  // The fake still reports the service as installed after the stop's delete, so the start opens it
  // again (103) and deletes it once more before creating 104.
  EXPECT_EQ(
      rig.serviceManager.calls,
      (std::vector<std::string>{
          "OpenManager", "OpenService BrenSkalVPNTunnel", "ControlStop", "Query", "Query", "DeleteService", "Close 101",
          "Close 100", "OpenManager", "OpenService BrenSkalVPNTunnel", "DeleteService", "Close 103", "CreateService",
          "SetDescription BrenSkalVPN Quillmesh tunnel", "StartService", "Query", "Close 104", "Close 102"}));
  // The first two waits are the stop's one-second polls, one for each of its two queries. The last
  // two come from the start.
  EXPECT_EQ(rig.sleeps, (std::vector<Duration>{kSecond, kSecond, 500 * kMillisecond, 2 * kSecond}));
  EXPECT_TRUE(rig.serviceManager.open.empty());
}

// Each case breaks one step, then checks the exact message, the tail of the call list and that no
// handle is left open.
TEST(TunnelControlTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string want;  // the whole message, or its start when it ends with "*"
    std::vector<std::string> lastCalls;
  };
  const std::vector<Case> cases = {
      {"exe path",
       [](Rig& r) { r.exeErr = Error::New("buffer too small"); },
       "cannot get exe path: buffer too small",
       {"Close 100"}},
      {"manager",
       [](Rig& r) { r.serviceManager.managerErr = Error::New("Access is denied."); },
       Sprintf(kManagerConnectFailed, "Access is denied."),
       {"OpenManager"}},
      {"create",
       [](Rig& r) { r.serviceManager.createErr = Error::New("The specified service has been marked for deletion."); },
       Sprintf(kCreateServiceFailed, "The specified service has been marked for deletion."),
       {"CreateService", "Close 101"}},
      {"description",
       [](Rig& r) { r.serviceManager.describeErr = Error::New("Access is denied."); },
       Sprintf(kCreateServiceFailed, "Access is denied."),
       {"SetDescription BrenSkalVPN Quillmesh tunnel", "DeleteService", "Close 102", "Close 101"}},
      {"start",
       [](Rig& r) { r.serviceManager.startErr = Error::New("The service did not respond."); },
       "Start failed: The service did not respond.",
       {"StartService", "Close 102", "Close 101"}},
      {"stopped, nothing recorded",
       [](Rig& r) {
         // The service leaves start-pending for stopped without writing a failure, so the message
         // has only the fixed first line and the log path.
         r.serviceManager.queries = {kServiceStartPending, kServiceStopped};
       },
       "service stopped unexpectedly\nsee the log: " + kLogPath,
       {"Query", "Query", "LastFailure", "DeleteService", "Close 102", "Close 101"}},
      // The service's own lines follow the words front ends look for, then
      // the log's path.
      {"stopped with a reason",
       [](Rig& r) {
         // The recorded failure ends in CRLF. The expected message has it trimmed to a single line
         // between the fixed words and the log path.
         r.serviceManager.queries = {kServiceStopped};
         r.serviceManager.failure = "vpnService: CreateTUN error: wintun.dll was not found\r\n";
       },
       "service stopped unexpectedly\nvpnService: CreateTUN error: wintun.dll was not found\nsee the log: " + kLogPath,
       {"Query", "LastFailure", "DeleteService", "Close 102", "Close 101"}},
      {"timeout",
       [](Rig& r) { r.serviceManager.queries = {kServiceStartPending}; },
       "timeout waiting for service",
       {"Query", "Close 102", "Close 101"}},
      {"queries failing",
       [](Rig& r) { r.serviceManager.queries = {Error::New("x")}; },
       "timeout waiting for service",
       {"Query", "Close 102", "Close 101"}},
  };
  // A fresh Rig for each case, so no script or handle count carries over.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    const std::string conf = rig.ConfigFile();
    tc.setup(rig);
    TunnelController c = rig.Controller();
    Error err = c.startTunnelFromFile(conf);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), tc.want);
    ASSERT_GE(rig.serviceManager.calls.size(), tc.lastCalls.size());
    // The cast turns the unsigned size into the signed offset that iterator arithmetic takes, and
    // the comparison looks only at the last calls.
    EXPECT_EQ(std::vector<std::string>(rig.serviceManager.calls.end() - static_cast<long>(tc.lastCalls.size()),
                                       rig.serviceManager.calls.end()),
              tc.lastCalls);
    EXPECT_TRUE(rig.serviceManager.open.empty());
  }
}

TEST(TunnelControlTest, StartPollsThirtyTimesWithinThirtySeconds) {
  Rig rig;
  rig.serviceManager.queries = {kServiceStartPending};
  TunnelController c = rig.Controller();
  EXPECT_EQ(c.startTunnelFromFile(rig.ConfigFile()).message(), "timeout waiting for service");
  EXPECT_EQ(rig.serviceManager.queryCount, 30u);
  EXPECT_EQ(rig.Slept(), 500 * kMillisecond + 29 * kSecond);
}

// The missing file is reported before any manager call, so an installed service is neither stopped
// nor deleted.
TEST(TunnelControlTest, MissingConfigLeavesTheServiceAlone) {
  Rig rig;
  rig.serviceManager.installed = true;
  TunnelController c = rig.Controller();
  const auto missing = rig.tmp / "nope.conf";
  Error err = c.startTunnelFromFile(PathToUtf8(missing));
  EXPECT_EQ(err.message(), "config not found: " + PathToUtf8(missing));
  EXPECT_TRUE(rig.serviceManager.calls.empty());
  // An empty path is refused with its own message, separate from the not-found check.
  EXPECT_EQ(c.startTunnelFromFile("").message(), "invalid path: empty path");
}

// The configuration begins with a comment holding byte 0x1A, a NUL (kept by the explicit length of
// 8) and CRLF. A copy that did not come back byte for byte would show here.
TEST(TunnelControlTest, StartStdinWritesAPrivateCopyAndRemovesItOnFailure) {
  // Bytes that a text-mode write would change.
  const std::string config = "# " + std::string("\x1a\0tail\r\n", 8) + kValidConfig;
  {
    Rig rig;
    TunnelController c = rig.Controller();
    ASSERT_FALSE(c.startTunnelFromMemory(config));
    ASSERT_EQ(rig.written.size(), 1u);
    const auto path = PathFromUtf8(rig.written[0]);
    EXPECT_EQ(path.parent_path(), rig.tmp);
    // "bsvpn_" followed by the fixed time of 1712345678901234567 ns from unixNow, then ".conf".
    EXPECT_EQ(PathToUtf8(path.filename()), "bsvpn_1712345678901234567.conf");
    EXPECT_TRUE(std::regex_match(PathToUtf8(path.filename()), std::regex("bsvpn_[0-9]{19}\\.conf")));
    // The service is given the temporary copy as its last argument, in place of a file from the
    // user.
    EXPECT_EQ(rig.serviceManager.created.argv.back(), rig.written[0]);
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, config);  // the service deletes it once read
#ifndef _WIN32
    // On POSIX only the owner may read or write the copy. Windows has no such permission bits to
    // compare.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  }
  {
    Rig rig;
    // A start that fails must delete its temporary copy, since the service never got to read it.
    rig.serviceManager.queries = {kServiceStopped};
    TunnelController c = rig.Controller();
    EXPECT_EQ(c.startTunnelFromMemory(config).message(), "service stopped unexpectedly\nsee the log: " + rig.logPath);
    ASSERT_EQ(rig.written.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(rig.written[0])));
  }
  {
    Rig rig;
    // When the copy cannot be written, no manager call is made.
    rig.writeErr = Error::New("disk full");
    TunnelController c = rig.Controller();
    EXPECT_EQ(c.startTunnelFromMemory(config).message(), "cannot write temp config: disk full");
    EXPECT_TRUE(rig.serviceManager.calls.empty());
  }
}

// A configuration with errors ends the start before anything: the running
// service is neither stopped nor replaced, nothing is registered or written;
// every error comes back, one per line. The warnings of a good file are
// shown and the start goes on.
TEST(TunnelControlTest, ABadConfigurationTouchesNothing) {
  const std::string bad = "[Interface]\nPrivateKey = AAAA\nMTU = 1280\n[Peer]\n";
  {
    Rig rig;
    rig.serviceManager.installed = true;
    const std::string path = rig.ConfigFile(bad);
    TunnelController c = rig.Controller();
    EXPECT_EQ(c.startTunnelFromFile(path).message(),
              path + ":2: PrivateKey: not a key: it decodes to 3 bytes, a key is 32 (44 characters of Base64)\n" +
                  path + ":4: [Peer]: no PublicKey");
    EXPECT_TRUE(rig.warnings.empty()) << "only the errors of a failed start";
    EXPECT_TRUE(rig.serviceManager.calls.empty());
    EXPECT_TRUE(rig.sleeps.empty());
    // Only the file that the test itself wrote remains in the folder.
    EXPECT_EQ(rig.TempFiles(), (std::set<std::string>{"tunnel.conf"}));
  }
  {
    Rig rig;
    rig.serviceManager.installed = true;
    TunnelController c = rig.Controller();
    // A configuration from memory is reported as "<stdin>" with the same line numbers.
    EXPECT_EQ(c.startTunnelFromMemory(bad).message(),
              "<stdin>:2: PrivateKey: not a key: it decodes to 3 bytes, a key is 32 (44 characters of Base64)\n"
              "<stdin>:4: [Peer]: no PublicKey");
    EXPECT_TRUE(rig.serviceManager.calls.empty());
    EXPECT_TRUE(rig.written.empty());
    EXPECT_TRUE(rig.TempFiles().empty());
  }
  {
    Rig rig;
    TunnelController c = rig.Controller();
    const std::string path = rig.ConfigFile("[Interface]\nSaveConfig = true\n" + kValidConfig.substr(12));
    ASSERT_FALSE(c.startTunnelFromFile(path));
    EXPECT_EQ(rig.warnings, (std::vector<std::string>{path + ":2: SaveConfig: ignored: the file is never written back"}));
    // "Close 101" is the manager handle of a finished start, so the warning did not end it.
    EXPECT_EQ(rig.serviceManager.calls.back(), "Close 101");
  }
}

// A file with hooks is started only when nobody but the administrators may
// change it: otherwise the reason comes back and nothing is touched.
// start-stdin's text comes from the administrator running it, and a file
// without hooks needs no such check.
TEST(TunnelControlTest, HooksOnlyFromAFileOfTheAdministrators) {
  const std::string hooked = "[Interface]\nPostUp = echo %i\n" + kValidConfig.substr(12);
  {
    Rig rig;
    rig.serviceManager.installed = true;
    // The check's message comes back unchanged, as the start's error.
    rig.hookFileErr = Error::New("tunnel.conf has hooks ...: tunnel.conf is writable by every user");
    const std::string path = rig.ConfigFile(hooked);
    TunnelController c = rig.Controller();
    // The hook check runs before any manager call, so an installed service is left running.
    EXPECT_EQ(c.startTunnelFromFile(path).message(), "tunnel.conf has hooks ...: tunnel.conf is writable by every user");
    EXPECT_EQ(rig.hookFilesChecked, std::vector<std::string>{path});
    EXPECT_TRUE(rig.serviceManager.calls.empty());
    EXPECT_TRUE(rig.sleeps.empty());
  }
  {
    Rig rig;
    const std::string path = rig.ConfigFile(hooked);
    TunnelController c = rig.Controller();
    ASSERT_FALSE(c.startTunnelFromFile(path));
    EXPECT_EQ(rig.hookFilesChecked, std::vector<std::string>{path});
    EXPECT_EQ(rig.serviceManager.calls.back(), "Close 101");
  }
  for (const bool fromStdin : {true, false}) {
    Rig rig;
    // This error would fail any start that consulted the check. Text from memory and a file
    // without hooks must both pass without asking.
    rig.hookFileErr = Error::New("not asked");
    TunnelController c = rig.Controller();
    Error err = fromStdin ? c.startTunnelFromMemory(hooked) : c.startTunnelFromFile(rig.ConfigFile());
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(rig.hookFilesChecked.empty());
  }
}

// A file already at the path is left untouched: the write reports an error instead of writing
// over, or reading through, what is there.
TEST(TunnelControlTest, OwnerOnlyFileNeverReusesAName) {
  testutil::TempDir dir;
  const std::string path = PathToUtf8(dir.path() / "bsvpn_1.conf");
  std::ofstream(PathFromUtf8(path)) << "planted";
  EXPECT_TRUE(WriteOwnerOnlyFile(path, "secret"));
  std::ifstream in(PathFromUtf8(path));
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "planted");
}

// Each block scripts one way that stopTunnel can end.
TEST(TunnelControlTest, Stop) {
  {
    SCOPED_TRACE("not installed");
    Rig rig;
    TunnelController c = rig.Controller();
    EXPECT_FALSE(c.stopTunnel());
    EXPECT_EQ(rig.serviceManager.calls,
              (std::vector<std::string>{"OpenManager", "OpenService BrenSkalVPNTunnel", "Close 100"}));
  }
  {
    // The service stays stop-pending. Ten one-second polls pass, then the kill is tried, and the
    // service is deleted even though it still runs.
    SCOPED_TRACE("never stops: deleted after ten seconds");
    Rig rig;
    rig.serviceManager.installed = true;
    rig.serviceManager.controlState = kServiceStopPending;
    rig.serviceManager.queries = {kServiceStopPending};
    TunnelController c = rig.Controller();
    EXPECT_EQ(c.stopTunnel().message(),
              "the service did not stop within 10 s and still runs (the service cannot be ended by force here); "
              "it is marked for deletion");
    EXPECT_EQ(rig.serviceManager.queryCount, 10u);
    EXPECT_EQ(rig.Slept(), 10 * kSecond);
    EXPECT_EQ(rig.serviceManager.calls.back(), "Close 100");
    // The last four calls are Kill, DeleteService, Close 101 (the service) and Close 100 (the
    // manager).
    EXPECT_EQ(rig.serviceManager.calls[rig.serviceManager.calls.size() - 4], "Kill");
    EXPECT_EQ(rig.serviceManager.calls[rig.serviceManager.calls.size() - 3], "DeleteService");
    EXPECT_EQ(rig.serviceManager.calls[rig.serviceManager.calls.size() - 2], "Close 101");
  }
  // A hung service is ended by force where the manager can, and the hang
  // is an error either way: "OK" would leave it running with its routes.
  struct HangCase {
    const char* name;
    std::optional<Error> kill;
    std::vector<Result<uint32_t>> afterKill;
    std::string message;
    Duration slept;
  };
  // The waits follow the script. "killed" needs two more polls after the kill (12 s), "survives"
  // stops after five more (15 s), and a refused kill leaves no script to poll (10 s).
  const HangCase hangs[] = {
      {"killed",
       Error(),
       {kServiceStopPending, kServiceStopped},
       "the service did not stop within 10 s and was killed",
       12 * kSecond},
      {"survives the kill",
       Error(),
       {kServiceStopPending},
       "the service did not stop within 10 s and did not end when killed",
       15 * kSecond},
      {"kill refused",
       Error::New("kill: Operation not permitted"),
       {},
       "the service did not stop within 10 s and still runs (kill: Operation not permitted); it is marked for "
       "deletion",
       10 * kSecond},
  };
  for (const HangCase& h : hangs) {
    SCOPED_TRACE(h.name);
    Rig rig;
    rig.serviceManager.installed = true;
    rig.serviceManager.controlState = kServiceStopPending;
    rig.serviceManager.queries = {kServiceStopPending};
    // Setting killResult makes the fake take the forced end. With no error it also swaps in
    // afterKill.
    rig.serviceManager.killResult = h.kill;
    rig.serviceManager.afterKill = h.afterKill;
    EXPECT_EQ(rig.Controller().stopTunnel().message(), h.message);
    EXPECT_EQ(rig.Slept(), h.slept);
    // Whichever way the kill goes, the service is deleted before the two closes.
    EXPECT_EQ(rig.serviceManager.calls[rig.serviceManager.calls.size() - 3], "DeleteService");
  }
  {
    SCOPED_TRACE("not running: the refused stop still yields the state");
    Rig rig;
    rig.serviceManager.installed = true;
    // ControlStop reports stopped already, so there is neither a poll nor a wait before the
    // delete.
    rig.serviceManager.controlState = kServiceStopped;
    TunnelController c = rig.Controller();
    EXPECT_FALSE(c.stopTunnel());
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_EQ(rig.serviceManager.calls,
              (std::vector<std::string>{"OpenManager", "OpenService BrenSkalVPNTunnel", "ControlStop", "DeleteService",
                                        "Close 101", "Close 100"}));
  }
  {
    SCOPED_TRACE("failed stop request counts as not stopped");
    Rig rig;
    rig.serviceManager.installed = true;
    rig.serviceManager.controlErr = Error::New("boom");
    // After the stop request fails, one query that finds the service stopped is enough for
    // success.
    rig.serviceManager.queries = {kServiceStopped};
    TunnelController c = rig.Controller();
    EXPECT_FALSE(c.stopTunnel());
    EXPECT_EQ(rig.serviceManager.queryCount, 1u);
  }
  {
    SCOPED_TRACE("no manager: its own message");
    Rig rig;
    rig.serviceManager.managerErr = Error::New("Access is denied.");
    TunnelController c = rig.Controller();
    // The stop returns the manager's own text with nothing added.
    EXPECT_EQ(c.stopTunnel().message(), "Access is denied.");
  }
}

// What a killed service left on the host is undone once the service is
// gone, whether it was still registered or not; `start` stops first, so it
// does the same before the new service runs.
TEST(TunnelControlTest, StopUndoesLeftHostChanges) {
  {
    SCOPED_TRACE("registered, stops");
    Rig rig;
    rig.hostUndo = true;
    rig.serviceManager.installed = true;
    rig.serviceManager.controlState = kServiceStopPending;
    rig.serviceManager.queries = {kServiceStopped};
    EXPECT_FALSE(rig.Controller().stopTunnel());
    // The undo comes after the service handle is closed and before the manager handle is closed,
    // so it runs once the service is gone.
    EXPECT_EQ(rig.serviceManager.calls,
              (std::vector<std::string>{"OpenManager", "OpenService BrenSkalVPNTunnel", "ControlStop", "Query",
                                        "DeleteService", "Close 101", "UndoLeftHostChanges BrenSkalVPN", "Close 100"}));
  }
  {
    SCOPED_TRACE("not registered");
    Rig rig;
    rig.hostUndo = true;
    // The undo also runs when no service is registered, for a service that was killed and already
    // removed.
    EXPECT_FALSE(rig.Controller().stopTunnel());
    EXPECT_EQ(rig.serviceManager.calls, (std::vector<std::string>{"OpenManager", "OpenService BrenSkalVPNTunnel",
                                                                  "UndoLeftHostChanges BrenSkalVPN", "Close 100"}));
  }
  {
    SCOPED_TRACE("start");
    Rig rig;
    rig.hostUndo = true;
    EXPECT_FALSE(rig.Controller().startTunnelFromFile(rig.ConfigFile()));
    auto& calls = rig.serviceManager.calls;
    const auto undo = std::find(calls.begin(), calls.end(), "UndoLeftHostChanges BrenSkalVPN");
    ASSERT_NE(undo, calls.end());
    // Comparing iterators checks that the undo came before StartService.
    EXPECT_LT(undo, std::find(calls.begin(), calls.end(), "StartService"));
  }
  {
    SCOPED_TRACE("no manager (not root): nothing is touched");
    Rig rig;
    rig.hostUndo = true;
    rig.serviceManager.managerErr = Error::New("Access is denied.");
    // When the manager cannot be opened, the stop fails and neither the undo nor any other call
    // follows.
    EXPECT_TRUE(rig.Controller().stopTunnel());
    EXPECT_EQ(rig.serviceManager.calls, std::vector<std::string>{"OpenManager"});
  }
}

// A named tunnel is a service of its own: registered, started, stopped,
// asked about and cleaned up after under its names, its NAME passed to the
// service; a failed start points at its own log.
TEST(TunnelControlTest, ANamedTunnelIsAServiceOfItsOwn) {
  // The default naming, which is the one MakeTunnelNames picks when none is given, decides the
  // service's name. So the test reads names.service instead of writing it out.
  const TunnelNames names = MakeTunnelNames("wg0").value();
  const std::string open = "OpenService " + names.service;
  {
    SCOPED_TRACE("start");
    Rig rig;
    rig.names = names;
    rig.hostUndo = true;
    const std::string conf = rig.ConfigFile();
    ASSERT_FALSE(rig.Controller().startTunnelFromFile(conf));
    EXPECT_EQ(rig.serviceManager.created.name, names.service);
    EXPECT_EQ(rig.serviceManager.created.displayName, "BrenSkalVPN Tunnel (wg0)");
    // "--name wg0" comes between "service" and the configuration path, in both the argv and the
    // quoted command line.
    EXPECT_EQ(rig.serviceManager.created.argv, (std::vector<std::string>{rig.exe, "service", "--name", "wg0", conf}));
    EXPECT_EQ(rig.serviceManager.created.commandLine,
              "\"" + rig.exe + "\" service --name wg0 " + QuoteWindowsArg(conf));
    EXPECT_EQ(rig.serviceManager.calls,
              (std::vector<std::string>{"OpenManager", open, "UndoLeftHostChanges wg0", "Close 100", "OpenManager",
                                        open, "CreateService", "SetDescription BrenSkalVPN Quillmesh tunnel",
                                        "StartService", "Query", "Close 102", "Close 101"}));
    // The start's stop step asks for the dead endpoint of "wg0" once, under the tunnel's own name.
    EXPECT_EQ(rig.serviceManager.deadEndpoints, std::vector<std::string>{"wg0"});
  }
  {
    SCOPED_TRACE("stop");
    Rig rig;
    rig.names = names;
    rig.hostUndo = true;
    rig.serviceManager.installed = true;
    rig.serviceManager.queries = {kServiceStopped};
    EXPECT_FALSE(rig.Controller().stopTunnel());
    EXPECT_EQ(rig.serviceManager.calls,
              (std::vector<std::string>{"OpenManager", open, "ControlStop", "DeleteService", "Close 101",
                                        "UndoLeftHostChanges wg0", "Close 100"}));
    EXPECT_EQ(rig.serviceManager.deadEndpoints, std::vector<std::string>{"wg0"});
  }
  {
    SCOPED_TRACE("status");
    Rig rig;
    rig.names = names;
    rig.serviceManager.installed = true;
    // The status query uses query access only, and reads one state.
    EXPECT_EQ(rig.Controller().tunnelStatus(), "RUNNING");
    EXPECT_EQ(rig.serviceManager.calls,
              (std::vector<std::string>{"OpenManager(query)", open, "Query", "Close 101", "Close 100"}));
    EXPECT_TRUE(rig.serviceManager.deadEndpoints.empty()) << "a status query changed something";
  }
  {
    SCOPED_TRACE("failed start");
    Rig rig;
    rig.names = names;
    rig.serviceManager.queries = {kServiceStopped};
    const Error err = rig.Controller().startTunnelFromFile(rig.ConfigFile());
    // The log of a named tunnel sits in the same folder as the default log, under the name
    // "debug-wg0.log".
    const std::string log = PathToUtf8(PathFromUtf8(kLogPath).parent_path() / "debug-wg0.log");
    EXPECT_EQ(err.message(), "service stopped unexpectedly\nsee the log: " + log);
  }
}

// Four states have their own words. Any other state, a failed query, a missing service or a
// manager that cannot be opened all read "STOPPED".
TEST(TunnelControlTest, StatusWords) {
  const std::vector<std::pair<Result<uint32_t>, std::string>> cases = {
      {kServiceStopped, "STOPPED"},
      {kServiceStartPending, "STARTING"},
      {kServiceStopPending, "STOPPING"},
      {kServiceRunning, "RUNNING"},
      {5u, "STOPPED"},
      {7u, "STOPPED"},
      {Error::New("x"), "STOPPED"},
  };
  for (const auto& [q, want] : cases) {
    Rig rig;
    rig.serviceManager.installed = true;
    rig.serviceManager.queries = {q};
    TunnelController c = rig.Controller();
    EXPECT_EQ(c.tunnelStatus(), want);
    // Each state takes exactly one query, and both handles are closed in the reverse order of
    // opening.
    EXPECT_EQ(rig.serviceManager.calls, (std::vector<std::string>{"OpenManager(query)", "OpenService BrenSkalVPNTunnel",
                                                                  "Query", "Close 101", "Close 100"}));
  }
  Rig none;
  TunnelController c = none.Controller();
  EXPECT_EQ(c.tunnelStatus(), "STOPPED");
  Rig denied;
  denied.serviceManager.managerErr = Error::New("Access is denied.");
  TunnelController d = denied.Controller();
  EXPECT_EQ(d.tunnelStatus(), "STOPPED");
}

}  // namespace
}  // namespace bt::mainpkg
