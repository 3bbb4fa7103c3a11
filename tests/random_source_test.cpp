// The engine's wire randomness comes from the source in DeviceOptions: with
// a fixed source, what an initiation looks like on the wire apart from its
// keys repeats run after run.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/random.h"
#include "fixtures/device_harness.h"

namespace bt::device {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kInitPadding = 24;

// The datagrams of one initiation (a decoy with random fill, junk, the
// padded initiation) from a fresh device whose random source is `random`.
std::vector<Bytes> InitiationBurst(Random& random) {
  testing::FakeNetwork net;
  net.SetRecording(true);
  testing::DeviceHarnessOptions o;
  o.random = &random;
  testing::DeviceHarness h(o, &net);
  NoisePrivateKey local, remote;
  EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&local));
  EXPECT_FALSE(NoisePrivateKey::NewPrivateKey(&remote));
  EXPECT_FALSE(h.dev->SetPrivateKey(local));
  h.dev->wire().StoreHeader(0, {100, 4'000'000'000u});
  h.dev->wire().Store(WireSettings::Int::kPaddingInit, kInitPadding);
  h.dev->wire().Store(WireSettings::Int::kJunkCount, 3);
  h.dev->wire().Store(WireSettings::Int::kJunkMin, 10);
  h.dev->wire().Store(WireSettings::Int::kJunkMax, 300);
  auto decoy = NewObfChain("<b 0xc0ffee><r 16><rc 8><rd 8>");
  EXPECT_TRUE(decoy.ok());
  h.dev->wire().StoreDecoy(0, *decoy);
  auto peer = h.AddPeer(remote.PublicKey());
  EXPECT_NE(peer, nullptr);
  EXPECT_FALSE(h.dev->Up());
  peer->SetEndpointFromPacket(testing::FakeNetwork::Endpoint(9));
  EXPECT_FALSE(peer->SendHandshakeInitiation(false));
  std::vector<Bytes> out;
  for (const auto& d : net.Recorded()) out.push_back(d.data);
  return out;
}

TEST(InjectedRandomness, FixedSourceRepeatsTheInitiationBurst) {
  SeededRandom first(42), again(42), other(43);
  const std::vector<Bytes> a = InitiationBurst(first);
  const std::vector<Bytes> b = InitiationBurst(again);
  const std::vector<Bytes> c = InitiationBurst(other);
  ASSERT_EQ(a.size(), 5u);  // decoy, three junk, initiation
  ASSERT_EQ(b.size(), a.size());
  ASSERT_EQ(c.size(), a.size());
  // Decoy fill, junk lengths and contents: the same for the same seed.
  for (size_t i = 0; i + 1 < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "datagram " << i;
  // The initiation's padding, type value and sender index too ...
  const Bytes& ia = a.back();
  const Bytes& ib = b.back();
  ASSERT_EQ(ia.size(), kInitPadding + MessageInitiationSize);
  ASSERT_EQ(ib.size(), ia.size());
  EXPECT_TRUE(std::equal(ia.begin(), ia.begin() + kInitPadding + 8, ib.begin()));
  // ... but not its ephemeral key, which stays on the secure source.
  EXPECT_FALSE(
      std::equal(ia.begin() + kInitPadding + 8, ia.begin() + kInitPadding + 40, ib.begin() + kInitPadding + 8));
  // Another seed, other bytes.
  EXPECT_NE(a[1], c[1]);
  EXPECT_FALSE(std::equal(ia.begin(), ia.begin() + kInitPadding, c.back().begin()));
}

}  // namespace
}  // namespace bt::device
