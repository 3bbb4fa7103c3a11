// The host journal: what a run that died before its clean-up left is
// undone by the next one, newest first, only what may have been made, and
// only with the tools the host network code runs.
#include "main/host_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/recording_runner.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;

TEST(HostJournalTest, ReplayUndoesWhatALostRunLeft) {
  testutil::TempDir dir;
  const std::string path = dir.File("BrenSkalVPN.host");
  {
    // A run that dies in the middle of its third change.
    RecordingRunner runner;
    LogCapture log;
    HostJournal j(path, runner, log.logger());
    ASSERT_FALSE(j.Begin());
    Result<int> a = j.Intend({"ip", "-4", "route", "del", "198.51.100.7/32", "via", "192.168.1.1", "dev", "eth0"});
    ASSERT_TRUE(a.ok());
    j.Settle(*a, true);
    Result<int> b = j.Intend({"ip", "-4", "route", "del", "10.1.0.0/16", "dev", "BrenSkalVPN"});
    ASSERT_TRUE(b.ok());
    j.Settle(*b, false);  // someone else's route: the add failed
    Result<int> c = j.Intend({"netsh", "interface", "ipv6", "delete", "route", "prefix=::/1", "interface=Bren Skal"});
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(runner.lines.empty());  // recording runs nothing
  }
  // What a writer killed in the middle of a line leaves, and a record that
  // names a program the host network code never runs.
  {
    std::string text = testutil::ReadWholeFile(path);
    text += "do 9 sh -c reboot\ndo 10 ip link del eth0";
    ASSERT_TRUE(testutil::WriteWholeFile(path, text));
  }

  RecordingRunner runner;
  LogCapture log;
  HostJournal next(path, runner, log.logger());
  ASSERT_FALSE(next.UndoLeft());
  EXPECT_EQ(runner.lines, (std::vector<std::string>{
                              "netsh interface ipv6 delete route prefix=::/1 interface=Bren Skal",
                              "ip -4 route del 198.51.100.7/32 via 192.168.1.1 dev eth0",
                          }));
  EXPECT_TRUE(log.Has("hostJournal: skipping unknown undo action \"sh -c reboot\""));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Nothing left: a second replay does nothing, and a new run can begin.
  ASSERT_FALSE(next.UndoLeft());
  EXPECT_EQ(runner.lines.size(), 2u);
  EXPECT_FALSE(next.Begin());
}

TEST(HostJournalTest, NormalStopUndoesAndRemoves) {
  testutil::TempDir dir;
  const std::string path = dir.File("BrenSkalVPN.host");
  RecordingRunner runner;
  LogCapture log;
  HostJournal j(path, runner, log.logger());
  for (const char* net : {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}) {
    Result<int> s = j.Intend({"ip", "-4", "route", "del", net, "dev", "BrenSkalVPN"});
    ASSERT_TRUE(s.ok());
    // The record is on disk before the change is made.
    EXPECT_NE(testutil::ReadWholeFile(path).find(std::string("route del ") + net), std::string::npos);
    j.Settle(*s, true);
  }
  // A journal is there: a second run does not begin over it.
  RecordingRunner otherRunner;
  HostJournal other(path, otherRunner, log.logger());
  EXPECT_TRUE(other.Begin());

  j.UndoAll();
  EXPECT_EQ(runner.lines, (std::vector<std::string>{"ip -4 route del 10.3.0.0/16 dev BrenSkalVPN",
                                                    "ip -4 route del 10.2.0.0/16 dev BrenSkalVPN",
                                                    "ip -4 route del 10.1.0.0/16 dev BrenSkalVPN"}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A change replaced by a newer one is undone alone, and only once; a
// change that was not made is not undone.
TEST(HostJournalTest, OneChangeUndoneAlone) {
  testutil::TempDir dir;
  const std::string path = dir.File("BrenSkalVPN.host");
  RecordingRunner runner;
  LogCapture log;
  HostJournal j(path, runner, log.logger());
  std::vector<int> steps;
  for (const char* net : {"198.51.100.7/32", "10.1.0.0/16", "198.51.100.9/32"}) {
    Result<int> s = j.Intend({"ip", "-4", "route", "del", net});
    ASSERT_TRUE(s.ok());
    j.Settle(*s, std::string(net) != "10.1.0.0/16");
    steps.push_back(*s);
  }
  j.Undo(steps[0]);
  j.Undo(steps[0]);
  j.Undo(steps[1]);
  EXPECT_EQ(runner.lines, std::vector<std::string>{"ip -4 route del 198.51.100.7/32"});
  const ParsedJournal on = ParseJournal(testutil::ReadWholeFile(path));
  ASSERT_EQ(on.entries.size(), 3u);
  EXPECT_TRUE(on.entries[0].undone);
  EXPECT_FALSE(on.entries[2].undone);
  j.UndoAll();
  EXPECT_EQ(runner.lines, (std::vector<std::string>{"ip -4 route del 198.51.100.7/32", "ip -4 route del 198.51.100.9/32"}));
}

TEST(HostJournalTest, FieldsSurviveTheirEncoding) {
  const UndoAction action = {"netsh", "interface=Bren Skal VPN", "100%", "tab\there", "line\nbreak", "ünïcode"};
  std::string text = "brenskal-tunnel host journal 1\nowner 12 34\ndo 1";
  for (const auto& f : action) text += " " + EncodeJournalField(f);
  text += "\nmade 1\ndo 2 ip x\nfailed 2\ndo 3 ip y\nundone 3\n";
  EXPECT_EQ(text.find('\t'), std::string::npos);
  const ParsedJournal j = ParseJournal(text);
  EXPECT_EQ(j.owner, "12 34");
  ASSERT_EQ(j.entries.size(), 3u);
  EXPECT_EQ(j.entries[0].undo, action);
  EXPECT_FALSE(j.entries[0].failed);
  EXPECT_TRUE(j.entries[1].failed);
  EXPECT_TRUE(j.entries[2].undone);
  // Not a journal: nothing in it is replayed.
  EXPECT_TRUE(ParseJournal("do 1 ip x\n").entries.empty());
}

}  // namespace
}  // namespace bt::mainpkg
