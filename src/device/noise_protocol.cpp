/*
 * Implements the Noise handshake arithmetic: BLAKE2s hashing and HKDF-style derivation, zero-nonce
 * ChaCha20-Poly1305 for handshake payloads, padding sizes, the little-endian wire records, the
 * four handshake steps and session-key derivation. A Handshake goes from zeroed to initiation
 * created or consumed, then to response consumed or created, and DeriveSessionKeys zeroes it
 * again. The receiving steps compute into locals under the handshake's read lock, then take the
 * write lock and check the state again before committing. The build steps expect the caller to
 * hold the write lock.
 */
#include "device/noise_protocol.h"
#include "base/sync.h"

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "crypto/crypto.h"

namespace bt::device {

namespace {

// Hashed without its terminating NUL to give the initial chain key.
constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// Mixed in after the chain key to give the initial hash, also without the NUL.
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes TextBytes(const char* s, size_t n) { return Bytes(reinterpret_cast<const uint8_t*>(s), n); }

// Wipes a fixed buffer when leaving scope, so every early return of the
// handshake steps leaves no secret on the stack.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};
  ~Secret() { crypto::SecureZero(b.data(), N); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  Bytes bytes() const { return Bytes(b.data(), N); }
};

// Each key passed here comes fresh from a KDF step and seals a single payload, which is why the
// nonce is a constant zero.
void Seal(uint8_t* dst, const uint8_t key[32], Bytes plaintext, Bytes aad) {
  crypto::ChaCha20Poly1305Seal(dst, key, ZeroNonce.data(), plaintext, aad);
}
bool Open(uint8_t* dst, const uint8_t key[32], Bytes ciphertext, Bytes aad) {
  return crypto::ChaCha20Poly1305Open(dst, key, ZeroNonce.data(), ciphertext, aad);
}

// The check is strictly later: an initiation that carries the same timestamp as the last accepted
// one counts as a replay.
bool TimestampAfter(const tai64n::Timestamp& a, const tai64n::Timestamp& b) { return a.After(b); }

}  // namespace

const std::array<uint8_t, 12> ZeroNonce{};

const std::array<uint8_t, 32>& InitialChainKey() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    crypto::Blake2s256({TextBytes(kConstruction, sizeof(kConstruction) - 1)}, k.data());
    return k;
  }();
  return key;
}

const std::array<uint8_t, 32>& InitialHash() {
  static const std::array<uint8_t, 32> hash = [] {
    std::array<uint8_t, 32> h{};
    crypto::Blake2s256({Bytes(InitialChainKey()), TextBytes(kIdentifier, sizeof(kIdentifier) - 1)}, h.data());
    return h;
  }();
  return hash;
}

void MixHash(uint8_t dst[32], const uint8_t h[32], Bytes data) { crypto::Blake2s256({Bytes(h, 32), data}, dst); }

void HMAC1(uint8_t sum[32], Bytes key, Bytes in0) { crypto::HmacBlake2s(key, {in0}, sum); }

void HMAC2(uint8_t sum[32], Bytes key, Bytes in0, Bytes in1) { crypto::HmacBlake2s(key, {in0, in1}, sum); }

// The outputs may alias the key or the input, so everything is computed into
// locals first.
void KDF1(uint8_t t0[32], Bytes key, Bytes input) {
  // HKDF shape: prk = HMAC(key, input), then t0 = HMAC(prk, 0x01); KDF2 and KDF3 feed each output
  // into the next as HMAC(prk, previous || counter byte).
  Secret<32> prk, o0;
  static const uint8_t one = 1;
  HMAC1(prk.data(), key, input);
  HMAC1(o0.data(), prk.bytes(), Bytes(&one, 1));
  std::memcpy(t0, o0.data(), 32);
}

void KDF2(uint8_t t0[32], uint8_t t1[32], Bytes key, Bytes input) {
  Secret<32> prk, o0, o1;
  static const uint8_t one = 1, two = 2;
  HMAC1(prk.data(), key, input);
  HMAC1(o0.data(), prk.bytes(), Bytes(&one, 1));
  HMAC2(o1.data(), prk.bytes(), o0.bytes(), Bytes(&two, 1));
  std::memcpy(t0, o0.data(), 32);
  std::memcpy(t1, o1.data(), 32);
}

void KDF3(uint8_t t0[32], uint8_t t1[32], uint8_t t2[32], Bytes key, Bytes input) {
  Secret<32> prk, o0, o1, o2;
  static const uint8_t one = 1, two = 2, three = 3;
  HMAC1(prk.data(), key, input);
  HMAC1(o0.data(), prk.bytes(), Bytes(&one, 1));
  HMAC2(o1.data(), prk.bytes(), o0.bytes(), Bytes(&two, 1));
  HMAC2(o2.data(), prk.bytes(), o1.bytes(), Bytes(&three, 1));
  std::memcpy(t0, o0.data(), 32);
  std::memcpy(t1, o1.data(), 32);
  std::memcpy(t2, o2.data(), 32);
}

// Returns the number of padding bytes that round packetSize up to a multiple of PaddingMultiple,
// without taking the padded size past the MTU.
size_t CalculatePaddingSize(size_t packetSize, int mtu) {
  const size_t m = PaddingMultiple;
  if (mtu <= 0) {
    // Without an MTU there is nothing to cap at. A negative MTU cannot come
    // from the adapter; treat it like none rather than wrap around.
    return (packetSize + m - 1) / m * m - packetSize;
  }
  const size_t cap = size_t(mtu);
  size_t last = packetSize;
  // A packet longer than the MTU is padded on its remainder. For example, packetSize 1500 with mtu
  // 1420 gives last = 80, which is then rounded up to a multiple of m.
  if (last > cap) last %= cap;
  size_t padded = (last + m - 1) / m * m;
  // Example: last = 1419 with mtu 1420 yields 1 byte whenever rounding up would exceed 1420.
  if (padded > cap) padded = cap;
  return padded - last;
}

std::string HandshakeStateString(HandshakeState s) {
  switch (s) {
    case kHandshakeZeroed: return "handshakeZeroed";
    case kHandshakeInitiationCreated: return "handshakeInitiationCreated";
    case kHandshakeInitiationConsumed: return "handshakeInitiationConsumed";
    case kHandshakeResponseCreated: return "handshakeResponseCreated";
    case kHandshakeResponseConsumed: return "handshakeResponseConsumed";
  }
  // Values outside the enumeration print their number instead of falling off the switch.
  return Sprintf("Handshake(UNKNOWN:%d)", int(s));
}

// ---------------------------------------------------------------------------

Handshake::~Handshake() {
  crypto::SecureZero(hash);
  crypto::SecureZero(chainKey);
  crypto::SecureZero(precomputedStaticStatic);
  // Keys wipe themselves.
}

void Handshake::MixHash(Bytes data) { device::MixHash(hash.data(), hash.data(), data); }

// KDF1 works through locals, so chainKey can be both the key and the destination in this call.
void Handshake::MixKey(Bytes data) { KDF1(chainKey.data(), chainKey, data); }

void Handshake::Clear() {
  // Leaves remoteStatic, presharedKey, precomputedStaticStatic and lastTimestamp untouched, so
  // AcceptInitiation can still reject an old initiation after the clear.
  crypto::SecureZero(localEphemeral.bytes);
  crypto::SecureZero(remoteEphemeral.bytes);
  crypto::SecureZero(chainKey);
  crypto::SecureZero(hash);
  // Resetting to 0 does not touch the index table: a caller that must withdraw the index deletes
  // it before clearing.
  localIndex = 0;
  state = kHandshakeZeroed;
}

// ---------------------------------------------------------------------------
// Wire records.

namespace {

template <size_t N>
uint8_t* Put(uint8_t* p, const std::array<uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
  return p + N;
}
template <size_t N>
const uint8_t* Get(const uint8_t* p, std::array<uint8_t, N>& a) {
  std::memcpy(a.data(), p, N);
  return p + N;
}

}  // namespace

bool MessageInitiation::MarshalTo(std::span<uint8_t> dst) const {
  // Once Size is checked, the fields are written back to back: type and sender as little-endian
  // 32-bit words, the ephemeral key from offset 8, then static, timestamp, MAC1 and MAC2.
  if (dst.size() < Size) return false;
  uint8_t* p = dst.data();
  PutUint32LE(p, Type);
  PutUint32LE(p + 4, Sender);
  p = Put(p + 8, Ephemeral.bytes);
  p = Put(p, Static);
  p = Put(p, Timestamp);
  p = Put(p, MAC1);
  Put(p, MAC2);
  return true;
}

bool MessageInitiation::Unmarshal(std::span<const uint8_t> src) {
  // Shorter input is refused before any byte is read; trailing extra bytes are ignored.
  if (src.size() < Size) return false;
  const uint8_t* p = src.data();
  Type = Uint32LE(p);
  Sender = Uint32LE(p + 4);
  p = Get(p + 8, Ephemeral.bytes);
  p = Get(p, Static);
  p = Get(p, Timestamp);
  p = Get(p, MAC1);
  Get(p, MAC2);
  return true;
}

bool MessageResponse::MarshalTo(std::span<uint8_t> dst) const {
  if (dst.size() < Size) return false;
  uint8_t* p = dst.data();
  PutUint32LE(p, Type);
  PutUint32LE(p + 4, Sender);
  PutUint32LE(p + 8, Receiver);
  p = Put(p + 12, Ephemeral.bytes);
  p = Put(p, Empty);
  p = Put(p, MAC1);
  Put(p, MAC2);
  return true;
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> src) {
  if (src.size() < Size) return false;
  const uint8_t* p = src.data();
  Type = Uint32LE(p);
  Sender = Uint32LE(p + 4);
  Receiver = Uint32LE(p + 8);
  p = Get(p + 12, Ephemeral.bytes);
  p = Get(p, Empty);
  p = Get(p, MAC1);
  Get(p, MAC2);
  return true;
}

bool MessageCookieReply::MarshalTo(std::span<uint8_t> dst) const {
  if (dst.size() < Size) return false;
  uint8_t* p = dst.data();
  PutUint32LE(p, Type);
  PutUint32LE(p + 4, Receiver);
  p = Put(p + 8, Nonce);
  Put(p, Cookie);
  return true;
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> src) {
  if (src.size() < Size) return false;
  const uint8_t* p = src.data();
  Type = Uint32LE(p);
  Receiver = Uint32LE(p + 4);
  p = Get(p + 8, Nonce);
  Get(p, Cookie);
  return true;
}

bool MessageTransport::MarshalTo(std::span<uint8_t> dst) const {
  // Only the fixed header is checked for and written; the bytes after it are left alone.
  if (dst.size() < HeaderSize) return false;
  PutUint32LE(dst.data(), Type);
  PutUint32LE(dst.data() + MessageTransportOffsetReceiver, Receiver);
  PutUint64LE(dst.data() + MessageTransportOffsetCounter, Counter);
  return true;
}

bool MessageTransport::Unmarshal(std::span<const uint8_t> src) {
  if (src.size() < HeaderSize) return false;
  Type = Uint32LE(src.data());
  Receiver = Uint32LE(src.data() + MessageTransportOffsetReceiver);
  Counter = Uint64LE(src.data() + MessageTransportOffsetCounter);
  return true;
}

// ---------------------------------------------------------------------------
// Handshake steps.

namespace noise {

const Error& ErrHandshakeNotConsumed() {
  static const Error e = Error::New("handshake initiation must be consumed first");
  return e;
}

Error BuildInitiation(Handshake& hs, const NoisePublicKey& localStatic, const tai64n::Timestamp& now,
                      const IndexAllocator& newIndex, MessageInitiation* out) {
  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  // From here the handshake is being overwritten, so any later error leaves it half-built.
  if (Error err = NoisePrivateKey::NewPrivateKey(&hs.localEphemeral)) return err;

  // The hash starts from the responder's static key, which the initiator already knows.
  hs.MixHash(hs.remoteStatic.bytes);

  MessageInitiation msg;
  msg.Type = MessageInitiationType;
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  hs.MixKey(msg.Ephemeral.bytes);
  hs.MixHash(msg.Ephemeral.bytes);

  // es
  Secret<32> ss, key;
  if (Error err = hs.localEphemeral.SharedSecret(hs.remoteStatic, ss.data())) return err;
  // es: DH(local ephemeral, remote static) yields the next chain key and a single-use key that
  // seals the local static key, with the current hash as associated data.
  KDF2(hs.chainKey.data(), key.data(), hs.chainKey, ss.bytes());
  Seal(msg.Static.data(), key.data(), localStatic.bytes, hs.hash);
  hs.MixHash(msg.Static);

  // ss
  if (detail::ConstantTimeIsZero(hs.precomputedStaticStatic.data(), 32)) return ErrInvalidPublicKey();
  KDF2(hs.chainKey.data(), key.data(), hs.chainKey, hs.precomputedStaticStatic);
  Seal(msg.Timestamp.data(), key.data(), now.bytes, hs.hash);

  uint32_t index = 0;
  // Allocation comes after both seals and is the last step that can fail, so on success msg.Sender
  // equals hs.localIndex.
  if (Error err = newIndex(&index)) return err;
  hs.localIndex = index;
  msg.Sender = index;

  hs.MixHash(msg.Timestamp);
  hs.state = kHandshakeInitiationCreated;
  *out = msg;
  return Error();
}

InitiationOpening::~InitiationOpening() {
  crypto::SecureZero(hash);
  crypto::SecureZero(chainKey);
}

bool OpenInitiation(const MessageInitiation& msg, const NoisePrivateKey& localPrivate,
                    const NoisePublicKey& localPublic, InitiationOpening* o) {
  // Uses only the message and the local keys, without any handshake lock, because the peer is not
  // known until its static key is decrypted here.
  if (msg.Type != MessageInitiationType) return false;

  device::MixHash(o->hash.data(), InitialHash().data(), localPublic.bytes);
  device::MixHash(o->hash.data(), o->hash.data(), msg.Ephemeral.bytes);
  KDF1(o->chainKey.data(), InitialChainKey(), msg.Ephemeral.bytes);

  Secret<32> ss, key;
  // A failed DH rejects the message instead of returning an error.
  if (localPrivate.SharedSecret(msg.Ephemeral, ss.data())) return false;
  KDF2(o->chainKey.data(), key.data(), o->chainKey, ss.bytes());
  if (!Open(o->peerStatic.bytes.data(), key.data(), msg.Static, o->hash)) return false;
  device::MixHash(o->hash.data(), o->hash.data(), msg.Static);
  return true;
}

InitiationVerdict AcceptInitiation(Handshake& hs, const MessageInitiation& msg, InitiationOpening& o, MonoTime now,
                                   tai64n::Timestamp* timestamp) {
  Secret<32> key;
  tai64n::Timestamp ts;
  bool replay = false, flood = false;
  {
    ReaderLock lock(hs.mutex);
    // Without the static-static secret the timestamp cannot be opened, so the message counts as
    // invalid.
    if (detail::ConstantTimeIsZero(hs.precomputedStaticStatic.data(), 32)) return InitiationVerdict::kInvalid;
    KDF2(o.chainKey.data(), key.data(), o.chainKey, hs.precomputedStaticStatic);
    if (!Open(ts.bytes.data(), key.data(), msg.Timestamp, o.hash)) return InitiationVerdict::kInvalid;
    device::MixHash(o.hash.data(), o.hash.data(), msg.Timestamp);
    // Here both tests only read state; a replay outranks a flood in the verdict.
    replay = !TimestampAfter(ts, hs.lastTimestamp);
    // Flood means an earlier consumption exists and this one falls within HandshakeInitationRate
    // of it; a zero time means no initiation has been consumed yet.
    flood = hs.lastInitiationConsumption != MonoTime{} && now - hs.lastInitiationConsumption <= HandshakeInitationRate;
  }
  if (timestamp) *timestamp = ts;
  if (replay) return InitiationVerdict::kReplay;
  if (flood) return InitiationVerdict::kFlood;

  WriterLock lock(hs.mutex);
  // Another worker may have accepted a copy of this very initiation while
  // the lock was released; checking again keeps a replay from overwriting
  // the handshake that the first copy started.
  if (!TimestampAfter(ts, hs.lastTimestamp)) return InitiationVerdict::kReplay;
  if (hs.lastInitiationConsumption != MonoTime{} && now - hs.lastInitiationConsumption <= HandshakeInitationRate) {
    return InitiationVerdict::kFlood;
  }
  hs.hash = o.hash;
  hs.chainKey = o.chainKey;
  hs.remoteIndex = msg.Sender;
  hs.remoteEphemeral = msg.Ephemeral;
  hs.lastTimestamp = ts;
  // Kept monotonic: if the clock steps back, the negative difference still reads as a flood.
  if (now > hs.lastInitiationConsumption) hs.lastInitiationConsumption = now;
  hs.state = kHandshakeInitiationConsumed;
  lock.Unlock();
  // The handshake now holds these secrets, so the opening's copies are wiped.
  crypto::SecureZero(o.hash);
  crypto::SecureZero(o.chainKey);
  return InitiationVerdict::kAccepted;
}

Error BuildResponse(Handshake& hs, const IndexAllocator& newIndex, MessageResponse* out) {
  // Refuses before touching anything, so a handshake in any other state survives the call.
  if (hs.state != kHandshakeInitiationConsumed) return ErrHandshakeNotConsumed();

  uint32_t index = 0;
  // The index is registered before the ephemeral key is made, so a later failure leaves an index
  // pointing at a half-built handshake.
  if (Error err = newIndex(&index)) return err;
  hs.localIndex = index;

  MessageResponse msg;
  msg.Type = MessageResponseType;
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;

  if (Error err = NoisePrivateKey::NewPrivateKey(&hs.localEphemeral)) return err;
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  hs.MixHash(msg.Ephemeral.bytes);
  hs.MixKey(msg.Ephemeral.bytes);

  Secret<32> ss;
  // ee
  if (Error err = hs.localEphemeral.SharedSecret(hs.remoteEphemeral, ss.data())) return err;
  // ee and then se: the fresh local ephemeral is combined with the initiator's ephemeral, then
  // with its static key.
  hs.MixKey(ss.bytes());
  // se
  if (Error err = hs.localEphemeral.SharedSecret(hs.remoteStatic, ss.data())) return err;
  hs.MixKey(ss.bytes());

  // psk
  Secret<32> tau, key;
  // psk: KDF3 yields the next chain key, tau for the hash, and the key that seals the empty
  // payload.
  KDF3(hs.chainKey.data(), tau.data(), key.data(), hs.chainKey, hs.presharedKey.bytes);
  hs.MixHash(tau.bytes());

  Seal(msg.Empty.data(), key.data(), Bytes(), hs.hash);
  hs.MixHash(msg.Empty);
  hs.state = kHandshakeResponseCreated;
  *out = msg;
  return Error();
}

bool ProcessResponse(Handshake& hs, const MessageResponse& msg, const NoisePrivateKey& localPrivate) {
  if (msg.Type != MessageResponseType) return false;

  Secret<32> hash, chainKey, startHash;
  {
    ReaderLock lock(hs.mutex);
    // Only a handshake that is waiting for a response accepts one; all the work below goes into
    // locals.
    if (hs.state != kHandshakeInitiationCreated) return false;
    // A snapshot of the hash the response is computed against, compared again under the write
    // lock.
    startHash.b = hs.hash;

    device::MixHash(hash.data(), hs.hash.data(), msg.Ephemeral.bytes);
    KDF1(chainKey.data(), hs.chainKey, msg.Ephemeral.bytes);

    Secret<32> ss;
    // ee
    if (hs.localEphemeral.SharedSecret(msg.Ephemeral, ss.data())) return false;
    KDF1(chainKey.data(), chainKey.bytes(), ss.bytes());
    // se
    if (localPrivate.SharedSecret(msg.Ephemeral, ss.data())) return false;
    KDF1(chainKey.data(), chainKey.bytes(), ss.bytes());

    // psk
    Secret<32> tau, key;
    KDF3(chainKey.data(), tau.data(), key.data(), chainKey.bytes(), hs.presharedKey.bytes);
    device::MixHash(hash.data(), hash.data(), tau.bytes());

    uint8_t empty[1];
    // Any tag mismatch rejects the response and leaves the handshake unchanged.
    if (!Open(empty, key.data(), msg.Empty, hash.bytes())) return false;
    device::MixHash(hash.data(), hash.data(), msg.Empty);
  }

  WriterLock lock(hs.mutex);
  // The lock was released in between: a duplicate of this response may have
  // been consumed, or a new initiation created. Either way the values above
  // no longer belong to the handshake in the record.
  if (hs.state != kHandshakeInitiationCreated || !crypto::ConstantTimeEqual(hs.hash.data(), startHash.data(), 32)) {
    return false;
  }
  hs.hash = hash.b;
  hs.chainKey = chainKey.b;
  hs.remoteIndex = msg.Sender;
  hs.state = kHandshakeResponseConsumed;
  return true;
}

SessionKeys::~SessionKeys() {
  crypto::SecureZero(send);
  crypto::SecureZero(receive);
}

Error DeriveSessionKeys(Handshake& hs, SessionKeys* keys) {
  switch (hs.state) {
    case kHandshakeResponseConsumed:
      // Both sides take the same two outputs from the final chain key; the initiator sends with
      // the first, and the responder receives with it, so the two directions match.
      KDF2(keys->send.data(), keys->receive.data(), hs.chainKey, Bytes());
      keys->isInitiator = true;
      break;
    case kHandshakeResponseCreated:
      KDF2(keys->receive.data(), keys->send.data(), hs.chainKey, Bytes());
      keys->isInitiator = false;
      break;
    default: return Errorf("invalid state for keypair derivation: %v", HandshakeStateString(hs.state));
  }
  // The transcript secrets and the local ephemeral are wiped and the state reset, so a handshake
  // cannot yield keys twice; localIndex is left for the caller to move to the keypair.
  crypto::SecureZero(hs.chainKey);
  crypto::SecureZero(hs.hash);
  crypto::SecureZero(hs.localEphemeral.bytes);
  hs.state = kHandshakeZeroed;
  keys->localIndex = hs.localIndex;
  keys->remoteIndex = hs.remoteIndex;
  return Error();
}

}  // namespace noise

}  // namespace bt::device
