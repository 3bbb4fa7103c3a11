/*
 * Tests the process-wide log reached through ProcessLog::Get(): how a line is formatted, opening a
 * path that appends and never truncates, the file's mode, refusing links and other users' files,
 * rotation by name, keeping the current target after a failed open, the console echo policy and
 * whole lines under concurrent printing. Every file test shares the one singleton, so the
 * fixture's TearDown closes the log after each test, and tests that change the rotate size or
 * console settings restore them themselves. Lines read back are split without their newline and
 * matched against a date-time prefix whose capture group is the message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/error.h"
#include "base/logger.h"
#include "test_util.h"

namespace bt {
namespace {

// The fields are zero-padded to two digits (month 3 becomes "03", hour 0 becomes "00"). A message
// that already ends in a newline gets no second one, and an empty message still keeps the space
// before the newline.
TEST(ProcessLogTest, FormatLine) {
  EXPECT_EQ(ProcessLog::FormatLine(2024, 3, 5, 7, 8, 9, "hello"), "2024/03/05 07:08:09 hello\n");
  EXPECT_EQ(ProcessLog::FormatLine(1999, 12, 31, 23, 59, 59, "ends\n"), "1999/12/31 23:59:59 ends\n");
  EXPECT_EQ(ProcessLog::FormatLine(2024, 1, 1, 0, 0, 0, ""), "2024/01/01 00:00:00 \n");
}

class ProcessLogFileTest : public ::testing::Test {
 protected:
  // The log is a singleton, so a file left open here would carry over into the next test after
  // this test's temporary folder is gone.
  void TearDown() override { ProcessLog::Get().Close(); }
  testutil::TempDir dir_;
};

// Built once and shared. regex_match must cover the whole line, so it only fits text whose newline
// has already been stripped, which SplitLines does.
const std::regex& LinePattern() {
  static const std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  return re;
}

// getline drops each newline, and a trailing newline adds no empty element: "a\nb\n" gives two
// lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The file is seeded before the first open. Four lines at the end (the seed plus three prints)
// show that neither of the two opens truncated it.
TEST_F(ProcessLogFileTest, AppendsAndNeverTruncates) {
  const std::string path = dir_.File("debug.log");
  ASSERT_TRUE(testutil::WriteWholeFile(path, "earlier run\n"));

  auto& log = ProcessLog::Get();
  ASSERT_TRUE(log.OpenPath(path));
  EXPECT_TRUE(log.IsOpenOnFile());
  log.Print("first");
  // %q puts the string in double quotes, so the expected body is second 2 "x".
  log.Printf("second %d %q", 2, "x");
  // Opening again (a new run) keeps what is there.
  ASSERT_TRUE(log.OpenPath(path));
  // AsLogger writes through the same file as Print, and %v of an Error prints its message, "e".
  log.AsLogger().Verbosef("third %v", Error::New("e"));
  log.Close();
  EXPECT_FALSE(log.IsOpenOnFile());

  const auto lines = SplitLines(testutil::ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier run");
  const char* want[] = {"first", "second 2 \"x\"", "third e"};
  for (int i = 0; i < 3; i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 1], m, LinePattern())) << lines[i + 1];
    EXPECT_EQ(m[1].str(), want[i]);
  }
}

#ifndef _WIN32
// Under umask 022 a file created with mode 0666 would end up 0644. Expecting 0600 shows that the
// log asks for the narrow mode itself.
TEST_F(ProcessLogFileTest, CreatesFileWithMode0600) {
  const mode_t old = umask(022);
  const std::string path = dir_.File("new.log");
  const bool opened = ProcessLog::Get().OpenPath(path);
  // The umask is restored before any assertion can return early, so a failure does not leave the
  // process umask changed.
  umask(old);
  ASSERT_TRUE(opened);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A log in a folder another user can write to: what stands at its name is
// written only if it is this user's own plain file, else the log falls back
// as when it cannot be opened, and the file aimed at is left alone.
TEST_F(ProcessLogFileTest, RefusesLinksAndOtherUsersFiles) {
  // place puts something at the log's name, given the log path and the path of the file a link
  // would aim at; opens is the expected result of OpenPath.
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& victim)> place;
    bool opens;
  };
  const Case cases[] = {
      {"own file, 0644 from an earlier version",
       [](const std::string& log, const std::string&) {
         ASSERT_TRUE(testutil::WriteWholeFile(log, "earlier\n"));
         // A 0644 file of one's own is accepted, and the check further down expects it to end with
         // no group or other bits.
         ASSERT_EQ(chmod(log.c_str(), 0644), 0);
       },
       true},
      {"symbolic link", [](const std::string& log, const std::string& v) { ASSERT_EQ(symlink(v.c_str(), log.c_str()), 0); },
       false},
      {"hard link", [](const std::string& log, const std::string& v) { ASSERT_EQ(link(v.c_str(), log.c_str()), 0); },
       false},
      {"another user's file",
       [](const std::string& log, const std::string&) {
         ASSERT_TRUE(testutil::WriteWholeFile(log, ""));
         // Giving a file to another user needs root, which is why this case is skipped by name for
         // any other user.
         ASSERT_EQ(chown(log.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       false},  // only root can give a file away: skipped otherwise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && geteuid() != 0) continue;
    // Each case gets a fresh folder, so a link left by one case does not stand at the next case's
    // log name.
    testutil::TempDir dir;
    const std::string log = dir.File("debug.log"), victim = dir.File("victim");
    ASSERT_TRUE(testutil::WriteWholeFile(victim, "victim\n"));
    c.place(log, victim);
    auto& pl = ProcessLog::Get();
    // When the open is refused, IsOpenOnFile is false too, and the Print below goes to the
    // fallback instead of through the link.
    EXPECT_EQ(pl.OpenPath(log), c.opens);
    EXPECT_EQ(pl.IsOpenOnFile(), c.opens);
    pl.Print("line");
    pl.Close();
    // Checked in every case: whether or not the open succeeded, the file a link points at must
    // keep its content.
    EXPECT_EQ(testutil::ReadWholeFile(victim), "victim\n");
    if (c.opens) {
      struct stat st {};
      ASSERT_EQ(stat(log.c_str(), &st), 0);
      // Mask 077 covers the group and other bits; all of them must be clear, including for the
      // file that was 0644 before.
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
  }
}

// Rotation renames by name: when something else stands at the name by then
// (here a link to another file), it is not moved, and the log is not
// written through it.
TEST_F(ProcessLogFileTest, RotationDoesNotMoveWhatReplacedTheFile) {
  const std::string path = dir_.File("debug.log"), victim = dir_.File("victim");
  ASSERT_TRUE(testutil::WriteWholeFile(victim, "victim\n"));
  auto& log = ProcessLog::Get();
  // A 64-byte limit: the timestamp plus the first line's text fills it, so the next Print has to
  // rotate.
  log.SetRotateSize(64);
  ASSERT_TRUE(log.OpenPath(path));
  log.Print("a line of some length to fill the file");
  // The open file is unlinked and a symbolic link to the victim is put at its name while the log
  // is still writing.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  log.Print("a second line, which needs the file rotated");
  // The limit is reset before Close because TearDown only closes, and a 64-byte limit would
  // otherwise carry into later tests.
  log.SetRotateSize(0);
  log.Close();
  struct stat st {};
  // lstat looks at the link itself: it is still a link, no ".1" exists, and the victim is
  // unchanged, so rotation neither moved it nor wrote through it.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(lstat((path + ".1").c_str(), &st), 0);
  EXPECT_EQ(testutil::ReadWholeFile(victim), "victim\n");
}
#endif

TEST_F(ProcessLogFileTest, UnopenablePathKeepsCurrentTarget) {
  auto& log = ProcessLog::Get();
  // With nothing open, a failed open leaves the log without a file.
  EXPECT_FALSE(log.OpenPath(dir_.File("missing-folder/debug.log")));
  EXPECT_FALSE(log.IsOpenOnFile());
  const std::string path = dir_.File("debug.log");
  ASSERT_TRUE(log.OpenPath(path));
  // A failed open after a successful one keeps the earlier file as the target, which the "still
  // here" line found in it proves.
  EXPECT_FALSE(log.OpenPath(dir_.File("missing-folder/debug.log")));
  log.Print("still here");
  log.Close();
  EXPECT_NE(testutil::ReadWholeFile(path).find("still here\n"), std::string::npos);
}

// Where a line goes, for each console echo, with and without a file.
TEST_F(ProcessLogFileTest, ConsoleEchoByRoleAndFile) {
  struct Case {
    // echo is the policy under test, file says whether a log file is opened, and onConsole says
    // whether the line must reach the console writer exactly once.
    ProcessLog::ConsoleEcho echo;
    bool file;
    bool onConsole;
  };
  using Echo = ProcessLog::ConsoleEcho;
  // A service's journal when the file is out of reach; nothing for a
  // controller, whose console is its result's; the service on a terminal
  // both, and once only when there is no file.
  const Case cases[] = {
      {Echo::kWhenNoFile, false, true}, {Echo::kWhenNoFile, true, false}, {Echo::kNever, false, false},
      {Echo::kNever, true, false},      {Echo::kAlways, false, true},     {Echo::kAlways, true, true},
  };
  auto& log = ProcessLog::Get();
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> console;
    // The writer collects lines into this case's vector instead of a real console.
    log.SetConsoleWriter([&console](std::string_view line) { console.emplace_back(line); });
    log.SetConsoleEcho(c.echo);
    // A separate file for each case, numbered by n, so the line count below sees only this case's
    // line.
    const std::string path = dir_.File(Sprintf("echo%d.log", n++));
    if (c.file) ASSERT_TRUE(log.OpenPath(path));
    log.Print("one line");
    log.Close();
    // The echo policy and writer are reset inside the loop because the singleton would otherwise
    // carry them into the next case and later tests.
    log.SetConsoleEcho(Echo::kWhenNoFile);
    log.SetConsoleWriter({});

    const std::string what = Sprintf("echo %d, file %v", static_cast<int>(c.echo), c.file);
    ASSERT_EQ(console.size(), c.onConsole ? 1u : 0u) << what;
    if (c.onConsole) {
      std::smatch m;
      // The console gets the same formatted line as the file, with its trailing newline.
      ASSERT_TRUE(std::regex_match(console[0], m, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} one line\n)")))
          << console[0];
    }
    // Even under kAlways the file holds exactly one line, so echoing does not write to the file
    // twice.
    if (c.file) EXPECT_EQ(SplitLines(testutil::ReadWholeFile(path)).size(), 1u) << what;
  }
}

TEST_F(ProcessLogFileTest, ConcurrentPrintsWriteWholeLines) {
  const std::string path = dir_.File("debug.log");
  auto& log = ProcessLog::Get();
  ASSERT_TRUE(log.OpenPath(path));
  // 6 threads of 200 lines each, 1200 in all, each line carrying 300 filler bytes.
  constexpr int kThreads = 6, kLines = 200;
  const std::string filler(300, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) log.Printf("t%d-%d %s end", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  log.Close();

  const auto lines = SplitLines(testutil::ReadWholeFile(path));
  // A lost or merged line would change this count of 1200.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex body("t(\\d+)-(\\d+) z{300} end");
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(l, m, LinePattern())) << l;
    const std::string msg = m[1].str();
    // The body pattern requires exactly 300 z's between the tags, so a line with another line's
    // bytes spliced into it fails here.
    ASSERT_TRUE(std::regex_match(msg, b, body)) << l;
    seen.emplace(std::stoi(b[1].str()), std::stoi(b[2].str()));
  }
  // 1200 distinct (thread, index) pairs: no line was written twice or replaced by another.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace bt
