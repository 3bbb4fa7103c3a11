// Bounds on the log: lines that outside input causes are limited per kind
// and per second with a summary of what was left out, and the process log
// rotates once it is full.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/limited_log.h"
#include "base/logger.h"
#include "base/timer.h"
#include "fixtures/log_capture.h"
#include "test_util.h"

namespace bt {
namespace {

using testing::LogCapture;

struct LimitedLogFixture {
  ManualClock clock;
  TimerService timers{clock};
  LogCapture capture;
  Logger logger = capture.logger();
  LimitedLog log{&logger};
  LimitedLogFixture() { log.Start(timers); }
  ~LimitedLogFixture() { log.Stop(); }
};

TEST(LimitedLogTest, FirstLinesOfEachKindPerWindowThenOneSummary) {
  LimitedLogFixture f;
  for (int i = 0; i < 1000; i++) f.log.Verbosef(0, "Received message with unknown type");
  for (int i = 0; i < 3; i++) f.log.Verbosef(1, "Received invalid initiation message from %s", "10.0.0.1:5");
  EXPECT_EQ(f.capture.Count("Received message with unknown type"), LimitedLog::kLinesPerWindow);
  // Another kind has a budget of its own; below it nothing is held back.
  EXPECT_EQ(f.capture.Count("Received invalid initiation message from 10.0.0.1:5"), 3);
  EXPECT_TRUE(f.capture.Matching("Suppressed").empty());

  // The window's end tells what was left out, once, without waiting for the
  // next line of that kind.
  f.clock.Advance(LimitedLog::kWindow);
  EXPECT_EQ(f.capture.Texts().back(), "Suppressed 995 similar lines: Received message with unknown type");
  EXPECT_EQ(f.capture.Matching("Suppressed").size(), 1u);

  // A new window starts afresh.
  for (int i = 0; i < 7; i++) f.log.Verbosef(0, "Received message with unknown type");
  EXPECT_EQ(f.capture.Count("Received message with unknown type"), 2 * LimitedLog::kLinesPerWindow);
  f.clock.Advance(LimitedLog::kWindow / 2);
  EXPECT_EQ(f.capture.Matching("Suppressed").size(), 1u);
  f.clock.Advance(LimitedLog::kWindow / 2);
  EXPECT_TRUE(f.capture.Has("Suppressed 2 similar lines: Received message with unknown type"));

  // Stop tells what is still owed.
  for (int i = 0; i < 6; i++) f.log.Verbosef(1, "Received invalid initiation message from %s", "10.0.0.1:5");
  f.log.Stop();
  EXPECT_TRUE(f.capture.Has("Suppressed 1 similar lines: Received invalid initiation message from %s"));
  const size_t lines = f.capture.Texts().size();
  f.clock.Advance(LimitedLog::kWindow);
  EXPECT_EQ(f.capture.Texts().size(), lines);
}

class ProcessLogRotationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ProcessLog::Get().Close();
    ProcessLog::Get().SetRotateSize(0);  // back to the default
  }
  testutil::TempDir dir_;
};

TEST_F(ProcessLogRotationTest, FullLogMovesToDotOneAndANewOneStarts) {
  const std::string path = dir_.File("debug.log");
  const std::string old = path + ".1";
  ASSERT_TRUE(testutil::WriteWholeFile(old, "from long ago\n"));
  constexpr int64_t kLimit = 4096;
  auto& log = ProcessLog::Get();
  log.SetRotateSize(kLimit);
  ASSERT_TRUE(log.OpenPath(path));
  // 20 000 lines of about 60 bytes: 1.2 MB without a bound.
  for (int i = 0; i < 20000; i++) log.Printf("line %06d of a log that outside input keeps filling", i);
  log.Close();

  const auto size = [](const std::string& p) { return static_cast<int64_t>(std::filesystem::file_size(p)); };
  EXPECT_LE(size(path), kLimit);
  EXPECT_LE(size(old), kLimit);
  EXPECT_GT(size(old), kLimit / 2);
  const std::string now = testutil::ReadWholeFile(path), before = testutil::ReadWholeFile(old);
  // The newest lines are in the file, the ones just before them in ".1";
  // nothing older is kept.
  EXPECT_NE(now.find("line 019999 "), std::string::npos);
  EXPECT_EQ(before.find("from long ago"), std::string::npos);
  const size_t firstNow = now.find("line ");
  ASSERT_NE(firstNow, std::string::npos);
  const int firstIndex = std::stoi(now.substr(firstNow + 5, 6));
  EXPECT_NE(before.find(Sprintf("line %06d ", firstIndex - 1)), std::string::npos);
  // Every line is whole.
  for (const std::string* text : {&now, &before}) {
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    EXPECT_EQ(text->find("line ", 0), 20u) << *text;
  }

  // A later run appends to what is there and goes on bounded.
  ASSERT_TRUE(log.OpenPath(path));
  log.Print("next run");
  log.Close();
  EXPECT_NE(testutil::ReadWholeFile(path).find("next run"), std::string::npos);
  EXPECT_LE(size(path), kLimit);
}

}  // namespace
}  // namespace bt
