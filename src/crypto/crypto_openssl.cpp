// Primitives over OpenSSL 3 libcrypto. Algorithms are fetched once per process
// and each thread keeps its own contexts, re-initialised per call, so the hot
// paths (AEAD, keyed hashes) do not allocate once a thread is warm. A failure
// of libcrypto on these paths means a broken installation or memory
// exhaustion; nothing sensible can continue with a half-done primitive, so
// those failures abort.
#include "crypto/crypto.h"

#include "base/byteorder.h"
#include "crypto/thread_exit.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bt::crypto {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto: %s failed\n", what);
  std::abort();
}

inline void Check(int ok, const char* what) {
  if (ok != 1) Fatal(what);
}

// libcrypto must not tear itself down at exit while per-thread contexts
// (freed by thread_local destructors, which may run late on some runtimes)
// still refer to fetched algorithms. The process exiting frees everything
// anyway. This has to be the first libcrypto call of the process to take
// effect, so every entry point here goes through it.
void InitOnce() {
  static const bool done = [] {
    Check(OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr), "OPENSSL_init_crypto");
    return true;
  }();
  (void)done;
}

struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_CIPHER* chacha = nullptr;
};

const Algorithms& Algs() {
  static const Algorithms algs = [] {
    InitOnce();
    Algorithms a;
    a.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (a.blake2s == nullptr) Fatal("fetch BLAKE2S-256");
    a.blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (a.blake2smac == nullptr) Fatal("fetch BLAKE2SMAC");
    a.chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (a.chacha == nullptr) Fatal("fetch ChaCha20-Poly1305");
    return a;
  }();
  return algs;
}

// Per-thread contexts, created on a thread's first use and freed when the
// thread exits.
struct ThreadContexts {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  // Secure random bytes drawn ahead for small requests; the unread ones are
  // random[0, randomLeft). The packet paths ask for a few bytes per message
  // (a type value, padding), and every RAND_bytes call goes through the
  // shared generator's lock and checks, which cost more than the bytes.
  // The program starts child processes only by spawning them (fork and exec
  // in one), so no copy of these bytes is ever handed out twice.
  uint8_t random[512];
  size_t randomLeft = 0;
  // The key each cipher context was last set up with. A thread seals or
  // opens run after run of packets under one session key; when the key is
  // the same as last time only the nonce changes, which spares the key
  // schedule and the provider's re-initialisation per packet.
  uint8_t sealKey[kKeySize];
  uint8_t openKey[kKeySize];
  bool sealKeySet = false;
  bool openKeySet = false;

  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    SecureZero(random, sizeof random);
    SecureZero(sealKey, sizeof sealKey);
    SecureZero(openKey, sizeof openKey);
  }

  // Sets up the cipher context for one message: the nonce always, the key
  // only when it differs from the context's current one.
  EVP_CIPHER_CTX* CipherFor(bool encrypt, const uint8_t key[kKeySize], const uint8_t nonce[kNonceSize]) {
    EVP_CIPHER_CTX* c = Cipher(encrypt);
    uint8_t* last = encrypt ? sealKey : openKey;
    bool& set = encrypt ? sealKeySet : openKeySet;
    if (set && CRYPTO_memcmp(last, key, kKeySize) == 0) {
      Check(EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0), "EVP_CipherInit_ex");
    } else {
      // Forgotten first, so a failure never leaves a stale key marked as set.
      set = false;
      Check(EVP_CipherInit_ex(c, nullptr, nullptr, key, nonce, encrypt ? 1 : 0), "EVP_CipherInit_ex");
      std::memcpy(last, key, kKeySize);
      set = true;
    }
    return c;
  }

  EVP_MD_CTX* Md() {
    if (md == nullptr) {
      md = EVP_MD_CTX_new();
      if (md == nullptr) Fatal("EVP_MD_CTX_new");
    }
    return md;
  }
  EVP_MAC_CTX* Mac() {
    if (mac == nullptr) {
      mac = EVP_MAC_CTX_new(Algs().blake2smac);
      if (mac == nullptr) Fatal("EVP_MAC_CTX_new");
    }
    return mac;
  }
  // The cipher is bound once; later calls pass a NULL cipher and only re-key,
  // which keeps the provider context instead of reallocating it.
  EVP_CIPHER_CTX* Cipher(bool encrypt) {
    EVP_CIPHER_CTX*& c = encrypt ? seal : open;
    if (c == nullptr) {
      c = EVP_CIPHER_CTX_new();
      if (c == nullptr) Fatal("EVP_CIPHER_CTX_new");
      Check(EVP_CipherInit_ex(c, Algs().chacha, nullptr, nullptr, nullptr, encrypt ? 1 : 0), "EVP_CipherInit_ex");
    }
    return c;
  }
};

void DestroyThreadContexts(void* p) { delete static_cast<ThreadContexts*>(p); }

// A plain pointer: the thread-local slot itself must stay trivially
// destructible (see crypto/thread_exit.h).
thread_local ThreadContexts* t_contexts = nullptr;

ThreadContexts& Tls() {
  ThreadContexts* t = t_contexts;
  if (t == nullptr) [[unlikely]] {
    InitOnce();
    t = new ThreadContexts;
    internal::AtThreadExit(DestroyThreadContexts, t);
    t_contexts = t;
  }
  return *t;
}

// libcrypto lengths are int; feed longer inputs in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

void DigestParts(EVP_MD_CTX* ctx, std::initializer_list<Bytes> parts) {
  for (Bytes p : parts) {
    if (!p.empty()) Check(EVP_DigestUpdate(ctx, p.data(), p.size()), "EVP_DigestUpdate");
  }
}

void Blake2sKeyed(Bytes key, std::initializer_list<Bytes> parts, uint8_t* out, size_t outlen) {
  if (key.empty() || key.size() > kBlake2sSize) Fatal("BLAKE2s key length");
  EVP_MAC_CTX* ctx = Tls().Mac();
  size_t size = outlen;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  Check(EVP_MAC_init(ctx, key.data(), key.size(), params), "EVP_MAC_init");
  for (Bytes p : parts) {
    if (!p.empty()) Check(EVP_MAC_update(ctx, p.data(), p.size()), "EVP_MAC_update");
  }
  size_t written = 0;
  Check(EVP_MAC_final(ctx, out, &written, outlen), "EVP_MAC_final");
  if (written != outlen) Fatal("BLAKE2s output length");
}

inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

void Update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    size_t chunk = n < kMaxChunk ? n : kMaxChunk;
    int outl = 0;
    Check(EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(chunk)), "EVP_CipherUpdate");
    if (out != nullptr && static_cast<size_t>(outl) != chunk) Fatal("EVP_CipherUpdate length");
    if (out != nullptr) out += chunk;
    in += chunk;
    n -= chunk;
  }
}

}  // namespace

void Blake2s256(std::initializer_list<Bytes> parts, uint8_t out[kBlake2sSize]) {
  EVP_MD_CTX* ctx = Tls().Md();
  Check(EVP_DigestInit_ex(ctx, Algs().blake2s, nullptr), "EVP_DigestInit_ex");
  DigestParts(ctx, parts);
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx, out, &n), "EVP_DigestFinal_ex");
}

void Blake2s128Keyed(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kBlake2s128Size]) {
  Blake2sKeyed(key, parts, out, kBlake2s128Size);
}

void Blake2s256Keyed(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kBlake2sSize]) {
  Blake2sKeyed(key, parts, out, kBlake2sSize);
}

void HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kBlake2sSize]) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    Blake2s256({key}, k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x36;
  uint8_t inner[kBlake2sSize];

  EVP_MD_CTX* ctx = Tls().Md();
  const EVP_MD* md = Algs().blake2s;
  unsigned int n = 0;
  Check(EVP_DigestInit_ex(ctx, md, nullptr), "EVP_DigestInit_ex");
  Check(EVP_DigestUpdate(ctx, pad, kBlock), "EVP_DigestUpdate");
  DigestParts(ctx, parts);
  Check(EVP_DigestFinal_ex(ctx, inner, &n), "EVP_DigestFinal_ex");

  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x5c;
  Check(EVP_DigestInit_ex(ctx, md, nullptr), "EVP_DigestInit_ex");
  Check(EVP_DigestUpdate(ctx, pad, kBlock), "EVP_DigestUpdate");
  Check(EVP_DigestUpdate(ctx, inner, sizeof inner), "EVP_DigestUpdate");
  Check(EVP_DigestFinal_ex(ctx, out, &n), "EVP_DigestFinal_ex");

  SecureZero(k, sizeof k);
  SecureZero(pad, sizeof pad);
  SecureZero(inner, sizeof inner);
}

bool X25519(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size], const uint8_t point[kX25519Size]) {
  InitOnce();
  bool ok = false;
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, kX25519Size);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, kX25519Size);
  if (priv == nullptr || peer == nullptr) Fatal("X25519 key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  if (ctx == nullptr) Fatal("EVP_PKEY_CTX_new_from_pkey");
  Check(EVP_PKEY_derive_init(ctx), "EVP_PKEY_derive_init");
  // libcrypto refuses to derive an all-zero secret (a low-order peer point);
  // that refusal is exactly the condition this function reports.
  size_t len = kX25519Size;
  if (EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out, &len) == 1 && len == kX25519Size) {
    static const uint8_t zero[kX25519Size] = {};
    ok = CRYPTO_memcmp(out, zero, kX25519Size) != 0;
  }
  if (!ok) std::memset(out, 0, kX25519Size);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  return ok;
}

void X25519Base(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size]) {
  InitOnce();
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, kX25519Size);
  if (priv == nullptr) Fatal("X25519 key");
  size_t len = kX25519Size;
  Check(EVP_PKEY_get_raw_public_key(priv, out, &len), "EVP_PKEY_get_raw_public_key");
  EVP_PKEY_free(priv);
  if (len != kX25519Size) Fatal("X25519 public key length");
}

void ClampPrivateKey(uint8_t key[kX25519Size]) {
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
}

void ChaCha20Poly1305Seal(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kNonceSize], Bytes plaintext,
                          Bytes aad) {
  EVP_CIPHER_CTX* ctx = Tls().CipherFor(true, key, nonce);
  if (!aad.empty()) Update(ctx, nullptr, aad.data(), aad.size());
  if (!plaintext.empty()) Update(ctx, dst, plaintext.data(), plaintext.size());
  int outl = 0;
  Check(EVP_EncryptFinal_ex(ctx, dst + plaintext.size(), &outl), "EVP_EncryptFinal_ex");
  Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + plaintext.size()), "get tag");
}

bool ChaCha20Poly1305Open(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kNonceSize], Bytes ciphertext,
                          Bytes aad) {
  if (ciphertext.size() < kTagSize) return false;
  const size_t n = ciphertext.size() - kTagSize;
  // The tag is copied out first: with an in-place open the plaintext may be
  // written over the buffer before the tag is checked.
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  EVP_CIPHER_CTX* ctx = Tls().CipherFor(false, key, nonce);
  Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag), "set tag");
  if (!aad.empty()) Update(ctx, nullptr, aad.data(), aad.size());
  if (n > 0) Update(ctx, dst, ciphertext.data(), n);
  int outl = 0;
  if (EVP_DecryptFinal_ex(ctx, dst + n, &outl) != 1) {
    // Never hand out unauthenticated plaintext.
    SecureZero(dst, n);
    return false;
  }
  return true;
}

void CounterNonce(uint64_t counter, uint8_t nonce[kNonceSize]) {
  std::memset(nonce, 0, 4);
  PutUint64LE(nonce + 4, counter);
}

void HChaCha20(uint8_t out[32], const uint8_t key[kKeySize], const uint8_t nonce16[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = Uint32LE(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = Uint32LE(nonce16 + 4 * i);
  for (int i = 0; i < 10; i++) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 4; i++) PutUint32LE(out + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) PutUint32LE(out + 16 + 4 * i, x[12 + i]);
  SecureZero(x, sizeof x);
}

namespace {
void XSubkey(const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize], uint8_t subkey[kKeySize],
             uint8_t nonce12[kNonceSize]) {
  HChaCha20(subkey, key, nonce);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce + 16, 8);
}
}  // namespace

void XChaCha20Poly1305Seal(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize], Bytes plaintext,
                           Bytes aad) {
  uint8_t subkey[kKeySize];
  uint8_t nonce12[kNonceSize];
  XSubkey(key, nonce, subkey, nonce12);
  ChaCha20Poly1305Seal(dst, subkey, nonce12, plaintext, aad);
  SecureZero(subkey, sizeof subkey);
}

bool XChaCha20Poly1305Open(uint8_t* dst, const uint8_t key[kKeySize], const uint8_t nonce[kXNonceSize],
                           Bytes ciphertext, Bytes aad) {
  uint8_t subkey[kKeySize];
  uint8_t nonce12[kNonceSize];
  XSubkey(key, nonce, subkey, nonce12);
  bool ok = ChaCha20Poly1305Open(dst, subkey, nonce12, ciphertext, aad);
  SecureZero(subkey, sizeof subkey);
  return ok;
}

// Requests up to this size are served from the thread's bytes drawn ahead;
// larger ones (rare: junk datagrams) go to the generator directly.
constexpr size_t kBufferedRandomMax = 64;

void RandomBytes(uint8_t* out, size_t n) {
  // An empty request may come with a null pointer, which memcpy must never
  // be given, even for no bytes.
  if (n == 0) return;
  InitOnce();
  if (n <= kBufferedRandomMax) {
    ThreadContexts& t = Tls();
    if (t.randomLeft < n) {
      if (RAND_bytes(t.random, static_cast<int>(sizeof t.random)) != 1) Fatal("RAND_bytes");
      t.randomLeft = sizeof t.random;
    }
    // Each byte is handed out once and wiped from the buffer as it goes.
    t.randomLeft -= n;
    std::memcpy(out, t.random + t.randomLeft, n);
    SecureZero(t.random + t.randomLeft, n);
    return;
  }
  while (n > 0) {
    size_t chunk = n < kMaxChunk ? n : kMaxChunk;
    if (RAND_bytes(out, static_cast<int>(chunk)) != 1) Fatal("RAND_bytes");
    out += chunk;
    n -= chunk;
  }
}

uint64_t RandomBelow(uint64_t bound) {
  if (bound <= 1) return 0;
  // Values below 2^64 mod bound would make the low residues more likely;
  // drawing again when one comes up keeps the result uniform.
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    uint64_t r;
    RandomBytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    if (r >= threshold) return r % bound;
  }
}

namespace {
class SecureSource final : public Random {
 public:
  void Fill(std::span<uint8_t> out) override { RandomBytes(out.data(), out.size()); }
};
}  // namespace

Random& SecureRandom() {
  // Never destroyed: tasks that outlive static destruction may still draw.
  static SecureSource* source = new SecureSource;
  return *source;
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

}  // namespace bt::crypto
