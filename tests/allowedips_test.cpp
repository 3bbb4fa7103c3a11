/*
 * Tests AllowedIPs, a longest-prefix-match table that maps IPv4 and IPv6 prefixes to peers, and
 * also tests prefix text parsing. The fixture tests cover lookups, masked storage, reassignment,
 * removal, glue nodes and per-peer entry lists, and TearDown checks CheckInvariants after each of
 * them. A randomized test runs the same operations on the table and on a naive linear Reference,
 * then compares lookups and per-peer lists. Another test runs lookups on reader threads while the
 * main thread changes routes. Death tests check that address lengths other than 4 or 16 bytes stop
 * the process.
 */
#include "device/allowedips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace bt::device {
namespace {

// The table stores AllowedIPsPeer pointers; `id` lets failure messages name a peer.
struct TestPeer : AllowedIPsPeer {
  explicit TestPeer(int id = 0) : id(id) {}
  int id;
};

// On a parse failure it records a test failure and returns a default prefix, so the test goes on.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> p = ParsePrefix(text);
  EXPECT_TRUE(p.ok()) << text << ": " << p.error().message();
  return p.value_or(IPPrefix{});
}

// The address part of a prefix text, as raw bytes (4 or 16).
std::vector<uint8_t> A(std::string_view text) {
  IPPrefix p = P(std::string(text) + (text.find(':') == std::string_view::npos ? "/32" : "/128"));
  return {p.addr.begin(), p.addr.begin() + p.AddrLen()};
}

// Collects prefixes in visiting order; returning true asks EntriesForPeer to continue.
std::vector<std::string> Entries(const AllowedIPs& t, TestPeer* peer) {
  std::vector<std::string> out;
  t.EntriesForPeer(peer, [&](const IPPrefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

using Strings = std::vector<std::string>;

class AllowedIPsTest : public ::testing::Test {
 protected:
  // An empty string means CheckInvariants found no broken rule.
  void TearDown() override { EXPECT_EQ(t.CheckInvariants(), ""); }
  AllowedIPsPeer* Lookup(std::string_view addr) { return t.Lookup(A(addr)); }
  AllowedIPs t;
  TestPeer a{1}, b{2}, c{3};
};

TEST_F(AllowedIPsTest, LongestPrefixWins) {
  t.Insert(P("10.0.0.0/8"), &a);
  t.Insert(P("10.1.0.0/16"), &b);
  EXPECT_EQ(Lookup("10.1.2.3"), &b);
  EXPECT_EQ(Lookup("10.2.0.1"), &a);
  EXPECT_EQ(Lookup("11.0.0.1"), nullptr);
}

TEST_F(AllowedIPsTest, DefaultRoutesStayInTheirFamily) {
  t.Insert(P("0.0.0.0/0"), &a);
  t.Insert(P("192.168.0.0/16"), &b);
  t.Insert(P("::/0"), &c);
  EXPECT_EQ(Lookup("1.2.3.4"), &a);
  EXPECT_EQ(Lookup("255.255.255.255"), &a);
  EXPECT_EQ(Lookup("192.168.77.1"), &b);
  EXPECT_EQ(Lookup("2001:db8::1"), &c);
  EXPECT_EQ(Lookup("::ffff:1.2.3.4"), &c);
  t.Remove(P("0.0.0.0/0"), &a);
  EXPECT_EQ(Lookup("1.2.3.4"), nullptr);
}

TEST_F(AllowedIPsTest, StoresCanonicalPrefix) {
  t.Insert(P("10.1.2.3/8"), &a);
  t.Insert(P("fd00:1234:5678::ff/33"), &a);
  EXPECT_EQ(Entries(t, &a), (Strings{"10.0.0.0/8", "fd00:1234::/33"}));
  EXPECT_EQ(Lookup("10.200.0.1"), &a);
}

TEST_F(AllowedIPsTest, ReinsertMovesPrefixBetweenPeersAndToTheBack) {
  t.Insert(P("10.0.0.0/8"), &a);
  // The same prefix inserted for another peer changes owner and leaves a's list.
  t.Insert(P("10.0.0.0/8"), &b);
  EXPECT_EQ(Entries(t, &a), Strings{});
  EXPECT_EQ(Entries(t, &b), Strings{"10.0.0.0/8"});
  EXPECT_EQ(Lookup("10.0.0.1"), &b);

  t.Insert(P("192.168.0.0/24"), &c);
  t.Insert(P("2001:db8::/32"), &c);
  // Reinserting for the same owner moves the entry to the back of that peer's list.
  t.Insert(P("192.168.0.0/24"), &c);
  EXPECT_EQ(Entries(t, &c), (Strings{"2001:db8::/32", "192.168.0.0/24"}));
}

TEST_F(AllowedIPsTest, RemoveNeedsTheOwningPeerAndIgnoresHostBits) {
  t.Insert(P("10.0.0.0/8"), &a);
  t.Remove(P("10.0.0.0/8"), &b);
  t.Remove(P("10.0.0.0/9"), &a);
  t.Remove(P("10.0.0.0/7"), &a);
  EXPECT_EQ(Lookup("10.0.0.1"), &a);
  EXPECT_EQ(Entries(t, &a), Strings{"10.0.0.0/8"});
  t.Remove(P("10.9.8.7/8"), &a);
  EXPECT_EQ(Lookup("10.0.0.1"), nullptr);
  EXPECT_EQ(Entries(t, &a), Strings{});
  EXPECT_TRUE(t.Nodes(false).empty());
}

TEST_F(AllowedIPsTest, GlueNodeIsCreatedAndRemovedWithItsChild) {
  t.Insert(P("10.0.0.0/24"), &a);
  t.Insert(P("10.0.1.0/24"), &b);
  auto nodes = t.Nodes(false);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].prefix.String(), "10.0.0.0/23");
  EXPECT_EQ(nodes[0].peer, nullptr);
  EXPECT_EQ(nodes[1].prefix.String(), "10.0.0.0/24");
  EXPECT_EQ(nodes[2].prefix.String(), "10.0.1.0/24");
  EXPECT_EQ(t.CheckInvariants(), "");

  // With one child left, the glue is not needed; the remaining /24 moves up to the root at depth
  // 0.
  t.Remove(P("10.0.0.0/24"), &a);
  nodes = t.Nodes(false);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].prefix.String(), "10.0.1.0/24");
  EXPECT_EQ(nodes[0].depth, 0);
  EXPECT_EQ(Lookup("10.0.1.5"), &b);
  EXPECT_EQ(Lookup("10.0.0.5"), nullptr);
}

TEST_F(AllowedIPsTest, GlueBelowAPrefixNodeIsRemovedToo) {
  // A glue node that is not the root: its other child takes its slot.
  t.Insert(P("10.0.0.0/8"), &c);
  // The /23 glue sits under c's /8; after the removal, a's /24 hangs directly under the /8 at
  // depth 1.
  t.Insert(P("10.0.0.0/24"), &a);
  t.Insert(P("10.0.1.0/24"), &b);
  EXPECT_EQ(t.Nodes(false).size(), 4u);
  t.Remove(P("10.0.1.0/24"), &b);
  auto nodes = t.Nodes(false);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].prefix.String(), "10.0.0.0/24");
  EXPECT_EQ(nodes[1].depth, 1);
  EXPECT_EQ(Lookup("10.0.1.5"), &c);
  EXPECT_EQ(Lookup("10.0.0.5"), &a);
}

TEST_F(AllowedIPsTest, RemovingANodeWithTwoChildrenLeavesGlue) {
  t.Insert(P("10.0.0.0/16"), &a);
  t.Insert(P("10.0.0.0/24"), &b);
  t.Insert(P("10.0.128.0/24"), &c);
  t.Remove(P("10.0.0.0/16"), &a);
  auto nodes = t.Nodes(false);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].prefix.String(), "10.0.0.0/16");
  EXPECT_EQ(nodes[0].peer, nullptr);
  EXPECT_EQ(Lookup("10.0.0.1"), &b);
  EXPECT_EQ(Lookup("10.0.128.1"), &c);
  EXPECT_EQ(Lookup("10.0.64.1"), nullptr);
  EXPECT_EQ(Entries(t, &a), Strings{});
  // Inserting the prefix again turns the glue back into a prefix node.
  t.Insert(P("10.0.0.0/16"), &a);
  EXPECT_EQ(t.Nodes(false).size(), 3u);
  EXPECT_EQ(Lookup("10.0.64.1"), &a);
}

TEST_F(AllowedIPsTest, FullLengthPrefixesMatchOnlyTheirAddress) {
  t.Insert(P("10.0.0.1/32"), &a);
  t.Insert(P("2001:db8::1/128"), &a);
  EXPECT_EQ(Lookup("10.0.0.1"), &a);
  EXPECT_EQ(Lookup("10.0.0.0"), nullptr);
  EXPECT_EQ(Lookup("10.0.0.3"), nullptr);
  EXPECT_EQ(Lookup("2001:db8::1"), &a);
  EXPECT_EQ(Lookup("2001:db8::"), nullptr);
  EXPECT_EQ(Lookup("2001:db8::3"), nullptr);
  t.Insert(P("10.0.0.0/8"), &b);
  t.Insert(P("2001:db8::/32"), &b);
  EXPECT_EQ(Lookup("10.0.0.1"), &a);
  EXPECT_EQ(Lookup("10.0.0.2"), &b);
  EXPECT_EQ(Lookup("2001:db8::1"), &a);
  EXPECT_EQ(Lookup("2001:db8::2"), &b);
  // A full-length node is a leaf even when it would sort above others.
  t.Insert(P("255.255.255.255/32"), &c);
  // The /31 covers the /32 added before it, so it must become that node's parent, not its child.
  t.Insert(P("255.255.255.254/31"), &b);
  EXPECT_EQ(Lookup("255.255.255.255"), &c);
  EXPECT_EQ(Lookup("255.255.255.254"), &b);
}

TEST_F(AllowedIPsTest, MappedIPv4PrefixLivesInTheIPv6Trie) {
  // A /104 under ::ffff: is an IPv6 prefix: IPv4 lookups never reach it, and it appears only in
  // Nodes(true).
  t.Insert(P("::ffff:10.0.0.0/104"), &a);
  EXPECT_EQ(Lookup("10.0.0.1"), nullptr);
  EXPECT_EQ(Lookup("::ffff:10.0.0.1"), &a);
  EXPECT_TRUE(t.Nodes(false).empty());
  EXPECT_EQ(t.Nodes(true).size(), 1u);
  EXPECT_EQ(Entries(t, &a), Strings{"::ffff:10.0.0.0/104"});
}

TEST_F(AllowedIPsTest, EntriesForPeerStopsWhenTheCallbackSaysSo) {
  t.Insert(P("10.0.0.0/8"), &a);
  t.Insert(P("10.1.0.0/16"), &a);
  t.Insert(P("fd00::/8"), &a);
  int calls = 0;
  // The second call computes 2 < 2, which is false, so the walk stops after 2 of a's 3 entries.
  t.EntriesForPeer(&a, [&](const IPPrefix&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  calls = 0;
  t.EntriesForPeer(&b, [&](const IPPrefix&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
}

TEST_F(AllowedIPsTest, RemoveByPeerEmptiesItsListInBothTries) {
  // Nested prefixes and a /0 make removal by peer delete interior nodes, not only leaves.
  for (auto* s : {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "fd00::/8", "fd00:1::/32", "0.0.0.0/0"})
    t.Insert(P(s), &a);
  t.Insert(P("10.1.0.0/24"), &b);
  t.Insert(P("fd00:2::/32"), &b);
  t.RemoveByPeer(&a);
  EXPECT_EQ(Entries(t, &a), Strings{});
  for (bool v6 : {false, true})
    for (auto& n : t.Nodes(v6)) EXPECT_NE(n.peer, &a) << n.prefix.String();
  EXPECT_EQ(Lookup("10.1.0.9"), &b);
  EXPECT_EQ(Lookup("10.1.2.9"), nullptr);
  EXPECT_EQ(Lookup("fd00:2::1"), &b);
  EXPECT_EQ(Entries(t, &b), (Strings{"10.1.0.0/24", "fd00:2::/32"}));
}

// After the first table is destroyed, the peer's list holds only what the second table adds.
TEST(AllowedIPsTableTest, DestroyingTheTableDetachesPeers) {
  TestPeer a;
  {
    AllowedIPs t;
    t.Insert(P("10.0.0.0/8"), &a);
    t.Insert(P("fd00::/8"), &a);
  }
  AllowedIPs t;
  t.Insert(P("192.168.0.0/16"), &a);
  EXPECT_EQ(Entries(t, &a), Strings{"192.168.0.0/16"});
  EXPECT_EQ(t.CheckInvariants(), "");
  t.RemoveByPeer(&a);
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST(AllowedIPsDeathTest, ContractViolationsStop) {
  AllowedIPs t;
  TestPeer a;
  // Five bytes is neither 4 nor 16.
  const uint8_t five[5] = {};
  EXPECT_DEATH(t.Lookup(five), "looking up unknown address type");
  // /33 is out of range for IPv4.
  IPPrefix bad = IPPrefix::V4({10, 0, 0, 0}, 33);
  EXPECT_DEATH(t.Insert(bad, &a), "inserting unknown address type");
  EXPECT_DEATH(t.Remove(bad, &a), "removing unknown address type");
}
#endif

// ---- randomized comparison with a naive longest-prefix match ----

struct Reference {
  // One route per masked prefix, in no particular order; `lists` mirrors each peer's entry order,
  // including the move to the back on reinsert.
  struct Route {
    IPPrefix prefix;
    TestPeer* peer;
  };
  std::vector<Route> routes;
  std::map<TestPeer*, std::vector<IPPrefix>> lists;

  // Compares the first `bits` bits, most significant first: bit 9 is byte 1, mask 0x40.
  static bool Contains(const IPPrefix& p, const uint8_t* addr) {
    for (unsigned i = 0; i < p.bits; ++i) {
      uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
      if ((p.addr[i / 8] & mask) != (addr[i / 8] & mask)) return false;
    }
    return true;
  }
  Route* Find(const IPPrefix& masked) {
    for (auto& r : routes)
      if (r.prefix == masked) return &r;
    return nullptr;
  }
  void Unlist(TestPeer* peer, const IPPrefix& masked) {
    auto& l = lists[peer];
    // The caller found the route first, so the entry exists.
    l.erase(std::find(l.begin(), l.end(), masked));
  }
  void Insert(const IPPrefix& p, TestPeer* peer) {
    IPPrefix m = p.Masked();
    // The old owner is unlisted even when it is the same peer, which gives the move-to-back order.
    if (Route* r = Find(m)) {
      Unlist(r->peer, m);
      r->peer = peer;
    } else {
      routes.push_back({m, peer});
    }
    lists[peer].push_back(m);
  }
  void Remove(const IPPrefix& p, TestPeer* peer) {
    IPPrefix m = p.Masked();
    Route* r = Find(m);
    // Absent prefix or wrong owner: nothing changes, as in the table.
    if (!r || r->peer != peer) return;
    Unlist(peer, m);
    routes.erase(routes.begin() + (r - routes.data()));
  }
  void RemoveByPeer(TestPeer* peer) {
    std::erase_if(routes, [&](const Route& r) { return r.peer == peer; });
    lists[peer].clear();
  }
  TestPeer* Lookup(bool v6, const uint8_t* addr) {
    TestPeer* best = nullptr;
    // Starting at -1 lets a /0 route (0 bits) win.
    int bestBits = -1;
    for (auto& r : routes)
      if (r.prefix.v6 == v6 && r.prefix.bits > bestBits && Contains(r.prefix, addr)) {
        best = r.peer;
        bestBits = r.prefix.bits;
      }
    return best;
  }
};

void RandomAgainstReference(bool v6, uint32_t seed) {
  std::mt19937 rng(seed);
  auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const size_t len = v6 ? 16 : 4;
  const unsigned maxBits = v6 ? 128 : 32;
  // Addresses are drawn near a few bases so prefixes nest and share paths.
  std::vector<std::array<uint8_t, 16>> bases(6);
  for (auto& b : bases)
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(rng());
  auto randomAddr = [&] {
    // A base plus up to three flipped bits, since rnd(4) is 0 to 3.
    std::array<uint8_t, 16> a = bases[rnd(uint32_t(bases.size()))];
    unsigned flips = rnd(4);
    for (unsigned i = 0; i < flips; ++i) {
      unsigned bit = rnd(maxBits);
      a[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    // One draw in eight is fully random, away from every base.
    if (rnd(8) == 0)
      for (size_t i = 0; i < len; ++i) a[i] = static_cast<uint8_t>(rng());
    return a;
  };
  auto randomPrefix = [&] {
    IPPrefix p;
    p.v6 = v6;
    p.addr = randomAddr();
    unsigned r = rnd(10);
    // 10% full length, 10% 0 to 2 bits, the rest uniform from 0 to maxBits.
    p.bits = static_cast<uint8_t>(r == 0 ? maxBits : r == 1 ? rnd(3) : rnd(maxBits + 1));
    return p;
  };

  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(std::make_unique<TestPeer>(i));
  AllowedIPs t;
  Reference ref;

  for (int op = 0; op < 3000; ++op) {
    TestPeer* peer = peers[rnd(uint32_t(peers.size()))].get();
    unsigned kind = rnd(100);
    if (kind < 55) {
      IPPrefix p = randomPrefix();
      t.Insert(p, peer);
      ref.Insert(p, peer);
    } else if (kind < 70 && !ref.routes.empty()) {
      // Reassign an existing prefix, given with host bits set.
      IPPrefix p = ref.routes[rnd(uint32_t(ref.routes.size()))].prefix;
      // Flips the last address bit: a host bit unless the prefix is full length, in which case it
      // names a neighbouring prefix; both sides see the same input.
      p.addr[len - 1] ^= 1;
      t.Insert(p, peer);
      ref.Insert(p, peer);
    } else if (kind < 95 && !ref.routes.empty()) {
      auto& r = ref.routes[rnd(uint32_t(ref.routes.size()))];
      // Prefix and owner are copied before Remove can erase the route `r` refers to.
      IPPrefix p = r.prefix;
      // One time in four the drawn peer is used, and it may not own the prefix.
      TestPeer* owner = rnd(4) == 0 ? peer : r.peer;  // sometimes the wrong peer
      t.Remove(p, owner);
      ref.Remove(p, owner);
    } else if (kind < 97) {
      t.RemoveByPeer(peer);
      ref.RemoveByPeer(peer);
    } else {
      IPPrefix p = randomPrefix();  // usually absent
      t.Remove(p, peer);
      ref.Remove(p, peer);
    }

    // Every 10 ops: invariants, 40 random addresses, and each route's own address.
    if (op % 10 == 0) {
      ASSERT_EQ(t.CheckInvariants(), "") << "after op " << op;
      for (int i = 0; i < 40; ++i) {
        auto addr = randomAddr();
        ASSERT_EQ(t.Lookup({addr.data(), len}), ref.Lookup(v6, addr.data())) << "op " << op;
      }
      for (auto& r : ref.routes) ASSERT_EQ(t.Lookup({r.prefix.addr.data(), len}), ref.Lookup(v6, r.prefix.addr.data()));
    }
    // Every 100 ops: each peer's entry order must match the reference exactly.
    if (op % 100 == 0) {
      for (auto& p : peers) {
        std::vector<IPPrefix> got;
        t.EntriesForPeer(p.get(), [&](const IPPrefix& x) {
          got.push_back(x);
          return true;
        });
        ASSERT_EQ(got, ref.lists[p.get()]) << "peer " << p->id << " op " << op;
      }
    }
  }
  for (auto& p : peers) t.RemoveByPeer(p.get());
  // With every peer removed, no glue node may be left over.
  EXPECT_TRUE(t.Nodes(v6).empty());
}

TEST(AllowedIPsTableTest, RandomIPv4AgainstNaiveReference) {
  for (uint32_t seed : {1u, 2u, 3u}) RandomAgainstReference(false, seed);
}

TEST(AllowedIPsTableTest, RandomIPv6AgainstNaiveReference) {
  for (uint32_t seed : {11u, 12u, 13u}) RandomAgainstReference(true, seed);
}

TEST(AllowedIPsTableTest, LookupsRunBesideChanges) {
  AllowedIPs t;
  TestPeer stable, moving;
  t.Insert(P("10.0.0.0/8"), &stable);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  const auto probe = A("10.1.2.3");
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        AllowedIPsPeer* p = t.Lookup(probe);
        if (p != &stable && p != &moving) wrong.fetch_add(1);
      }
    });
  for (int i = 0; i < 3000; ++i) {
    t.Insert(P("10.1.0.0/16"), &moving);
    // uint8_t(i) wraps, so this /24 contains the probe whenever it equals 2.
    t.Insert(IPPrefix::V4({10, 1, uint8_t(i), 0}, 24), &moving);
    t.Remove(P("10.1.0.0/16"), &moving);
    t.RemoveByPeer(&moving);
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.CheckInvariants(), "");
  t.RemoveByPeer(&stable);
}

// ---- prefix text ----

TEST(IPPrefixTest, ParseAndPrintRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"2001:DB8:0:0:1:0:0:1/64", "2001:db8::1:0:0:1/64"},
      {"2001:db8:0:0:0:0:2:1/48", "2001:db8::2:1/48"},
      {"2001:0db8:0000:0001:0001:0001:0001:0001/64", "2001:db8:0:1:1:1:1:1/64"},
      {"fe80::/10", "fe80::/10"},
      {"1::/16", "1::/16"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {"::ffff:a00:1/128", "::ffff:10.0.0.1/128"},
      {"::10.0.0.1/128", "::a00:1/128"},
      {"1:2:3:4:5:6:7:8/128", "1:2:3:4:5:6:7:8/128"},
      {"1:2:3:4:5:6:1.2.3.4/96", "1:2:3:4:5:6:102:304/96"},
  };
  for (auto& c : cases) {
    Result<IPPrefix> p = ParsePrefix(c.in);
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->String(), c.out) << c.in;
  }
  EXPECT_EQ(P("10.1.2.3/8").Masked().String(), "10.0.0.0/8");
  // /33 keeps only the top bit of ffff, giving 8000.
  EXPECT_EQ(P("2001:db8:ffff::1/33").Masked().String(), "2001:db8:8000::/33");
}

TEST(IPPrefixTest, RejectsMalformedText) {
  // Rejected: a missing, signed, zero-padded or out-of-range length; wrong group counts; zone
  // suffixes; bad characters; trailing space; empty text.
  for (const char* in : {"10.0.0.0",
                         "10.0.0.0/",
                         "10.0.0.0/33",
                         "10.0.0.0/-1",
                         "10.0.0.0/+8",
                         "10.0.0.0/08",
                         "10.0.0/8",
                         "10.0.0.0.0/8",
                         "10.0.0.256/8",
                         "10.00.0.0/8",
                         "10..0.0/8",
                         "::/129",
                         "1:2:3:4:5:6:7:8:9/64",
                         "1::2::3/64",
                         ":1::/64",
                         "1:/64",
                         "12345::/64",
                         "fe80::1%eth0/64",
                         "1:2:3:4:5:6:7::8/64",
                         "::ffff:1.2.3/104",
                         "g::/8",
                         "/8",
                         "10.0.0.0/8 ",
                         ""}) {
    EXPECT_FALSE(ParsePrefix(in).ok()) << in;
  }
}

}  // namespace
}  // namespace bt::device
