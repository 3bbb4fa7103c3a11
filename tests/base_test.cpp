/*
 * Exercises the base library through its public behaviour: Error identity, wrapping, joining and
 * codes; Sprintf verbs and edge cases; the process-wide ProcessLog writing to a file; ManualClock
 * and a TimerService driving OneShotTimer and Ticker; Executor and SerialTask; BoundedQueue;
 * WaitGroup; and the TempDir test helper. With a ManualClock, timers fire inside Advance or Reset
 * on the calling thread, so a test can check a handler's effect on the next line. With a RealClock
 * and an Executor, handlers run on pool threads and are awaited through Events. ProcessLog is a
 * single shared instance, so every fixture that opens it closes it in TearDown before the
 * temporary directory goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/clock.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/queue.h"
#include "base/sync.h"
#include "base/timer.h"
#include "test_util.h"

namespace bt {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- errors

TEST(Error, IdentitySurvivesWrappingAndJoining) {
  // lookalike has the same text as base but is a separate record, so Is must not match it.
  const Error base = Error::New("use of closed network connection");
  const Error other = Error::New("other");
  const Error lookalike = Error::New("use of closed network connection");

  // %w makes base the cause of lvl1 and also formats its message into the text.
  const Error lvl1 = Errorf("read udp: %w", base);
  // Wrap takes the finished message and the cause separately, so lvl2's text is built by Sprintf
  // with %v and the cause is set by hand.
  const Error lvl2 = Error::Wrap(Sprintf("receive: %v", lvl1), lvl1);
  // The nil Error() in the list is dropped; the joined error matches every non-nil member through
  // Is.
  const Error joined = Error::Join({other, Error(), lvl2});
  const Error top = Errorf("bind: %w", joined);

  for (const Error& e : {lvl1, lvl2, joined, top}) {
    EXPECT_TRUE(e.Is(base)) << e.message();
    EXPECT_FALSE(e.Is(lookalike)) << "identity is the record, not the text";
  }
  // top reaches other through the join, while lvl2 never had other in its chain.
  EXPECT_TRUE(top.Is(other));
  EXPECT_FALSE(lvl2.Is(other));
  EXPECT_FALSE(base.Is(lvl1)) << "a cause does not match its wrapper";

  EXPECT_EQ(lvl1.message(), "read udp: use of closed network connection");
  // A joined message is its members' messages one per line; Errorf only prefixes the text, so
  // "bind: " stands before the first line only, and the dropped nil adds no line.
  EXPECT_EQ(top.message(), "bind: other\nreceive: read udp: use of closed network connection");
  // cause() returns the error passed for %w itself, which compares equal to base.
  EXPECT_EQ(lvl1.cause(), base);
  // A copy compares equal and matches its source through Is, so identity is shared by copies.
  const Error copy = top;
  EXPECT_EQ(copy, top);
  EXPECT_TRUE(copy.Is(top));
}

TEST(Error, OnlyPercentWWraps) {
  const Error base = Error::New("base");
  // %v formats the error but does not make it the cause.
  EXPECT_FALSE(Errorf("x: %v", base).Is(base));
  // With no %w the cause is a nil Error, which converts to false.
  EXPECT_FALSE(Errorf("x: %s %d", "a", 1).cause());
  // The cause is the argument that belongs to %w, counted past other verbs,
  // escaped percent signs and widths.
  const Error a = Error::New("a"), b = Error::New("b");
  // Arguments are counted per verb: %% takes none, %v takes a, %04x takes 7 and prints "0007", so
  // %w gets b.
  const Error e = Errorf("100%% %v %04x then %w", a, 7, b);
  EXPECT_EQ(e.message(), "100% a 0007 then b");
  EXPECT_EQ(e.cause(), b);
  EXPECT_FALSE(e.Is(a));
}

TEST(Error, NilAndCodes) {
  const Error nil;
  EXPECT_TRUE(nil.ok());
  // A nil Error converts to false, so "if (err)" tests for failure.
  EXPECT_FALSE(static_cast<bool>(nil));
  EXPECT_EQ(nil.message(), "<nil>");
  EXPECT_EQ(Sprintf("%v", nil), "<nil>");
  EXPECT_FALSE(nil.code().has_value());
  // Two nil errors match each other, but a non-nil error and nil never match in either direction.
  EXPECT_TRUE(nil.Is(Error()));
  EXPECT_FALSE(Error::New("x").Is(nil));
  EXPECT_FALSE(nil.Is(Error::New("x")));
  // Joining nothing, or only nil errors, gives a nil error rather than an empty non-nil one.
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());

  const Error coded = Error::WithCode("invalid argument", -22);
  EXPECT_EQ(coded.code(), -22);
  EXPECT_FALSE(Error::New("plain").code().has_value());
  // WrapWithCode gives the wrapper its own code (-5) while the cause keeps its own (-22).
  const Error wrapped = Error::WrapWithCode("set: invalid argument", -5, coded);
  EXPECT_EQ(wrapped.code(), -5);
  EXPECT_EQ(wrapped.cause().code(), -22);
  EXPECT_TRUE(wrapped.Is(coded));
  // A wrapper without a code of its own does not borrow its cause's.
  EXPECT_FALSE(Errorf("x: %w", coded).code().has_value());
}

// ---------------------------------------------------------------- format

struct Named {
  // Any type with a String() method is printed through it by %v and %s.
  std::string String() const { return "named!"; }
};
// An enum class prints its underlying number under %d, here 3.
enum class Color : uint8_t { kRed = 3 };

TEST(Sprintf, Verbs) {
  const std::vector<std::string> list{"a", "b c"};
  const std::vector<std::string> empty;
  struct Case {
    std::string got, want;
  };
  // Notable rules the cases pin down: %x of a negative number prints a sign before the digits, and
  // the sign counts toward width and zero padding ("-0001"); %x of a string prints each byte as
  // two hex digits; %q escapes control and invalid bytes as \xNN but keeps valid multi-byte UTF-8;
  // a verb without an argument prints %!v(MISSING) style text, extra arguments are dropped, and a
  // lone trailing percent gives %!(NOVERB).
  const Case cases[] = {
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%v|%w", Error(), Error()), "<nil>|<nil>"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v %v %v", 42, -7, uint64_t{18446744073709551615u}), "42 -7 18446744073709551615"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v %s", Named{}, Named{}), "named! named!"},
      {Sprintf("%d", Color::kRed), "3"},
      {Sprintf("%d %d", int8_t{-128}, uint8_t{200}), "-128 200"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%5d|%05d|%05d|%2d", 42, 42, -42, 12345), "   42|00042|-0042|12345"},
      {Sprintf("%s|%s|%s", "c", std::string("s"), std::string_view("v")), "c|s|v"},
      {Sprintf("%4s|", "ab"), "  ab|"},
      {Sprintf("%x %X %02x %04x", 255, 255, 5, 0xab), "ff FF 05 00ab"},
      {Sprintf("%x|%5x|%05x", -255, -1, -1), "-ff|   -1|-0001"},
      {Sprintf("%x", uint64_t{0xdeadbeefcafe}), "deadbeefcafe"},
      {Sprintf("%x %X", "AZ", std::string("\x01\xff", 2)), "415a 01FF"},
      {Sprintf("%q", "plain"), "\"plain\""},
      {Sprintf("%q", "a\"b\\c\nd\te\r"), "\"a\\\"b\\\\c\\nd\\te\\r\""},
      {Sprintf("%q", std::string("\x01\x7f\x00", 3)), "\"\\x01\\x7f\\x00\""},
      {Sprintf("%q", "caf\xc3\xa9 \xff\xc3"), "\"caf\xc3\xa9 \\xff\\xc3\""},
      {Sprintf("%q", Error::New("bad \"key\"")), "\"bad \\\"key\\\"\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%d", 1, 2), "1"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
      {Sprintf("no verbs"), "no verbs"},
  };
  // The index in the failure message points at the case in the table.
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// ---------------------------------------------------------------- log

TEST(ProcessLog, FormatLine) {
  // Every field is zero-padded to fixed width and the line ends in exactly one newline.
  EXPECT_EQ(ProcessLog::FormatLine(2024, 3, 5, 7, 8, 9, "hello"), "2024/03/05 07:08:09 hello\n");
  // A message that already ends in a newline does not get a second one.
  EXPECT_EQ(ProcessLog::FormatLine(1999, 12, 31, 23, 59, 59, "ends\n"),
            "1999/12/31 23:59:59 ends\n");
  // An empty message still keeps the space after the time.
  EXPECT_EQ(ProcessLog::FormatLine(2024, 1, 1, 0, 0, 0, ""), "2024/01/01 00:00:00 \n");
}

class ProcessLogFile : public ::testing::Test {
 protected:
  // The log is process-wide; closing it here stops a later test writing into this fixture's
  // removed directory.
  void TearDown() override { ProcessLog::Get().Close(); }
  testutil::TempDir dir_;
};

const std::regex& LinePattern() {
  // Group 1 captures the message after the date and time prefix, so tests compare only their own
  // text.
  static const std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  return re;
}

// getline drops each newline, so a trailing newline adds no empty last element.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(ProcessLogFile, AppendsAndNeverTruncates) {
  const std::string path = dir_.File("debug.log");
  // Content from an earlier run, to prove that opening appends rather than truncates.
  ASSERT_TRUE(testutil::WriteWholeFile(path, "earlier run\n"));

  auto& log = ProcessLog::Get();
  ASSERT_TRUE(log.OpenPath(path));
  EXPECT_TRUE(log.IsOpenOnFile());
  log.Print("first");
  log.Printf("second %d %q", 2, "x");
  // Opening again (a new run) keeps what is there.
  ASSERT_TRUE(log.OpenPath(path));
  // The Logger view of ProcessLog writes its verbose output to the same file with the same prefix.
  log.AsLogger().Verbosef("third %v", Error::New("e"));
  log.Close();
  EXPECT_FALSE(log.IsOpenOnFile());

  const auto lines = SplitLines(testutil::ReadWholeFile(path));
  // One line from before plus the three printed ones.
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
TEST_F(ProcessLogFile, CreatesFileWithMode0644) {
  // The umask is fixed at 022 so the expected mode does not depend on the process's own umask, and
  // it is restored before any ASSERT can leave the test early.
  const mode_t old = umask(022);
  const std::string path = dir_.File("new.log");
  const bool opened = ProcessLog::Get().OpenPath(path);
  umask(old);
  ASSERT_TRUE(opened);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The 07777 mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}
#endif

TEST_F(ProcessLogFile, UnopenablePathKeepsCurrentTarget) {
  auto& log = ProcessLog::Get();
  // A path whose directory does not exist fails, and the log stays without a file.
  EXPECT_FALSE(log.OpenPath(dir_.File("missing-folder/debug.log")));
  EXPECT_FALSE(log.IsOpenOnFile());
  const std::string path = dir_.File("debug.log");
  ASSERT_TRUE(log.OpenPath(path));
  // A failed OpenPath while a file is open keeps writing to that file.
  EXPECT_FALSE(log.OpenPath(dir_.File("missing-folder/debug.log")));
  log.Print("still here");
  log.Close();
  EXPECT_NE(testutil::ReadWholeFile(path).find("still here\n"), std::string::npos);
}

TEST_F(ProcessLogFile, ConcurrentPrintsWriteWholeLines) {
  const std::string path = dir_.File("debug.log");
  auto& log = ProcessLog::Get();
  ASSERT_TRUE(log.OpenPath(path));
  constexpr int kThreads = 6, kLines = 200;
  // Long lines make any interleaving of two writes show up as a line that fails the pattern.
  const std::string filler(300, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each line carries its thread and index, so duplicates and losses can be told apart.
      for (int i = 0; i < kLines; i++) log.Printf("t%d-%d %s end", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  log.Close();

  const auto lines = SplitLines(testutil::ReadWholeFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The whole filler and the trailing "end" must be on one line, so a torn or merged line does not
  // match.
  const std::regex body("t(\\d+)-(\\d+) z{300} end");
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(l, m, LinePattern())) << l;
    const std::string msg = m[1].str();
    ASSERT_TRUE(std::regex_match(msg, b, body)) << l;
    seen.emplace(std::stoi(b[1].str()), std::stoi(b[2].str()));
  }
  // 1200 distinct (thread, index) pairs means no line was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// ---------------------------------------------------------------- clock and timers

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(UnixTime(1'700'000'000LL * kSecond));
  const MonoTime t0 = clock.Now();
  // Monotonic time starts at a non-zero value, so a zero MonoTime can mean unset.
  EXPECT_NE(t0, MonoTime{});
  EXPECT_EQ(clock.UnixNow(), UnixTime(1'700'000'000LL * kSecond));
  clock.Advance(1500 * kMillisecond);
  EXPECT_EQ(clock.Now() - t0, 1500 * kMillisecond);
  // 1'700'000'000 s plus 1500 ms is 1'700'000'001'500 ms: the wall clock moves with Advance.
  EXPECT_EQ(clock.UnixNow(), UnixTime(1'700'000'001'500LL * kMillisecond));
  // Setting the wall clock back leaves monotonic time alone.
  clock.SetUnix(UnixTime(5 * kSecond));
  EXPECT_EQ(clock.UnixNow(), UnixTime(5 * kSecond));
  EXPECT_EQ(clock.Now() - t0, 1500 * kMillisecond);
  EXPECT_TRUE(clock.IsManual());
  EXPECT_FALSE(RealClock().IsManual());
}

class ManualTimers : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Declared after clock_, so the service is built after the clock and destroyed before it.
  TimerService svc_{clock_};
};

TEST_F(ManualTimers, FiresAtDeadlineNotBefore) {
  int fired = 0;
  // A new timer is idle until Reset arms it.
  OneShotTimer t(svc_, [&] { fired++; });
  EXPECT_FALSE(t.Pending());
  // Reset returns whether the timer was pending before the call, so false on first arming.
  EXPECT_FALSE(t.Reset(5 * kSecond));
  EXPECT_TRUE(t.Pending());
  // One millisecond short of the deadline nothing fires; reaching it exactly fires within Advance.
  clock_.Advance(4999 * kMillisecond);
  EXPECT_EQ(fired, 0);
  clock_.Advance(1 * kMillisecond);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.Pending());
  clock_.Advance(10 * kSecond);
  EXPECT_EQ(fired, 1) << "one shot only";
}

TEST_F(ManualTimers, SleepReturnsOnceTheClockHasMovedThatFar) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    // Sleep blocks this thread until the manual clock has been advanced by two seconds.
    svc_.Sleep(2 * kSecond);
    woke = true;
  });
  // The sleeper's timer is armed once the service holds an entry.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (svc_.QueuedEntries() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(svc_.QueuedEntries(), 1u);
  clock_.Advance(1999 * kMillisecond);
  EXPECT_FALSE(woke.load());
  clock_.Advance(1 * kMillisecond);
  // The wake happens on the sleeper thread, so join before reading woke.
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST_F(ManualTimers, ResetMovesDeadlineAndStopDisarms) {
  int fired = 0;
  OneShotTimer t(svc_, [&] { fired++; });
  EXPECT_FALSE(t.Reset(5 * kSecond));
  clock_.Advance(3 * kSecond);
  // At 3 s the first deadline of 5 s is still pending, and the new deadline becomes 8 s.
  EXPECT_TRUE(t.Reset(5 * kSecond)) << "was pending";
  // Reaching 5 s no longer fires; the timer fires at 8 s.
  clock_.Advance(2 * kSecond);  // the first deadline passes
  EXPECT_EQ(fired, 0);
  clock_.Advance(3 * kSecond);
  EXPECT_EQ(fired, 1);

  // Stop returns whether it disarmed a pending timer, so false once the timer has fired.
  EXPECT_FALSE(t.Stop()) << "already fired";
  EXPECT_FALSE(t.Reset(1 * kSecond));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  // StopSync on an idle timer returns false without waiting.
  EXPECT_FALSE(t.StopSync());
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(fired, 1);

  // Zero and negative delays fire right away.
  t.Reset(Duration{});
  EXPECT_EQ(fired, 2);
  t.Reset(-kSecond);
  EXPECT_EQ(fired, 3);
}

// The packet paths push timers out on every packet: that must not leave a
// heap entry per push behind, and the pushed-out deadline must still hold.
TEST_F(ManualTimers, PushingOutKeepsOneEntryAndTheLatestDeadline) {
  int fired = 0;
  OneShotTimer t(svc_, [&] { fired++; });
  // 100000 re-arms with a stop on every seventh and 1 ms of time every thousand: about 100 ms
  // passes in all.
  for (int i = 0; i < 100000; i++) {
    t.Reset(10 * kSecond);
    if (i % 1000 == 999) clock_.Advance(1 * kMillisecond);
    if (i % 7 == 0) t.Stop();
  }
  // Armed at about 100 ms, the deadline is about 10.1 s; it fires exactly 10 s after this last
  // Reset.
  t.Reset(10 * kSecond);
  // Re-arming must reuse the queued entry rather than add one per Reset.
  EXPECT_LE(svc_.QueuedEntries(), 2u);
  clock_.Advance(9999 * kMillisecond);
  EXPECT_EQ(fired, 0);
  clock_.Advance(1 * kMillisecond);
  EXPECT_EQ(fired, 1);
  // An earlier deadline still wins over a queued later one.
  t.Reset(10 * kSecond);
  // Moving the deadline earlier leaves the 10 s entry queued; the timer fires at 1 s and that
  // stale entry does not fire it again.
  t.Reset(1 * kSecond);
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(fired, 2);
  clock_.Advance(20 * kSecond);
  EXPECT_EQ(fired, 2);
}

TEST_F(ManualTimers, HandlerCanRearmItself) {
  int fired = 0;
  OneShotTimer* self = nullptr;
  OneShotTimer t(svc_, [&] {
    // Inside its handler the timer is no longer pending, so Reset returns false; re-arming twice
    // gives three fires in all.
    if (++fired < 3) EXPECT_FALSE(self->Reset(1 * kSecond));
  });
  self = &t;
  t.Reset(1 * kSecond);
  for (int i = 1; i <= 3; i++) {
    clock_.Advance(1 * kSecond);
    EXPECT_EQ(fired, i);
  }
  EXPECT_FALSE(t.Pending());
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(fired, 3);
}

TEST_F(ManualTimers, HandlerMayStopOrDestroyItsOwnTimer) {
  int stopped = 0;
  OneShotTimer* self = nullptr;
  OneShotTimer t(svc_, [&] {
    // StopSync from the handler itself returns false instead of waiting on its own run.
    EXPECT_FALSE(self->StopSync());  // must not wait for itself
    stopped++;
  });
  self = &t;
  t.Reset(1 * kSecond);
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(stopped, 1);

  int destroyed = 0;
  std::unique_ptr<OneShotTimer> owned;
  owned = std::make_unique<OneShotTimer>(svc_, [&] {
    // The handler destroys its own timer; the service must not touch it after the handler returns.
    owned.reset();
    destroyed++;
  });
  owned->Reset(1 * kSecond);
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(owned, nullptr);
}

TEST_F(ManualTimers, ManyTimersFireInDeadlineOrder) {
  std::vector<int> order;
  std::vector<std::unique_ptr<OneShotTimer>> timers;
  // At 150 ms the 50 ms timer fires first, then the two 100 ms ones in the order they were armed.
  const int delays_ms[] = {300, 100, 200, 100, 50};
  for (int i = 0; i < 5; i++) {
    timers.push_back(std::make_unique<OneShotTimer>(svc_, [&order, i] { order.push_back(i); }));
    timers.back()->Reset(delays_ms[i] * kMillisecond);
  }
  clock_.Advance(150 * kMillisecond);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 3}));
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 3, 2, 0}));
}

TEST_F(ManualTimers, Ticker) {
  int ticks = 0;
  // A Ticker does nothing until Start.
  Ticker ticker(svc_, 1 * kSecond, [&] { ticks++; });
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(ticks, 0) << "not started";
  ticker.Start();
  ticker.Start();  // a second Start does not add a second chain
  EXPECT_TRUE(ticker.Running());
  for (int i = 1; i <= 3; i++) {
    // The first tick comes one full period after Start, not at Start.
    clock_.Advance(999 * kMillisecond);
    EXPECT_EQ(ticks, i - 1);
    clock_.Advance(1 * kMillisecond);
    EXPECT_EQ(ticks, i);
  }
  ticker.Stop();
  EXPECT_FALSE(ticker.Running());
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(ticks, 3);
  // After a restart the next tick is one period later.
  ticker.Start();
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(ticks, 4);
}

TEST_F(ManualTimers, TickerStoppedFromItsOwnCallback) {
  int ticks = 0;
  Ticker* self = nullptr;
  Ticker ticker(svc_, 1 * kSecond, [&] {
    // Stopping on the second tick ends the chain; the remaining three seconds bring no tick.
    if (++ticks == 2) self->Stop();
  });
  self = &ticker;
  ticker.Start();
  for (int i = 0; i < 5; i++) clock_.Advance(1 * kSecond);
  EXPECT_EQ(ticks, 2);
  EXPECT_FALSE(ticker.Running());
}

TEST(RealTimers, FiresAndStopSyncWaitsForRunningHandler) {
  Executor ex(2);
  // With a real clock the service runs handlers on the two executor threads.
  TimerService svc(RealClock(), &ex);

  Event quick;
  OneShotTimer q(svc, [&] { quick.Fire(); });
  q.Reset(1 * kMillisecond);
  ASSERT_TRUE(quick.WaitFor(10s));

  Event started, release;
  std::atomic<bool> finished{false};
  OneShotTimer t(svc, [&] {
    started.Fire();
    release.Wait();
    finished = true;
  });
  // A zero delay runs the handler on the executor as soon as possible.
  t.Reset(Duration{});
  ASSERT_TRUE(started.WaitFor(10s));
  // Releases the handler after 30 ms, so StopSync has to block at least that long.
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release.Fire();
  });
  EXPECT_FALSE(t.StopSync()) << "the timer fired, so it was no longer pending";
  EXPECT_TRUE(finished) << "StopSync returned while the handler was still running";
  releaser.join();

  // A handler on an executor thread may destroy its own timer.
  Event gone;
  std::unique_ptr<OneShotTimer> owned;
  // The timer is destroyed from an executor thread while its handler runs.
  owned = std::make_unique<OneShotTimer>(svc, [&] {
    owned.reset();
    gone.Fire();
  });
  owned->Reset(1 * kMillisecond);
  EXPECT_TRUE(gone.WaitFor(10s));
}

// ---------------------------------------------------------------- executor

TEST(Executor, RunsQueuedWorkBeforeDestruction) {
  std::atomic<int> ran{0};
  {
    Executor ex(1);
    ex.Post([&] {
      // The first task sleeps so the other 99 are still queued when the executor is destroyed; the
      // destructor runs them all.
      std::this_thread::sleep_for(10ms);
      ran++;
    });
    for (int i = 0; i < 99; i++) ex.Post([&] { ran++; });
  }
  EXPECT_EQ(ran, 100);
}

TEST(SerialTask, ScheduleWhileRunningCausesExactlyOneMoreRun) {
  Executor ex(2);
  Event entered, release;
  std::atomic<int> runs{0};
  SerialTask task(ex, [&] {
    // Only the first run blocks, so later runs can be counted without waiting.
    if (runs.fetch_add(1) == 0) {
      entered.Fire();
      release.Wait();
    }
  });
  task.Schedule();
  ASSERT_TRUE(entered.WaitFor(10s));
  // Three Schedules while the body runs collapse into exactly one more run.
  task.Schedule();
  task.Schedule();
  task.Schedule();
  release.Fire();
  // WaitIdle returns once no run is in progress or pending.
  task.WaitIdle();
  EXPECT_EQ(runs, 2);
  task.Schedule();
  task.WaitIdle();
  EXPECT_EQ(runs, 3);
}

TEST(SerialTask, NeverConcurrentAndSeesEveryProducerSignal) {
  Executor ex(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int64_t> produced{0};
  int64_t consumed = 0;  // only the body touches it
  SerialTask task(ex, [&] {
    // inside above zero on entry means two runs overlapped.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // The last run must start after the last Schedule, so it reads the final count.
    consumed = produced.load();
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  constexpr int kProducers = 4, kSignals = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&] {
      for (int i = 0; i < kSignals; i++) {
        produced.fetch_add(1);
        task.Schedule();
      }
    });
  }
  for (auto& th : producers) th.join();
  task.WaitIdle();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(consumed, int64_t{kProducers} * kSignals) << "a signal was lost";
}

// The inline run saves the executor hand-off only when the task is idle, and
// never turns the caller into the task's executor: a signal that arrives
// during its run goes to the pool.
TEST(SerialTask, RunInlineRunsOnTheCallerOnlyWhenIdle) {
  Executor ex(2);
  const std::thread::id me = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::thread::id> ranOn;
  std::function<void()> during;  // runs inside the next body run, then cleared
  Event entered, release;
  bool blockNext = false;
  SerialTask task(ex, [&] {
    std::function<void()> f;
    bool block;
    {
      std::lock_guard<std::mutex> g(mu);
      ranOn.push_back(std::this_thread::get_id());
      // Takes and clears the hook and the block flag under the lock, so each applies to one run
      // only.
      f = std::exchange(during, nullptr);
      block = std::exchange(blockNext, false);
    }
    if (f) f();
    if (block) {
      entered.Fire();
      release.Wait();
    }
  });
  auto runs = [&] {
    std::lock_guard<std::mutex> g(mu);
    return ranOn;
  };

  // Idle: the body runs on this thread, once, before the call returns.
  EXPECT_TRUE(task.RunInlineOrSchedule());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0], me);

  // A Schedule during the inline run: one more run, on the executor.
  during = [&] { task.Schedule(); };
  EXPECT_TRUE(task.RunInlineOrSchedule());
  task.WaitIdle();
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_EQ(runs()[1], me);
  EXPECT_NE(runs()[2], me);

  // Running on the executor: the call only asks for one more run there.
  {
    std::lock_guard<std::mutex> g(mu);
    blockNext = true;
  }
  // This run happens on the executor and blocks until release.
  task.Schedule();
  ASSERT_TRUE(entered.WaitFor(10s));
  // While the task runs elsewhere the call returns false and only asks for one more run; the two
  // calls give one run.
  EXPECT_FALSE(task.RunInlineOrSchedule());
  EXPECT_FALSE(task.RunInlineOrSchedule());
  release.Fire();
  task.WaitIdle();
  // Three runs before, the blocking one, and the single extra run: five in all.
  ASSERT_EQ(runs().size(), 5u);
  EXPECT_NE(runs()[4], me);
}

TEST(SerialTask, InlineAndScheduledRunsNeverOverlapNorLoseASignal) {
  Executor ex(2);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int64_t> produced{0};
  int64_t consumed = 0;  // only the body touches it
  SerialTask task(ex, [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    consumed = produced.load();
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  constexpr int kProducers = 4, kSignals = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kSignals; i++) {
        produced.fetch_add(1);
        // Producers alternate between the inline path and Schedule, so both paths race each other.
        if ((p + i) % 2) task.RunInlineOrSchedule();
        else task.Schedule();
      }
    });
  }
  for (auto& th : producers) th.join();
  task.WaitIdle();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(consumed, int64_t{kProducers} * kSignals) << "a signal was lost";
}

// ---------------------------------------------------------------- queues

TEST(BoundedQueue, FifoAcrossWrapAround) {
  // Capacity 3: each round fills it and takes two, so the read and write positions move around the
  // ring.
  BoundedQueue<int> q(3);
  int next_in = 0, next_out = 0, v = 0;
  for (int round = 0; round < 10; round++) {
    while (q.TryPut(next_in)) next_in++;
    EXPECT_EQ(q.Len(), 3u);
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(q.TryTake(v));
      EXPECT_EQ(v, next_out++);
    }
  }
  while (q.TryTake(v)) EXPECT_EQ(v, next_out++);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(BoundedQueue, PutWaitsForRoomTryPutFails) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Put(1));
  ASSERT_TRUE(q.Put(2));
  EXPECT_FALSE(q.TryPut(3));
  Event put_done;
  std::thread producer([&] {
    EXPECT_TRUE(q.Put(3));
    put_done.Fire();
  });
  // Put must still be blocked after 30 ms, while the queue is full.
  EXPECT_FALSE(put_done.WaitFor(30ms)) << "Put returned while the queue was full";
  int v = 0;
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, 1);
  // Taking one item makes room, so the blocked Put finishes.
  EXPECT_TRUE(put_done.WaitFor(10s));
  producer.join();
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, 3);
}

TEST(BoundedQueue, CloseLetsTakersDrainThenEnds) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.Put("a"));
  ASSERT_TRUE(q.Put("b"));
  q.Close();
  EXPECT_TRUE(q.Closed());
  // Put and TryPut fail once the queue is closed, even with room left.
  EXPECT_FALSE(q.Put("c"));
  EXPECT_FALSE(q.TryPut("c"));
  std::string v;
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, "a");
  ASSERT_TRUE(q.Take(v));
  EXPECT_EQ(v, "b");
  // After Close, Take returns false only once the queue is empty.
  EXPECT_FALSE(q.Take(v));
  EXPECT_FALSE(q.TryTake(v));
}

TEST(BoundedQueue, CloseWakesBlockedPutAndTake) {
  BoundedQueue<int> full(1), empty(1);
  ASSERT_TRUE(full.Put(1));
  std::atomic<int> put_result{-1}, take_result{-1};
  std::thread producer([&] { put_result = full.Put(2) ? 1 : 0; });
  std::thread consumer([&] {
    int v;
    take_result = empty.Take(v) ? 1 : 0;
  });
  // Gives both threads time to block on the full and the empty queue before Close.
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
  EXPECT_EQ(put_result, 0) << "a Put blocked on a full queue fails on Close";
  EXPECT_EQ(take_result, 0);
  int v = 0;
  ASSERT_TRUE(full.Take(v)) << "what was queued before Close is still delivered";
  EXPECT_EQ(v, 1);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(16);
  constexpr int kProducers = 4, kItems = 5000;
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  // Three consumers take until Take returns false, after Close has let them drain.
  for (int c = 0; c < 3; c++) {
    threads.emplace_back([&] {
      int v;
      while (q.Take(v)) {
        sum += v;
        count++;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&] {
      // An ASSERT inside the thread only ends that thread's lambda.
      for (int i = 1; i <= kItems; i++) ASSERT_TRUE(q.Put(i));
    });
  }
  for (auto& th : producers) th.join();
  q.Close();
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, kProducers * kItems);
  // Each producer puts 1 through 5000: 4 × 5000 × 5001 / 2.
  EXPECT_EQ(sum, int64_t{kProducers} * kItems * (kItems + 1) / 2);
}

// ---------------------------------------------------------------- sync

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  // Add comes before the threads start, so Wait cannot see a zero count too early.
  wg.Add(3);
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : ts) t.join();
}

// ---------------------------------------------------------------- test helpers

TEST(TestUtil, TempDirIsFreshAndRemoved) {
  std::filesystem::path kept;
  {
    testutil::TempDir a, b;
    ASSERT_FALSE(a.path().empty());
    // Each TempDir gets its own fresh, empty directory.
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    ASSERT_TRUE(testutil::WriteWholeFile(a.File("f.txt"), "x"));
    EXPECT_EQ(testutil::ReadWholeFile(a.File("f.txt")), "x");
    kept = a.path();
  }
  // Destroying the TempDir removes the directory along with the file written into it.
  EXPECT_FALSE(std::filesystem::exists(kept));
#ifndef _WIN32
  // Off Windows, the helper reports that the test is not running under an emulation layer.
  EXPECT_FALSE(testutil::RunningUnderWine());
#endif
}

}  // namespace
}  // namespace bt
