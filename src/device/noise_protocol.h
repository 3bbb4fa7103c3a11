// Status: declarations final except that the device-bound operations
// (CreateMessageInitiation, ConsumeMessageInitiation, CreateMessageResponse,
// ConsumeMessageResponse of Device; BeginSymmetricSession and
// ReceivedWithKeypair of Peer) live with Device/Peer (noise_ops.cpp) and are
// built from the noise:: functions below.
//
// The WireGuard handshake (Noise IKpsk2 over X25519, ChaCha20-Poly1305 and
// BLAKE2s): wire records of the four message kinds, the per-peer Handshake
// record, the hashing/KDF helpers, and the cryptographic core of each
// handshake step as functions over a Handshake and explicit inputs. The
// core functions know nothing of devices, peers, logs or the network, so the
// whole exchange can be run and checked in one process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/byteorder.h"
#include "base/error.h"
#include "base/sync.h"
#include "device/constants.h"
#include "device/noise_types.h"

#include "tai64n/tai64n.h"

namespace bt::device {

constexpr uint32_t MessageUnknownType = 0;
constexpr size_t MessageHandshakeSize = MessageInitiationSize;

// ---------------------------------------------------------------------------
// Hashing and key derivation. Inputs and outputs are 32 bytes unless noted;
// outputs may alias inputs.

using Bytes = std::span<const uint8_t>;

// BLAKE2s-256("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s").
const std::array<uint8_t, 32>& InitialChainKey();
// BLAKE2s-256(InitialChainKey || "WireGuard v1 zx2c4 Jason@zx2c4.com").
const std::array<uint8_t, 32>& InitialHash();
// The nonce of every AEAD operation inside the handshake.
extern const std::array<uint8_t, 12> ZeroNonce;

// dst = BLAKE2s-256(h || data).
void MixHash(uint8_t dst[32], const uint8_t h[32], Bytes data);
// HMAC-BLAKE2s of in0, or of in0 || in1.
void HMAC1(uint8_t sum[32], Bytes key, Bytes in0);
void HMAC2(uint8_t sum[32], Bytes key, Bytes in0, Bytes in1);
// The WireGuard HKDF; the pseudo-random key is wiped afterwards.
void KDF1(uint8_t t0[32], Bytes key, Bytes input);
void KDF2(uint8_t t0[32], uint8_t t1[32], Bytes key, Bytes input);
void KDF3(uint8_t t0[32], uint8_t t1[32], uint8_t t2[32], Bytes key, Bytes input);

// Zero bytes to append to a transport plaintext of `packetSize` bytes so its
// length is a multiple of PaddingMultiple without exceeding `mtu` (0 = no cap).
size_t CalculatePaddingSize(size_t packetSize, int mtu);

// ---------------------------------------------------------------------------
// The per-peer handshake record.

enum HandshakeState : int {
  kHandshakeZeroed = 0,
  kHandshakeInitiationCreated = 1,
  kHandshakeInitiationConsumed = 2,
  kHandshakeResponseCreated = 3,
  kHandshakeResponseConsumed = 4,
};
// "handshakeZeroed" ... or "Handshake(UNKNOWN:%d)".
std::string HandshakeStateString(HandshakeState s);

struct Handshake {
  // Guards every field but remoteStatic. In the engine's order it comes
  // after the peers lock and before the peer's keypairs and endpoint locks
  // and the index table's; those belong to other objects, so the order is
  // kept by the callers (see device.h).
  mutable ::bt::SharedMutex mutex;
  HandshakeState state GUARDED_BY(mutex) = kHandshakeZeroed;
  std::array<uint8_t, 32> hash GUARDED_BY(mutex){};
  std::array<uint8_t, 32> chainKey GUARDED_BY(mutex){};
  NoisePresharedKey presharedKey GUARDED_BY(mutex);
  NoisePrivateKey localEphemeral GUARDED_BY(mutex);
  uint32_t localIndex GUARDED_BY(mutex) = 0;  // 0 when none
  uint32_t remoteIndex GUARDED_BY(mutex) = 0;
  // The peer's identity: set before the peer is shared (NewPeer, a detached
  // peer of the configuration) and never changed, so read without the lock.
  NoisePublicKey remoteStatic;
  NoisePublicKey remoteEphemeral GUARDED_BY(mutex);
  std::array<uint8_t, 32> precomputedStaticStatic GUARDED_BY(mutex){};
  tai64n::Timestamp lastTimestamp GUARDED_BY(mutex){};
  // Monotonic times (Clock::Now, ns); 0 means never.
  MonoTime lastInitiationConsumption GUARDED_BY(mutex){};
  MonoTime lastSentHandshake GUARDED_BY(mutex){};

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  // hash = MixHash(hash, data).
  void MixHash(Bytes data) REQUIRES(mutex);
  // chainKey = KDF1(chainKey, data).
  void MixKey(Bytes data) REQUIRES(mutex);
  // Wipes localEphemeral, remoteEphemeral, chainKey and hash; localIndex = 0;
  // state = kHandshakeZeroed. The caller holds `mutex` for writing and has
  // removed localIndex from the index table.
  void Clear() REQUIRES(mutex);
};

// ---------------------------------------------------------------------------
// Wire records. All integers little-endian. MarshalTo writes exactly Size
// bytes and fails (false) when dst is shorter; Unmarshal reads the first
// Size bytes and fails when src is shorter. Neither allocates.

struct MessageInitiation {
  static constexpr size_t Size = MessageInitiationSize;  // 148
  uint32_t Type = 0;
  uint32_t Sender = 0;
  NoisePublicKey Ephemeral;
  std::array<uint8_t, NoisePublicKeySize + 16> Static{};
  std::array<uint8_t, 12 + 16> Timestamp{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  bool MarshalTo(std::span<uint8_t> dst) const;
  bool Unmarshal(std::span<const uint8_t> src);
};

struct MessageResponse {
  static constexpr size_t Size = MessageResponseSize;  // 92
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  NoisePublicKey Ephemeral;
  std::array<uint8_t, 16> Empty{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  bool MarshalTo(std::span<uint8_t> dst) const;
  bool Unmarshal(std::span<const uint8_t> src);
};

struct MessageCookieReply {
  static constexpr size_t Size = MessageCookieReplySize;  // 64
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, 16 + 16> Cookie{};

  bool MarshalTo(std::span<uint8_t> dst) const;
  bool Unmarshal(std::span<const uint8_t> src);
};

// The 16-byte header of a transport data message; the sealed content follows.
struct MessageTransport {
  static constexpr size_t HeaderSize = MessageTransportHeaderSize;  // 16
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  uint64_t Counter = 0;

  bool MarshalTo(std::span<uint8_t> dst) const;
  bool Unmarshal(std::span<const uint8_t> src);
};

// ---------------------------------------------------------------------------
// The cryptographic core of the handshake steps. Each works on one Handshake
// and explicit inputs; locking is stated per function. Secret intermediates
// are wiped before returning. Message Type fields are the fixed kind numbers
// (1, 2); the caller substitutes the obfuscated wire value after building
// and restores the kind number before processing. MAC fields are left zero.

namespace noise {

// Removes the handshake's previous local index from the index table and
// allocates a fresh one for this handshake, storing it in *index.
using IndexAllocator = std::function<Error(uint32_t* index)>;

// Initiator, CreateMessageInitiation. Caller holds the static-identity read
// lock and hs.mutex for writing. Uses hs.remoteStatic,
// hs.precomputedStaticStatic; `localStatic` is the device's public key and
// `now` the current TAI64N time. On success hs.state is
// kHandshakeInitiationCreated and hs.localIndex = out->Sender. Fails with
// ErrInvalidPublicKey() (low-order remote key, or no static-static secret)
// or the allocator's error.
Error BuildInitiation(Handshake& hs, const NoisePublicKey& localStatic, const tai64n::Timestamp& now,
                      const IndexAllocator& newIndex, MessageInitiation* out) REQUIRES(hs.mutex);

// Responder, first half of ConsumeMessageInitiation (no peer known yet):
// derives hash/chainKey from the message and the device's static key pair
// and opens the initiator's static key. Caller holds the static-identity
// read lock. False when Type is not 1, on a low-order ephemeral key or a bad
// tag.
struct InitiationOpening {
  std::array<uint8_t, 32> hash{};
  std::array<uint8_t, 32> chainKey{};
  NoisePublicKey peerStatic;
  ~InitiationOpening();
};
bool OpenInitiation(const MessageInitiation& msg, const NoisePrivateKey& localPrivate,
                    const NoisePublicKey& localPublic, InitiationOpening* opening);

enum class InitiationVerdict { kAccepted, kInvalid, kReplay, kFlood };

// Responder, second half, on the handshake of the peer whose public key is
// opening.peerStatic. Takes hs.mutex itself (read, then write). `now` is the
// monotonic time used for the flood rule; *timestamp receives the opened
// TAI64N value (for the replay log line) whenever it could be opened. Only
// kAccepted changes the handshake: hash, chainKey, remoteIndex,
// remoteEphemeral, lastTimestamp, lastInitiationConsumption, state =
// kHandshakeInitiationConsumed. The opening is wiped.
InitiationVerdict AcceptInitiation(Handshake& hs, const MessageInitiation& msg, InitiationOpening& opening,
                                   MonoTime now, tai64n::Timestamp* timestamp) EXCLUDES(hs.mutex);

// Responder, CreateMessageResponse. Caller holds hs.mutex for writing. Fails
// with "handshake initiation must be consumed first" unless hs.state is
// kHandshakeInitiationConsumed; otherwise ErrInvalidPublicKey() or the
// allocator's error. On success hs.state is kHandshakeResponseCreated.
const Error& ErrHandshakeNotConsumed();
Error BuildResponse(Handshake& hs, const IndexAllocator& newIndex, MessageResponse* out) REQUIRES(hs.mutex);

// Initiator, ConsumeMessageResponse, on the handshake found under
// msg.Receiver. Caller holds the static-identity read lock; this takes
// hs.mutex itself (read, then write). False when Type is not 2, the state is
// not kHandshakeInitiationCreated, a DH result is low-order or the tag fails,
// or when the handshake moved on while the response was being checked (a
// new initiation or a duplicate response won the race). On success hs.state
// is kHandshakeResponseConsumed.
bool ProcessResponse(Handshake& hs, const MessageResponse& msg, const NoisePrivateKey& localPrivate) EXCLUDES(hs.mutex);

// The transport keys of a finished handshake.
struct SessionKeys {
  std::array<uint8_t, 32> send{};
  std::array<uint8_t, 32> receive{};
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  ~SessionKeys();
};

// First half of BeginSymmetricSession. Caller holds hs.mutex for writing.
// From kHandshakeResponseConsumed (initiator) or kHandshakeResponseCreated
// (responder): derives the keys, wipes chainKey, hash and localEphemeral and
// sets state = kHandshakeZeroed. hs.localIndex is left for the caller, which
// swaps the index-table entry to the keypair and then zeroes it. Any other
// state fails with "invalid state for keypair derivation: <state name>" and
// changes nothing.
Error DeriveSessionKeys(Handshake& hs, SessionKeys* keys) REQUIRES(hs.mutex);

}  // namespace noise

}  // namespace bt::device
