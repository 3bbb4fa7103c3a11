/*
 * Tests Transport opening a FakeNetwork bind and running receive tasks through hooks that a
 * Recorder supplies. The Recorder logs each hook call in order and, from a helper thread, probes
 * whether the transport lock could be taken shared, which shows whether a hook ran while the lock
 * was held exclusively. The cases cover reopening and closing, mark and port handling across
 * opens, and behaviour with no bind.
 */
#include "device/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/sync.h"
#include "fixtures/fake_bind.h"

namespace bt::device {
namespace {

// Whether another thread could take the transport lock shared right now.
bool SharedLockFree(Transport& transport) {
  // The probe runs on a fresh thread, so it also sees a lock held by the calling thread; got is
  // read only after join.
  bool got = false;
  std::thread t([&] {
    got = transport.Mutex().try_lock_shared();
    if (got) transport.Mutex().unlock_shared();
  });
  t.join();
  return got;
}

// What the coordinator's hooks saw, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  // running and ended count receive tasks that have started and returned; after Close the tests
  // expect them to be equal.
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  // Read by wantOpen; false keeps Update from opening the bind.
  std::atomic<bool> open{true};
  // Must be set after the Transport is built and before any hook runs, because the probes
  // dereference it.
  Transport* transport = nullptr;

  void Add(std::string e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }

  Transport::Hooks Hooks() {
    return Transport::Hooks{
        .wantOpen = [this] { return open.load(); },
        .sourcesChanged = [this] { Add(SharedLockFree(*transport) ? "sources (unlocked)" : "sources"); },
        .receiversStarting =
            [this](int n) {
              Add((SharedLockFree(*transport) ? "starting (unlocked) " : "starting ") + std::to_string(n));
            },
        .receive =
            [this](int batchSize, conn::ReceiveFunc recv) {
              running++;
              Add("receive " + recv.QualifiedName() + " batch " + std::to_string(batchSize));
              std::vector<uint8_t> buf(64);
              std::span<uint8_t> bufs[1] = {buf};
              int sizes[1] = {0};
              conn::EndpointPtr eps[1];
              // Loops until recv returns an error, which the tests expect once the bind closes;
              // only then does the task count as ended.
              while (recv(bufs, sizes, eps).ok()) {
              }
              ended++;
            },
    };
  }
};

TEST(TransportTest, ReopenRunsTheHooksUnderTheLockAndCloseEndsEveryReceiveTask) {
  bt::testing::FakeNetwork net;
  auto bind = net.NewBind(4);
  Logger log;
  Recorder rec;
  Transport transport(bind.get(), log, rec.Hooks());
  rec.transport = &transport;

  transport.SetPort(41000);
  ASSERT_FALSE(transport.Update());
  EXPECT_EQ(transport.Port(), 41000);
  EXPECT_EQ(bind->Port(), 41000);
  // Two receivers, one per address family, as the receiveIPv4 and receiveIPv6 names below show.
  EXPECT_EQ(transport.ReceiverCount(), 2u);

  // Reopening closes the old bind first: its two tasks end before the new
  // ones start, and every hook runs with the lock held exclusively.
  ASSERT_FALSE(transport.Update());
  EXPECT_EQ(rec.ended.load(), 2);
  // The second Update opens the bind again, after both tasks from the first open have ended.
  EXPECT_EQ(bind->OpenCalls(), 2);

  ASSERT_FALSE(transport.Close());
  // Four tasks started over the two opens, and Close ends all of them.
  EXPECT_EQ(rec.running.load(), 4);
  EXPECT_EQ(rec.ended.load(), 4);
  EXPECT_EQ(transport.ReceiverCount(), 0u);
  EXPECT_FALSE(bind->IsOpen());

  std::vector<std::string> events = rec.Events();
  // Four events per open: sources, starting 2, then the two receive tasks.
  ASSERT_EQ(events.size(), 8u);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(events[4 * round], "sources");
    EXPECT_EQ(events[4 * round + 1], "starting 2");
    // The two receive tasks start in either order.
    std::vector<std::string> tasks = {events[4 * round + 2], events[4 * round + 3]};
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(tasks[0], "receive bt/testing.FakeBind.receiveIPv4 batch 4");
    EXPECT_EQ(tasks[1], "receive bt/testing.FakeBind.receiveIPv6 batch 4");
  }
}

TEST(TransportTest, MarkAndPortFollowWhetherTheBindIsOpen) {
  bt::testing::FakeNetwork net;
  auto bind = net.NewBind();
  Logger log;
  Recorder rec;
  rec.open = false;
  Transport transport(bind.get(), log, rec.Hooks());
  rec.transport = &transport;

  // Closed: the mark is stored for the next open, the bind not touched.
  ASSERT_FALSE(transport.SetMark(7));
  // The bind is closed, so SetMark only stores the mark.
  EXPECT_TRUE(bind->Marks().empty());
  // wantOpen is false, so Update leaves the bind closed and still returns no error.
  ASSERT_FALSE(transport.Update());
  EXPECT_FALSE(bind->IsOpen());

  rec.open = true;
  ASSERT_FALSE(transport.Update());
  // On opening, the stored mark 7 is applied to the bind once.
  EXPECT_EQ(bind->Marks(), std::vector<uint32_t>{7});
  // The same mark again makes no call on the bind, as the list {7, 9} below confirms.
  ASSERT_FALSE(transport.SetMark(7));  // unchanged: nothing to do
  ASSERT_FALSE(transport.SetMark(9));
  EXPECT_EQ(bind->Marks(), (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(transport.Mark(), 9u);

  // A failed open forgets the port, so the next one takes any free port.
  net.Occupy(41002);
  transport.SetPort(41002);
  // Port 41002 is occupied, so the open fails and Update returns an error; the port drops to 0 and
  // no receivers run.
  EXPECT_TRUE(transport.Update());
  EXPECT_EQ(transport.Port(), 0);
  EXPECT_EQ(transport.ReceiverCount(), 0u);
  ASSERT_FALSE(transport.Update());
  // With the port at 0, the next open takes any free port, so it comes back nonzero.
  EXPECT_NE(transport.Port(), 0);
  ASSERT_FALSE(transport.Close());
}

TEST(TransportTest, WithoutABindNothingOpensAndSendsFail) {
  Logger log;
  Recorder rec;
  // A null bind: Update succeeds with nothing opened, no hook runs, and the batch size falls back
  // to 1.
  Transport transport(nullptr, log, rec.Hooks());
  rec.transport = &transport;
  ASSERT_FALSE(transport.Update());
  EXPECT_EQ(transport.ReceiverCount(), 0u);
  EXPECT_EQ(transport.BatchSize(), 1);
  EXPECT_TRUE(rec.Events().empty());

  Result<conn::EndpointPtr> ep = transport.ParseEndpoint("127.0.0.1:1");
  ASSERT_FALSE(ep.ok());
  // Parsing an endpoint and sending both fail with the same "no transport" message.
  EXPECT_EQ(ep.error().message(), "no transport");
  const uint8_t byte = 0;
  const conn::ConstBytes buf(&byte, 1);
  Transport::SendScope scope(transport);
  // The send goes through a SendScope on the transport, and with no bind the error comes back from
  // Send.
  Error err = scope.Send(std::span<const conn::ConstBytes>(&buf, 1), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no transport");
}

}  // namespace
}  // namespace bt::device
