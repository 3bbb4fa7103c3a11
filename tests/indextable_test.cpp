/*
 * Tests the table that maps 32-bit local indices to a peer together with either its handshake or
 * its keypair. NewIndexForHandshake picks an unused nonzero index and records the handshake there.
 * SwapIndexForKeypair replaces that handshake with a keypair under the same index. Delete,
 * DeleteKeypair and Init remove entries. Two tests replace the random index source with a scripted
 * list of draws, so that zero draws and collisions can be forced and the draws counted.
 */
#include "device/indextable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "device/keypair.h"
#include "device/noise_protocol.h"
#include "fixtures/fake_peer.h"

namespace bt::device {
namespace {

using bt::testing::FakePeer;

TEST(IndexTableTest, AllocatesDistinctIndices) {
  IndexTable table;
  Handshake hs;
  std::set<uint32_t> seen;
  // The table must never hand out an index that is still in use, so every one of the 2000 indices
  // has to be new to seen.
  for (int i = 0; i < 2000; i++) {
    uint32_t idx = 0;
    ASSERT_TRUE(table.NewIndexForHandshake(FakePeer(1), &hs, &idx).ok());
    EXPECT_TRUE(seen.insert(idx).second) << idx;
  }
  EXPECT_EQ(table.Size(), 2000u);
  // Init empties the table, so the first index handed out now looks up with a null peer.
  table.Init();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Lookup(*seen.begin()).peer, nullptr);
}

TEST(IndexTableTest, DrawsAgainWhileTheCandidateIsTakenOrZero) {
  IndexTable table;
  // Traced: h1 draws 0 and 0 (both rejected), then 5. h2 draws 0 (rejected), 5 (taken), then 7. h3
  // draws 5 (taken), 0, 7 (taken), then 9. That uses all ten values.
  std::vector<uint32_t> draws = {0, 0, 5, 0, 5, 7, 5, 0, 7, 9};
  size_t next = 0;
  // The lambda reads draws and next by reference, and draws.at throws if the table asks for an
  // eleventh value.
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
  // Zero was drawn four times but never accepted, so index 0 has no entry.
  EXPECT_EQ(table.Lookup(0).peer, nullptr);
  EXPECT_EQ(table.Size(), 3u);
}

// 0 is what a handshake that is not under way holds as its index, and
// clearing such a handshake deletes it: that must never take away another
// handshake's or keypair's entry.
TEST(IndexTableTest, ClearingAHandshakeWithoutIndexRemovesNothing) {
  IndexTable table;
  // busy draws 0, 0, 3 and gets index 3; other draws 0, 4 and gets index 4.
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
  // Neither the delete at index 0 nor the swap into index 0 may touch the two real entries, which
  // the checks below confirm.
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
  // The swap keeps the entry's peer but drops its handshake pointer in favour of the keypair.
  table.SwapIndexForKeypair(idx, kp);
  e = table.Lookup(idx);
  EXPECT_EQ(e.peer, FakePeer(1));
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, kp);

  // Unknown indices: no-ops and empty lookups.
  table.SwapIndexForKeypair(idx + 1, kp);
  // idx + 1 was never allocated, so the swap, delete and lookup on it leave the single real entry
  // alone.
  table.Delete(idx + 1);
  e = table.Lookup(idx + 1);
  EXPECT_EQ(e.peer, nullptr);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, nullptr);
  EXPECT_EQ(table.Size(), 1u);

  // A null keypair changes nothing; kp's own entry is then removed, leaving the table empty.
  table.DeleteKeypair(nullptr);
  table.DeleteKeypair(kp.get());
  EXPECT_EQ(table.Lookup(idx).keypair, nullptr);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace bt::device
