#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bt::crypto {
namespace {

using Buf = std::vector<uint8_t>;

Buf Hex(std::string_view s) {
  auto nib = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  Buf out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string ToHex(const Buf& b) { return ToHex(b.data(), b.size()); }

Buf Str(std::string_view s) { return Buf(s.begin(), s.end()); }

Buf Range(int from, int n) {
  Buf b;
  for (int i = 0; i < n; i++) b.push_back(uint8_t(from + i));
  return b;
}

// ---------------------------------------------------------------- hashing

struct HashCase {
  const char* name;
  Buf key;  // empty: unkeyed
  Buf msg;
  const char* want;
};

TEST(CryptoBlake2sTest, KnownAnswers) {
  const HashCase cases[] = {
      // RFC 7693 Appendix B.
      {"abc", {}, Str("abc"), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"empty", {}, {}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
  };
  for (const auto& c : cases) {
    uint8_t out[kBlake2sSize];
    Blake2s256({c.msg}, out);
    EXPECT_EQ(ToHex(out, sizeof out), c.want) << c.name;
  }
}

TEST(CryptoBlake2sTest, KeyedKnownAnswers) {
  // The first row is the BLAKE2 reference KAT (key 00..1f, empty input); the
  // others were cross-checked with `openssl mac ... BLAKE2SMAC` and Python's
  // hashlib. A 16-byte digest is its own parameter set, not a truncation.
  const HashCase cases32[] = {
      {"kat-empty", Range(0, 32), {}, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {"key16-fox", Range(0, 16), Str("The quick brown fox jumps over the lazy dog"),
       "30a8998df95cd161a635cbf9ac594e708a9eea5165d3251f606b72a0dae5bba4"},
  };
  for (const auto& c : cases32) {
    uint8_t out[kBlake2sSize];
    Blake2s256Keyed(c.key, {c.msg}, out);
    EXPECT_EQ(ToHex(out, sizeof out), c.want) << c.name;
  }
  const HashCase cases16[] = {
      {"key32-abc", Range(0, 32), Str("abc"), "61ba5f165c194692e09d12520cc4c74a"},
      {"key1-block", Buf{1}, Range(0, 64), "df2fc94c25af06a834031e9b2aa11c3d"},
  };
  for (const auto& c : cases16) {
    uint8_t out[kBlake2s128Size];
    Blake2s128Keyed(c.key, {c.msg}, out);
    EXPECT_EQ(ToHex(out, sizeof out), c.want) << c.name;
  }
}

TEST(CryptoHmacBlake2sTest, KnownAnswers) {
  // References from `openssl mac -digest BLAKE2S-256 -macopt hexkey:.. HMAC`.
  // Rows cover an empty key, a key of exactly one block and a longer key,
  // which HMAC hashes first.
  const HashCase cases[] = {
      {"key32-abc", Range(0, 32), Str("abc"), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f"},
      {"empty-key", {}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {"key64", Range(0, 64), Str("Hi There"), "87e07df092896702eaec04cab5e499fc95a555d885b1d727a1a694aebc26c941"},
      {"key100", Range(0, 100), Str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "c46ad3379b536bbc91e93e33fa0a1d292913ad21d84d0c62dd64502f02c59e0f"},
  };
  for (const auto& c : cases) {
    uint8_t out[kBlake2sSize];
    HmacBlake2s(c.key, {c.msg}, out);
    EXPECT_EQ(ToHex(out, sizeof out), c.want) << c.name;
  }
}

TEST(CryptoHashTest, PartsAreConcatenated) {
  // Every hash over parts must equal the hash of the joined input, whatever
  // the split (including empty parts), and calls must not leak state into
  // each other.
  const Buf key = Range(7, 32);
  const Buf msg = Range(0, 150);
  const Bytes all(msg);
  const Bytes a = all.subspan(0, 1), b = all.subspan(1, 63), c = all.subspan(64);
  const Bytes none;

  uint8_t whole[kBlake2sSize], split[kBlake2sSize];
  Blake2s256({all}, whole);
  Blake2s256({a, none, b, c}, split);
  EXPECT_EQ(ToHex(whole, 32), ToHex(split, 32));

  Blake2s256Keyed(key, {all}, whole);
  Blake2s256Keyed(key, {a, b, none, c}, split);
  EXPECT_EQ(ToHex(whole, 32), ToHex(split, 32));

  Blake2s128Keyed(key, {all}, whole);
  Blake2s128Keyed(key, {none, a, b, c}, split);
  EXPECT_EQ(ToHex(whole, 16), ToHex(split, 16));

  HmacBlake2s(key, {all}, whole);
  HmacBlake2s(key, {a, b, c, none}, split);
  EXPECT_EQ(ToHex(whole, 32), ToHex(split, 32));
}

// ---------------------------------------------------------------- X25519

TEST(CryptoX25519Test, Rfc7748AliceAndBob) {
  const Buf alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Buf bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const char* alicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const char* bobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  uint8_t pa[kX25519Size], pb[kX25519Size], s1[kX25519Size], s2[kX25519Size];
  X25519Base(pa, alice.data());
  X25519Base(pb, bob.data());
  EXPECT_EQ(ToHex(pa, 32), alicePub);
  EXPECT_EQ(ToHex(pb, 32), bobPub);
  ASSERT_TRUE(X25519(s1, alice.data(), pb));
  ASSERT_TRUE(X25519(s2, bob.data(), pa));
  EXPECT_EQ(ToHex(s1, 32), shared);
  EXPECT_EQ(ToHex(s2, 32), shared);
}

TEST(CryptoX25519Test, Rfc7748ScalarMultiplication) {
  // Section 5.2; the second u-coordinate has its top bit set, which must be
  // ignored, and neither scalar is clamped beforehand.
  struct {
    const char* scalar;
    const char* u;
    const char* want;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    uint8_t out[kX25519Size];
    ASSERT_TRUE(X25519(out, Hex(c.scalar).data(), Hex(c.u).data())) << c.scalar;
    EXPECT_EQ(ToHex(out, 32), c.want);
  }
}

TEST(CryptoX25519Test, LowOrderPointsAreRejected) {
  // Points whose multiple is the identity for every clamped scalar, in their
  // canonical and non-canonical (>= p, top bit set) encodings.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
  };
  uint8_t priv[kX25519Size];
  RandomBytes(priv, sizeof priv);
  ClampPrivateKey(priv);
  for (const char* p : points) {
    uint8_t out[kX25519Size];
    std::memset(out, 0xaa, sizeof out);
    EXPECT_FALSE(X25519(out, priv, Hex(p).data())) << p;
    EXPECT_EQ(ToHex(out, 32), std::string(64, '0')) << p;
  }
}

TEST(CryptoX25519Test, ClampPrivateKey) {
  uint8_t ones[kX25519Size], zeros[kX25519Size] = {};
  std::memset(ones, 0xff, sizeof ones);
  ClampPrivateKey(ones);
  ClampPrivateKey(zeros);
  EXPECT_EQ(ones[0], 0xf8);
  EXPECT_EQ(ones[31], 0x7f);
  EXPECT_EQ(ones[15], 0xff);
  EXPECT_EQ(zeros[0], 0x00);
  EXPECT_EQ(zeros[31], 0x40);
}

TEST(CryptoX25519Test, RandomKeysAgree) {
  uint8_t a[kX25519Size], b[kX25519Size], pa[kX25519Size], pb[kX25519Size];
  uint8_t s1[kX25519Size], s2[kX25519Size];
  RandomBytes(a, 32);
  RandomBytes(b, 32);
  ClampPrivateKey(a);
  ClampPrivateKey(b);
  X25519Base(pa, a);
  X25519Base(pb, b);
  ASSERT_TRUE(X25519(s1, a, pb));
  ASSERT_TRUE(X25519(s2, b, pa));
  EXPECT_EQ(ToHex(s1, 32), ToHex(s2, 32));
}

// ---------------------------------------------------------------- AEAD

// RFC 8439 section 2.8.2; its plaintext also serves the XChaCha20 vector.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

struct AeadVector {
  Buf key, nonce, aad, plaintext, sealed;
};

AeadVector Rfc8439() {
  return {Range(0x80, 32), Hex("070000004041424344454647"), Hex("50515253c0c1c2c3c4c5c6c7"), Str(kSunscreen),
          Hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
              "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
              "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691")};
}

// The XChaCha20 draft, appendix A.3.1.
AeadVector XChaChaDraft() {
  return {Range(0x80, 32), Range(0x40, 24), Hex("50515253c0c1c2c3c4c5c6c7"), Str(kSunscreen),
          Hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
              "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
              "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
              "21f9664c97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49")};
}

// The two constructions behind one interface, so each property is checked
// for both.
struct Aead {
  const char* name;
  AeadVector (*vector)();
  void (*seal)(uint8_t*, const uint8_t*, const uint8_t*, Bytes, Bytes);
  bool (*open)(uint8_t*, const uint8_t*, const uint8_t*, Bytes, Bytes);
};

class CryptoAeadTest : public ::testing::TestWithParam<Aead> {};

TEST_P(CryptoAeadTest, KnownAnswerInAndOutOfPlace) {
  const Aead& a = GetParam();
  const AeadVector v = a.vector();

  Buf out(v.plaintext.size() + kTagSize);
  a.seal(out.data(), v.key.data(), v.nonce.data(), v.plaintext, v.aad);
  EXPECT_EQ(ToHex(out), ToHex(v.sealed));

  Buf inplace = v.plaintext;
  inplace.resize(v.plaintext.size() + kTagSize);
  a.seal(inplace.data(), v.key.data(), v.nonce.data(), Bytes(inplace.data(), v.plaintext.size()), v.aad);
  EXPECT_EQ(ToHex(inplace), ToHex(v.sealed));

  Buf opened(v.plaintext.size());
  ASSERT_TRUE(a.open(opened.data(), v.key.data(), v.nonce.data(), v.sealed, v.aad));
  EXPECT_EQ(opened, v.plaintext);

  ASSERT_TRUE(a.open(inplace.data(), v.key.data(), v.nonce.data(), inplace, v.aad));
  EXPECT_EQ(Buf(inplace.begin(), inplace.begin() + v.plaintext.size()), v.plaintext);
}

TEST_P(CryptoAeadTest, TamperingIsRejected) {
  const Aead& a = GetParam();
  const AeadVector v = a.vector();
  struct Tamper {
    const char* what;
    Buf key, nonce, aad, sealed;
  };
  auto flip = [](Buf b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  const size_t n = v.sealed.size();
  const Tamper cases[] = {
      {"first ciphertext byte", v.key, v.nonce, v.aad, flip(v.sealed, 0)},
      {"last ciphertext byte", v.key, v.nonce, v.aad, flip(v.sealed, n - kTagSize - 1)},
      {"first tag byte", v.key, v.nonce, v.aad, flip(v.sealed, n - kTagSize)},
      {"last tag byte", v.key, v.nonce, v.aad, flip(v.sealed, n - 1)},
      {"aad", v.key, v.nonce, flip(v.aad, 3), v.sealed},
      {"missing aad", v.key, v.nonce, {}, v.sealed},
      {"key", flip(v.key, 31), v.nonce, v.aad, v.sealed},
      {"nonce", v.key, flip(v.nonce, v.nonce.size() - 1), v.aad, v.sealed},
      {"first nonce byte", v.key, flip(v.nonce, 0), v.aad, v.sealed},
      {"truncated", v.key, v.nonce, v.aad, Buf(v.sealed.begin(), v.sealed.end() - 1)},
  };
  for (const auto& c : cases) {
    Buf dst(c.sealed.size(), 0xaa);
    EXPECT_FALSE(a.open(dst.data(), c.key.data(), c.nonce.data(), c.sealed, c.aad)) << c.what;
    // Unauthenticated plaintext is never left behind.
    EXPECT_EQ(ToHex(dst.data(), c.sealed.size() - kTagSize), std::string(2 * (c.sealed.size() - kTagSize), '0'))
        << c.what;
    // A failure must not poison this thread's context for the next call.
    Buf ok(v.plaintext.size());
    EXPECT_TRUE(a.open(ok.data(), v.key.data(), v.nonce.data(), v.sealed, v.aad)) << c.what;
  }
}

TEST_P(CryptoAeadTest, ShortAndEmptyInputs) {
  const Aead& a = GetParam();
  const AeadVector v = a.vector();
  // Anything shorter than a tag is refused without reading past it.
  for (size_t len = 0; len < kTagSize; len++) {
    Buf in(len, 0);
    uint8_t dst[kTagSize];
    EXPECT_FALSE(a.open(dst, v.key.data(), v.nonce.data(), in, {})) << len;
  }
  // An empty plaintext seals to a bare tag that opens again, with and
  // without additional data; a keepalive is exactly this.
  for (const Buf& aad : {Buf{}, v.aad}) {
    uint8_t tag[kTagSize];
    a.seal(tag, v.key.data(), v.nonce.data(), {}, aad);
    EXPECT_TRUE(a.open(tag, v.key.data(), v.nonce.data(), Bytes(tag, kTagSize), aad));
    tag[0] ^= 1;
    EXPECT_FALSE(a.open(tag, v.key.data(), v.nonce.data(), Bytes(tag, kTagSize), aad));
  }
}

TEST_P(CryptoAeadTest, ThreadsKeepTheirOwnState) {
  // Each thread seals and opens under its own key, interleaved with the
  // others; results must match what one thread computes alone. The threads
  // then exit with warm contexts, which must be released without touching
  // freed thread-local storage (emulated TLS on mingw frees it early).
  const Aead& a = GetParam();
  const AeadVector v = a.vector();
  constexpr int kThreads = 4;
  Buf expected[kThreads];
  for (int t = 0; t < kThreads; t++) {
    Buf key = v.key;
    key[0] = uint8_t(t);
    expected[t].resize(v.plaintext.size() + kTagSize);
    a.seal(expected[t].data(), key.data(), v.nonce.data(), v.plaintext, v.aad);
  }
  int failures[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Buf key = v.key;
      key[0] = uint8_t(t);
      Buf out(v.plaintext.size() + kTagSize), back(v.plaintext.size());
      for (int i = 0; i < 200; i++) {
        a.seal(out.data(), key.data(), v.nonce.data(), v.plaintext, v.aad);
        if (out != expected[t]) failures[t]++;
        if (!a.open(back.data(), key.data(), v.nonce.data(), out, v.aad) || back != v.plaintext) failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Both, CryptoAeadTest,
    ::testing::Values(Aead{"ChaCha20Poly1305", Rfc8439, ChaCha20Poly1305Seal, ChaCha20Poly1305Open},
                      Aead{"XChaCha20Poly1305", XChaChaDraft, XChaCha20Poly1305Seal, XChaCha20Poly1305Open}),
    [](const ::testing::TestParamInfo<Aead>& info) { return std::string(info.param.name); });

TEST(CryptoChaChaTest, HChaCha20DraftVector) {
  const Buf key = Range(0, 32);
  const Buf nonce = Hex("000000090000004a0000000031415927");
  uint8_t out[32];
  HChaCha20(out, key.data(), nonce.data());
  EXPECT_EQ(ToHex(out, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(CryptoChaChaTest, CounterNonceIsLittleEndianAfterFourZeros) {
  uint8_t nonce[kNonceSize];
  std::memset(nonce, 0xaa, sizeof nonce);
  CounterNonce(0x0102030405060708ull, nonce);
  EXPECT_EQ(ToHex(nonce, sizeof nonce), "000000000807060504030201");
  CounterNonce(~0ull, nonce);
  EXPECT_EQ(ToHex(nonce, sizeof nonce), "00000000ffffffffffffffff");
}

// ---------------------------------------------------------------- misc

TEST(CryptoRandomTest, RandomBelowStaysInRangeAndCoversIt) {
  struct {
    uint64_t bound;
    bool exhaustive;  // small enough that every value must show up
  } cases[] = {
      {1, true},
      {2, true},
      {3, true},
      {7, true},
      {uint64_t{1} << 32, false},        // a full 32-bit type range
      {(uint64_t{1} << 63) + 1, false},  // rejects almost half the draws
      {~uint64_t{0}, false},             // 2^64 - 1
  };
  for (const auto& c : cases) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 400; i++) {
      uint64_t r = RandomBelow(c.bound);
      ASSERT_LT(r, c.bound) << c.bound;
      seen.insert(r);
    }
    if (c.exhaustive) {
      EXPECT_EQ(seen.size(), c.bound) << c.bound;
    } else {
      EXPECT_GT(seen.size(), 390u) << c.bound;  // not stuck on a few values
    }
  }
}

TEST(CryptoRandomTest, RandomBytesFillsEverything) {
  // A fill that stopped early would leave the 0x00 canary, one that
  // overran would touch the guard byte.
  Buf a(4096 + 1, 0), b(4096 + 1, 0);
  a.back() = b.back() = 0x5a;
  RandomBytes(a.data(), 4096);
  RandomBytes(b.data(), 4096);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.back(), 0x5a);
  int zeroTail = 0;
  for (size_t i = 4096 - 64; i < 4096; i++) zeroTail += a[i] == 0;
  EXPECT_LT(zeroTail, 64);
  RandomBytes(nullptr, 0);
}

TEST(CryptoRandomTest, SmallDrawsNeverRepeatAcrossRefillsAndThreads) {
  // Small requests are served from bytes drawn ahead per thread: no byte may
  // be handed out twice, whether the draws straddle a refill or come from
  // two threads at once, and a draw must fill exactly its own bytes.
  auto draws = [](std::vector<Buf>* out) {
    for (size_t i = 0; i < 300; i++) {
      const size_t n = 16 + i % 49;  // 16..64, so refills fall mid-sequence
      Buf b(n + 1, 0);
      b.back() = 0x5a;
      RandomBytes(b.data(), n);
      EXPECT_EQ(b.back(), 0x5a) << n;
      b.pop_back();
      out->push_back(std::move(b));
    }
  };
  std::vector<Buf> mine, theirs;
  std::thread other(draws, &theirs);
  draws(&mine);
  other.join();
  std::set<Buf> prefixes;
  for (const auto* v : {&mine, &theirs}) {
    for (const Buf& b : *v) prefixes.insert(Buf(b.begin(), b.begin() + 16));
  }
  EXPECT_EQ(prefixes.size(), mine.size() + theirs.size());
}

TEST(CryptoUtilTest, ConstantTimeEqualAndSecureZero) {
  const Buf x = Range(1, 32);
  Buf y = x;
  EXPECT_TRUE(ConstantTimeEqual(x.data(), y.data(), x.size()));
  EXPECT_TRUE(ConstantTimeEqual(x.data(), y.data(), 0));
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    y = x;
    y[i] ^= 0x80;
    EXPECT_FALSE(ConstantTimeEqual(x.data(), y.data(), x.size())) << i;
  }
  Buf z = x;
  SecureZero(z.data(), z.size());
  EXPECT_EQ(z, Buf(32, 0));
  SecureZero(nullptr, 0);
}

}  // namespace
}  // namespace bt::crypto
