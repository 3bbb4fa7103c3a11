#include "device/noise_types.h"

#include <cstring>

#include "base/format.h"
#include "crypto/crypto.h"

namespace bt::device {

const Error& ErrInvalidPublicKey() {
  static const Error e = Error::New("invalid public key");
  return e;
}

namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoder's message for a bad byte names it as a Unicode code point and,
// when printable, the character itself: "U+0067 'g'".
Error InvalidByte(uint8_t c) {
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", unsigned(c));
  if (c >= 0x20 && c < 0x7f) {
    text += " '";
    text += char(c);
    text += "'";
  } else if (c >= 0xa1 && c != 0xad) {
    // Latin-1 printable characters, written as UTF-8.
    text += " '";
    text += char(0xc0 | (c >> 6));
    text += char(0x80 | (c & 0x3f));
    text += "'";
  }
  return Error::New(text);
}

}  // namespace

Error LoadExactHex(std::span<uint8_t> dst, std::string_view hex) {
  // Validate the whole text first so that dst is untouched on failure. An
  // invalid character is reported before a bad length, as it comes earlier.
  const size_t pairs = hex.size() / 2;
  for (size_t i = 0; i < pairs * 2; i++) {
    if (HexValue(uint8_t(hex[i])) < 0) return InvalidByte(uint8_t(hex[i]));
  }
  if (hex.size() % 2 == 1) {
    if (HexValue(uint8_t(hex.back())) < 0) return InvalidByte(uint8_t(hex.back()));
    return Error::New("encoding/hex: odd length hex string");
  }
  if (pairs != dst.size()) return Error::New("hex string does not fit the slice");
  for (size_t i = 0; i < pairs; i++) {
    dst[i] = uint8_t(HexValue(uint8_t(hex[2 * i])) << 4 | HexValue(uint8_t(hex[2 * i + 1])));
  }
  return Error();
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes);
  return out;
}

namespace detail {

bool ConstantTimeIsZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  // Keep the compiler from turning the loop into an early exit.
  volatile uint8_t v = acc;
  return v == 0;
}

bool ConstantTimeEquals(const uint8_t* a, const uint8_t* b, size_t n) { return crypto::ConstantTimeEqual(a, b, n); }

}  // namespace detail

NoisePresharedKey::~NoisePresharedKey() { crypto::SecureZero(bytes.data(), bytes.size()); }

NoisePrivateKey::~NoisePrivateKey() { crypto::SecureZero(bytes.data(), bytes.size()); }

Error NoisePrivateKey::NewPrivateKey(NoisePrivateKey* out) {
  crypto::RandomBytes(out->bytes.data(), out->bytes.size());
  out->Clamp();
  return Error();
}

void NoisePrivateKey::Clamp() {
  bytes[0] &= 248;
  bytes[31] = (bytes[31] & 127) | 64;
}

Error NoisePrivateKey::FromHex(std::string_view hex) {
  Error err = LoadExactHex(bytes, hex);
  if (!err) Clamp();
  return err;
}

Error NoisePrivateKey::FromMaybeZeroHex(std::string_view hex) {
  Error err = LoadExactHex(bytes, hex);
  if (err) return err;
  if (!IsZero()) Clamp();
  return Error();
}

NoisePublicKey NoisePrivateKey::PublicKey() const {
  NoisePublicKey pk;
  crypto::X25519Base(pk.bytes.data(), bytes.data());
  return pk;
}

Error NoisePrivateKey::SharedSecret(const NoisePublicKey& pk, uint8_t out[32]) const {
  if (!crypto::X25519(out, bytes.data(), pk.bytes.data())) {
    crypto::SecureZero(out, 32);
    return ErrInvalidPublicKey();
  }
  return Error();
}

size_t NoisePublicKeyHash::operator()(const NoisePublicKey& k) const noexcept {
  size_t h;
  std::memcpy(&h, k.bytes.data(), sizeof(h));
  return h;
}

}  // namespace bt::device
