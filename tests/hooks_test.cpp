// The hook commands: the adapter's name in place of %i, the order and the
// outcome of each side's commands, their shared time budget, what reaches
// the log; the platform's shell run for real.
#include "main/hooks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fixtures/log_capture.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(HooksTest, AdapterNameReplacesEveryPercentI) {
  struct Case {
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {"ip link show %i", "ip link show wg7"},
      {"%i%i", "wg7wg7"},
      {"echo %", "echo %"},
      {"echo %%i %I %d", "echo %wg7 %I %d"},
      {"no name here", "no name here"},
      {"%", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteAdapterName(c.command, "wg7"), c.want) << c.command;
}

struct FakeShell {
  ManualClock* clock = nullptr;
  Strings ran;
  std::vector<Duration> limits;
  std::map<std::string, CommandResult> answers;
  Duration takes = Duration::zero();

  HookShell Shell() {
    return [this](const std::string& command, Duration limit) {
      ran.push_back(command);
      limits.push_back(limit);
      if (clock) clock->Advance(takes);
      auto it = answers.find(command);
      return it == answers.end() ? CommandResult{} : it->second;
    };
  }
};

// With stopAtFailure the first failure ends the side and names the kind
// and the command's place; without, every command runs and the failures
// are only logged.
TEST(HooksTest, FailuresStopTheStartNotTheStop) {
  ManualClock clock;
  FakeShell sh;
  sh.answers["b wg0"] = {"no such table\n", Error::New("exit status 2")};
  const Strings commands = {"a %i", "b %i", "c %i"};
  {
    testing::LogCapture log;
    HookRunner up(sh.Shell(), log.logger(), "wg0", 20s, clock);
    Error err = up.Run("PostUp", commands, true);
    EXPECT_EQ(err.message(), "PostUp command 2 failed: exit status 2");
    EXPECT_EQ(sh.ran, (Strings{"a wg0", "b wg0"}));
    EXPECT_EQ(log.Texts(), (Strings{"hook: PostUp: a wg0", "hook: PostUp -> (err=<nil>)", "hook: PostUp: b wg0",
                                    "hook: PostUp: | no such table", "hook: PostUp -> (err=exit status 2)"}));
  }
  sh.ran.clear();
  {
    testing::LogCapture log;
    HookRunner down(sh.Shell(), log.logger(), "wg0", 5s, clock);
    EXPECT_FALSE(down.Run("PreDown", commands, false));
    EXPECT_EQ(sh.ran, (Strings{"a wg0", "b wg0", "c wg0"}));
    EXPECT_TRUE(log.Has("hook: PreDown -> (err=exit status 2)"));
  }
}

// The commands of one side share its budget: each gets what is left, and
// once it is spent the rest do not run and count as failed.
TEST(HooksTest, OneBudgetPerSide) {
  ManualClock clock;
  FakeShell sh;
  sh.clock = &clock;
  sh.takes = 3s;
  testing::LogCapture log;
  HookRunner up(sh.Shell(), log.logger(), "wg0", 7s, clock);
  EXPECT_FALSE(up.Run("PreUp", {"one", "two"}, true));
  Error err = up.Run("PostUp", {"three", "four"}, true);
  EXPECT_EQ(sh.ran, (Strings{"one", "two", "three"}));
  EXPECT_EQ(sh.limits, (std::vector<Duration>{7s, 4s, 1s}));
  EXPECT_EQ(err.message(), "PostUp command 2 failed: not run: the time for the hooks is spent");

  // Without stopping at failures the rest are reported one by one.
  FakeShell late;
  testing::LogCapture downLog;
  HookRunner down(late.Shell(), downLog.logger(), "wg0", Duration::zero(), clock);
  EXPECT_FALSE(down.Run("PostDown", {"x", "y"}, false));
  EXPECT_TRUE(late.ran.empty());
  EXPECT_EQ(downLog.Count("hook: PostDown -> (err=not run: the time for the hooks is spent)"), 2);
}

// A chatty hook fills the log only so far; long lines are cut, and what
// looks like key material never reaches the log.
TEST(HooksTest, OutputInTheLogIsBounded) {
  ManualClock clock;
  FakeShell sh;
  std::ostringstream out;
  for (size_t i = 1; i <= kHookLogLines + 5; i++) out << "line " << i << "\r\n";
  sh.answers["chatty"] = {out.str(), Error()};
  std::string longLine;
  while (longLine.size() < 1000) longLine += "ab ";
  sh.answers["long"] = {longLine + "\n", Error()};
  const std::string key = "oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=";
  sh.answers["wg set wg0 private-key " + key] = {"set " + key + "\n", Error()};
  testing::LogCapture log;
  HookRunner up(sh.Shell(), log.logger(), "wg0", 20s, clock);
  EXPECT_FALSE(up.Run("PostUp", {"chatty", "long", "wg set %i private-key " + key}, true));

  const Strings lines = log.Matching("hook: PostUp: | line ");
  ASSERT_EQ(lines.size(), kHookLogLines);
  EXPECT_EQ(lines.front(), "hook: PostUp: | line 1");
  EXPECT_EQ(lines.back(), "hook: PostUp: | line 20");
  EXPECT_TRUE(log.Has("hook: PostUp: | (5 more lines)"));
  EXPECT_TRUE(log.Has("hook: PostUp: | " + longLine.substr(0, kHookLogLineLength) + "..."));
  for (const std::string& l : log.Texts()) EXPECT_EQ(l.find(key.substr(0, 20)), std::string::npos) << l;
}

// The platform's shell for real: the commands run in order with the name
// in place, their output comes back, a failing one gives its status, and
// one past its limit is killed.
TEST(HooksTest, SystemShellRunsTheCommands) {
  testutil::TempDir dir;
  const std::string file = dir.File("order.txt");
  testing::LogCapture log;
  HookRunner up([](const std::string& c, Duration limit) { return RunShellCommand(c, limit); }, log.logger(),
                "BrenSkalVPN", 20s, RealClock());
#ifdef _WIN32
  // cmd's echo would keep a blank before "&&".
  const Strings commands = {"echo first %i>>\"" + file + "\"", "echo second %i>>\"" + file + "\"&& echo said so",
                            "exit 4", "echo never>>\"" + file + "\""};
#else
  const Strings commands = {"echo first %i >>'" + file + "'", "echo second %i >>'" + file + "' && echo said so",
                            "exit 4", "echo never >>'" + file + "'"};
#endif
  Error err = up.Run("PreUp", commands, true);
  EXPECT_EQ(err.message(), "PreUp command 3 failed: exit status 4");
  std::ifstream in(file);
  std::string a, b, rest;
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, rest, '\0');
  if (!a.empty() && a.back() == '\r') a.pop_back();
  if (!b.empty() && b.back() == '\r') b.pop_back();
  EXPECT_EQ(a, "first BrenSkalVPN");
  EXPECT_EQ(b, "second BrenSkalVPN");
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(log.Has("hook: PreUp: | said so"));

#ifdef _WIN32
  const std::string hang = "ping -n 30 127.0.0.1";
#else
  const std::string hang = "sleep 30";
#endif
  CommandResult r = RunShellCommand(hang, 300ms);
  EXPECT_EQ(r.err.message(), "no answer within 300 ms: killed");
}

}  // namespace
}  // namespace bt::mainpkg
