/*
 * Tests the three keypair slots held by Keypairs (previous, current and next) and how installing,
 * promoting, expiring and clearing keep the index table in step. The fixture gives each keypair a
 * real index, first taken for a handshake and then swapped to the keypair, so a test can see
 * whether a slot change deleted that index. An initiator keypair becomes current at once, while a
 * responder keypair waits in next until Promote is called for it. InstallLocked, ExpireLocked and
 * ClearLocked run with the slots' writer lock held, while Promote is also raced from four threads.
 * The last test pairs the ciphers and replay filter of a matching initiator and responder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/constants.h"
#include "device/indextable.h"
#include "device/keypair.h"
#include "device/noise_protocol.h"
#include "fixtures/fake_peer.h"

namespace bt::device {
namespace {

using bt::testing::FakePeer;

// Keypairs in the slots, each with a live index-table entry as after a
// handshake.
class KeypairSlotsTest : public ::testing::Test {
 protected:
  // Allocates a fresh index for the shared handshake hs, builds a keypair with a random key and
  // that index as its local index, then swaps the table entry to point at the keypair. The
  // returned keypair is therefore indexed.
  std::shared_ptr<Keypair> Made(bool initiator) {
    uint32_t idx;
    EXPECT_TRUE(table.NewIndexForHandshake(FakePeer(1), &hs, &idx).ok());
    uint8_t k[32];
    crypto::RandomBytes(k, sizeof(k));
    auto kp = Keypair::New(k, k, initiator, MonoTime{}, idx, idx ^ 0xffff);
    table.SwapIndexForKeypair(idx, kp);
    return kp;
  }
  // True only while the entry at the keypair's local index still points at this very keypair.
  bool Indexed(const std::shared_ptr<Keypair>& kp) { return table.Lookup(kp->localIndex).keypair == kp; }
  // InstallLocked expects the slots' writer lock to be held, so the lock is taken here for the
  // call.
  void Install(const std::shared_ptr<Keypair>& kp) {
    WriterLock lock(slots.Mu());
    slots.InstallLocked(kp, table);
  }

  IndexTable table;
  Handshake hs;
  Keypairs slots;
};

TEST_F(KeypairSlotsTest, InitiatorKeypairBecomesCurrent) {
  auto p = Made(true), c = Made(true), n = Made(true);
  slots.SetSlotsForTest(p, c, nullptr);
  // The initiator keypair n becomes current and c moves to previous; p is dropped, and so is its
  // index.
  Install(n);
  EXPECT_EQ(slots.Previous(), c);
  EXPECT_EQ(slots.Current(), n);
  EXPECT_EQ(slots.Next(), nullptr);
  EXPECT_FALSE(Indexed(p));
  EXPECT_TRUE(Indexed(c));
  EXPECT_TRUE(Indexed(n));
  EXPECT_EQ(slots.Current(), n);
}

TEST_F(KeypairSlotsTest, InitiatorKeypairReplacesAnUnconfirmedNext) {
  auto p = Made(true), c = Made(true), n = Made(false), k = Made(true);
  slots.SetSlotsForTest(p, c, n);
  // When an unconfirmed responder keypair sits in next, it moves to previous. p and c are both
  // dropped along with their indices.
  Install(k);
  EXPECT_EQ(slots.Previous(), n);
  EXPECT_EQ(slots.Current(), k);
  EXPECT_EQ(slots.Next(), nullptr);
  EXPECT_FALSE(Indexed(p));
  EXPECT_FALSE(Indexed(c));
  EXPECT_TRUE(Indexed(n));
  EXPECT_TRUE(Indexed(k));
}

TEST_F(KeypairSlotsTest, ResponderKeypairWaitsInNextUntilConfirmed) {
  auto p = Made(true), c = Made(true), oldNext = Made(false), n = Made(false);
  slots.SetSlotsForTest(p, c, oldNext);
  // Installing responder n empties previous and replaces the old next. p and oldNext lose their
  // indices, while c stays current.
  Install(n);
  EXPECT_EQ(slots.Previous(), nullptr);
  EXPECT_EQ(slots.Current(), c);
  EXPECT_EQ(slots.Next(), n);
  EXPECT_FALSE(Indexed(p));
  EXPECT_FALSE(Indexed(oldNext));
  EXPECT_TRUE(Indexed(c));  // still receives until n is confirmed

  // Traffic on the current keypair confirms nothing.
  EXPECT_FALSE(slots.Promote(c.get(), table));
  // Promote returns true only for the keypair waiting in next. Passing current or null moves
  // nothing.
  EXPECT_FALSE(slots.Promote(nullptr, table));
  EXPECT_EQ(slots.Current(), c);
  EXPECT_EQ(slots.Next(), n);

  // The first packet under n makes it current.
  EXPECT_TRUE(slots.Promote(n.get(), table));
  EXPECT_EQ(slots.Previous(), c);
  EXPECT_EQ(slots.Current(), n);
  EXPECT_EQ(slots.Next(), nullptr);
  // Once n is current, promoting it again returns false, so only the first packet under n moves
  // the slots.
  EXPECT_FALSE(slots.Promote(n.get(), table));

  // The next confirmation drops the old previous and its index.
  auto m = Made(false);
  // Installing responder m clears previous at once, so c loses its index before m is confirmed.
  Install(m);
  EXPECT_EQ(slots.Previous(), nullptr);
  EXPECT_FALSE(Indexed(c));
  EXPECT_TRUE(slots.Promote(m.get(), table));
  EXPECT_EQ(slots.Previous(), n);
  EXPECT_EQ(slots.Current(), m);
}

TEST_F(KeypairSlotsTest, ConcurrentConfirmationsPromoteOnce) {
  // In each of 50 rounds, a fresh responder keypair is installed and four threads spin until all
  // are ready, then call Promote together. Exactly one of them must get true.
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
    // Each install empties previous and each promotion moves current to previous. After the last
    // round only previous and current hold indices, so the table size is 2.
    ASSERT_EQ(slots.Current(), n);
  }
  // At most two slots filled, and only their indices remain.
  EXPECT_EQ(table.Size(), 2u);
}

TEST_F(KeypairSlotsTest, ExpireAndClear) {
  auto p = Made(true), c = Made(true), n = Made(false);
  slots.SetSlotsForTest(p, c, n);

  {
    WriterLock lock(slots.Mu());
    // Pushes the send nonce of current and next to RejectAfterMessages, while previous stays at 0.
    // The indices stay, so receiving still works.
    slots.ExpireLocked();
  }
  EXPECT_EQ(c->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(n->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(p->sendNonce.load(), 0u);
  EXPECT_TRUE(Indexed(c));  // can still receive

  {
    WriterLock lock(slots.Mu());
    // Empties all three slots and deletes each index they held, leaving the table empty.
    slots.ClearLocked(table);
  }
  EXPECT_EQ(slots.Previous(), nullptr);
  EXPECT_EQ(slots.Current(), nullptr);
  EXPECT_EQ(slots.Next(), nullptr);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(KeypairCipherTest, CountersAndKeysMustMatch) {
  uint8_t k1[32], k2[32];
  crypto::RandomBytes(k1, 32);
  crypto::RandomBytes(k2, 32);
  // a seals with k1 and opens with k2, and b the reverse, so a's send cipher pairs with b's
  // receive cipher.
  auto a = Keypair::New(k1, k2, true, MonoTime{}, 1, 2);
  auto b = Keypair::New(k2, k1, false, MonoTime{}, 2, 1);
  std::array<uint8_t, 48> sealed, opened;
  std::array<uint8_t, 32> plain;
  plain.fill(0x5a);
  a->send.Seal(sealed.data(), 42, plain);
  EXPECT_TRUE(b->receive.Open(opened.data(), 42, sealed));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin()));
  // Opening fails with counter 43 instead of 42. It also fails with a's receive cipher, which is
  // keyed with k2, and with only the first 15 sealed bytes.
  EXPECT_FALSE(b->receive.Open(opened.data(), 43, sealed));
  EXPECT_FALSE(a->receive.Open(opened.data(), 42, sealed));
  EXPECT_FALSE(b->receive.Open(opened.data(), 42, std::span(sealed).first(15)));
  // A fresh filter accepts the first counter once.
  EXPECT_TRUE(b->replayFilter.ValidateCounter(0, RejectAfterMessages));
  EXPECT_FALSE(b->replayFilter.ValidateCounter(0, RejectAfterMessages));
}

}  // namespace
}  // namespace bt::device
