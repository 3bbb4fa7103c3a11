#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "device/constants.h"
#include "device/indextable.h"
#include "device/keypair.h"
#include "device/noise_protocol.h"

namespace bt::device {
namespace {

// Peers are only compared by address here: non-owning handles to fake ones.
std::shared_ptr<Peer> FakePeer(int n) {
  return std::shared_ptr<Peer>(std::shared_ptr<void>(), reinterpret_cast<Peer*>(static_cast<uintptr_t>(0x1000 * n)));
}

TEST(IndexTableTest, AllocatesDistinctIndices) {
  IndexTable table;
  Handshake hs;
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; i++) {
    uint32_t idx = 0;
    ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(1), &hs, &idx).ok());
    EXPECT_TRUE(seen.insert(idx).second) << idx;
  }
  EXPECT_EQ(table.Size(), 2000u);
  table.Init();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Lookup(*seen.begin()).peer, nullptr);
}

TEST(IndexTableTest, DrawsAgainWhileTheCandidateIsTakenOrZero) {
  IndexTable table;
  std::vector<uint32_t> draws = {0, 0, 5, 0, 5, 7, 5, 0, 7, 9};
  size_t next = 0;
  table.SetIndexSourceForTest([&] { return draws.at(next++); });
  Handshake h1, h2, h3;
  uint32_t i1, i2, i3;
  ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(1), &h1, &i1).ok());
  ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(2), &h2, &i2).ok());
  ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(3), &h3, &i3).ok());
  EXPECT_EQ(i1, 5u);
  EXPECT_EQ(i2, 7u);
  EXPECT_EQ(i3, 9u);
  EXPECT_EQ(next, draws.size());
  EXPECT_EQ(table.Lookup(5).handshake, &h1);
  EXPECT_EQ(table.Lookup(7).peer, FakePeer(2));
  EXPECT_EQ(table.Lookup(0).peer, nullptr);
  EXPECT_EQ(table.Size(), 3u);
}

// 0 is what a handshake that is not under way holds as its index, and
// clearing such a handshake deletes it: that must never take away another
// handshake's or keypair's entry.
TEST(IndexTableTest, ClearingAHandshakeWithoutIndexRemovesNothing) {
  IndexTable table;
  std::vector<uint32_t> draws = {0, 0, 3, 0, 4};
  size_t next = 0;
  table.SetIndexSourceForTest([&] { return draws.at(next++); });
  Handshake busy, other;
  uint32_t i1, i2;
  ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(1), &busy, &i1).ok());
  ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(2), &other, &i2).ok());
  uint8_t key[32] = {};
  table.SwapIndexForKeypair(i2, Keypair::New(key, key, true, MonoTime{}, i2, 5));

  Handshake idle;  // never started: localIndex 0
  ASSERT_EQ(idle.localIndex, 0u);
  table.Delete(idle.localIndex);
  table.SwapIndexForKeypair(0, Keypair::New(key, key, true, MonoTime{}, 0, 6));
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_EQ(table.Lookup(i1).handshake, &busy);
  ASSERT_NE(table.Lookup(i2).keypair, nullptr);
  EXPECT_EQ(table.Lookup(i2).keypair->remoteIndex, 5u);
  EXPECT_EQ(table.Lookup(0).peer, nullptr);
}

TEST(IndexTableTest, SwapDeleteLookup) {
  IndexTable table;
  Handshake hs;
  uint32_t idx;
  ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(1), &hs, &idx).ok());
  IndexTableEntry e = table.Lookup(idx);
  EXPECT_EQ(e.peer, FakePeer(1));
  EXPECT_EQ(e.handshake, &hs);
  EXPECT_EQ(e.keypair, nullptr);

  uint8_t key[32] = {};
  auto kp = Keypair::New(key, key, true, MonoTime{}, idx, 5);
  table.SwapIndexForKeypair(idx, kp);
  e = table.Lookup(idx);
  EXPECT_EQ(e.peer, FakePeer(1));
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, kp);

  // Unknown indices: no-ops and empty lookups.
  table.SwapIndexForKeypair(idx + 1, kp);
  table.Delete(idx + 1);
  e = table.Lookup(idx + 1);
  EXPECT_EQ(e.peer, nullptr);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, nullptr);
  EXPECT_EQ(table.Size(), 1u);

  table.DeleteKeypair(nullptr);
  table.DeleteKeypair(kp.get());
  EXPECT_EQ(table.Lookup(idx).keypair, nullptr);
  EXPECT_EQ(table.Size(), 0u);
}

// Keypairs in the slots, each with a live index-table entry as after a
// handshake.
class KeypairSlotsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Keypair> Made(bool initiator) {
    uint32_t idx;
    EXPECT_TRUE(table.NewIndexForHandshake(FakePeer(1), &hs, &idx).ok());
    uint8_t k[32];
    crypto::RandomBytes(k, sizeof(k));
    auto kp = Keypair::New(k, k, initiator, MonoTime{}, idx, idx ^ 0xffff);
    table.SwapIndexForKeypair(idx, kp);
    return kp;
  }
  bool Indexed(const std::shared_ptr<Keypair>& kp) { return table.Lookup(kp->localIndex).keypair == kp; }
  void Install(const std::shared_ptr<Keypair>& kp) {
    std::unique_lock lock(slots.mutex);
    slots.InstallLocked(kp, table);
  }

  IndexTable table;
  Handshake hs;
  Keypairs slots;
};

TEST_F(KeypairSlotsTest, InitiatorKeypairBecomesCurrent) {
  auto p = Made(true), c = Made(true), n = Made(true);
  slots.previous = p;
  slots.current = c;
  Install(n);
  EXPECT_EQ(slots.previous, c);
  EXPECT_EQ(slots.current, n);
  EXPECT_EQ(slots.next.Load(), nullptr);
  EXPECT_FALSE(Indexed(p));
  EXPECT_TRUE(Indexed(c));
  EXPECT_TRUE(Indexed(n));
  EXPECT_EQ(slots.Current(), n);
}

TEST_F(KeypairSlotsTest, InitiatorKeypairReplacesAnUnconfirmedNext) {
  auto p = Made(true), c = Made(true), n = Made(false), k = Made(true);
  slots.previous = p;
  slots.current = c;
  {
    std::unique_lock lock(slots.mutex);
    slots.next.Store(n);
  }
  Install(k);
  EXPECT_EQ(slots.previous, n);
  EXPECT_EQ(slots.current, k);
  EXPECT_FALSE(slots.next.IsSet());
  EXPECT_FALSE(Indexed(p));
  EXPECT_FALSE(Indexed(c));
  EXPECT_TRUE(Indexed(n));
  EXPECT_TRUE(Indexed(k));
}

TEST_F(KeypairSlotsTest, ResponderKeypairWaitsInNextUntilConfirmed) {
  auto p = Made(true), c = Made(true), oldNext = Made(false), n = Made(false);
  slots.previous = p;
  slots.current = c;
  {
    std::unique_lock lock(slots.mutex);
    slots.next.Store(oldNext);
  }
  Install(n);
  EXPECT_EQ(slots.previous, nullptr);
  EXPECT_EQ(slots.current, c);
  EXPECT_EQ(slots.next.Load(), n);
  EXPECT_FALSE(Indexed(p));
  EXPECT_FALSE(Indexed(oldNext));
  EXPECT_TRUE(Indexed(c));  // still receives until n is confirmed

  // Traffic on the current keypair confirms nothing.
  EXPECT_FALSE(slots.Promote(c.get(), table));
  EXPECT_FALSE(slots.Promote(nullptr, table));
  EXPECT_EQ(slots.current, c);
  EXPECT_EQ(slots.next.Load(), n);

  // The first packet under n makes it current.
  EXPECT_TRUE(slots.Promote(n.get(), table));
  EXPECT_EQ(slots.previous, c);
  EXPECT_EQ(slots.current, n);
  EXPECT_FALSE(slots.next.IsSet());
  EXPECT_FALSE(slots.Promote(n.get(), table));

  // The next confirmation drops the old previous and its index.
  auto m = Made(false);
  Install(m);
  EXPECT_EQ(slots.previous, nullptr);
  EXPECT_FALSE(Indexed(c));
  EXPECT_TRUE(slots.Promote(m.get(), table));
  EXPECT_EQ(slots.previous, n);
  EXPECT_EQ(slots.current, m);
}

TEST_F(KeypairSlotsTest, ConcurrentConfirmationsPromoteOnce) {
  for (int round = 0; round < 50; round++) {
    auto n = Made(false);
    Install(n);
    std::atomic<int> ready{0}, promoted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < 4) std::this_thread::yield();
        if (slots.Promote(n.get(), table)) promoted++;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(promoted.load(), 1);
    ASSERT_EQ(slots.current, n);
  }
  // At most two slots filled, and only their indices remain.
  EXPECT_EQ(table.Size(), 2u);
}

TEST_F(KeypairSlotsTest, ExpireAndClear) {
  auto p = Made(true), c = Made(true), n = Made(false);
  slots.previous = p;
  slots.current = c;
  std::unique_lock lock(slots.mutex);
  slots.next.Store(n);

  slots.ExpireLocked();
  EXPECT_EQ(c->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(n->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(p->sendNonce.load(), 0u);
  EXPECT_TRUE(Indexed(c));  // can still receive

  slots.ClearLocked(table);
  EXPECT_EQ(slots.previous, nullptr);
  EXPECT_EQ(slots.current, nullptr);
  EXPECT_FALSE(slots.next.IsSet());
  EXPECT_EQ(table.Size(), 0u);
}

TEST(KeypairCipherTest, CountersAndKeysMustMatch) {
  uint8_t k1[32], k2[32];
  crypto::RandomBytes(k1, 32);
  crypto::RandomBytes(k2, 32);
  auto a = Keypair::New(k1, k2, true, MonoTime{}, 1, 2);
  auto b = Keypair::New(k2, k1, false, MonoTime{}, 2, 1);
  std::array<uint8_t, 48> sealed, opened;
  std::array<uint8_t, 32> plain;
  plain.fill(0x5a);
  a->send.Seal(sealed.data(), 42, plain);
  EXPECT_TRUE(b->receive.Open(opened.data(), 42, sealed));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin()));
  EXPECT_FALSE(b->receive.Open(opened.data(), 43, sealed));
  EXPECT_FALSE(a->receive.Open(opened.data(), 42, sealed));
  EXPECT_FALSE(b->receive.Open(opened.data(), 42, std::span(sealed).first(15)));
  // A fresh filter accepts the first counter once.
  EXPECT_TRUE(b->replayFilter.ValidateCounter(0, RejectAfterMessages));
  EXPECT_FALSE(b->replayFilter.ValidateCounter(0, RejectAfterMessages));
}

}  // namespace
}  // namespace bt::device
