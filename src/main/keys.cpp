#include "main/keys.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/wipe.h"
#include "crypto/crypto.h"
#include "device/noise_types.h"
#include "main/text.h"

namespace bt::mainpkg {

namespace {

std::string_view AsText(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

void GeneratePrivateKey(std::string* base64) {
  device::NoisePrivateKey key;                         // wiped when it goes
  (void)device::NoisePrivateKey::NewPrivateKey(&key);  // always succeeds: the source aborts instead
  *base64 = Base64Encode(AsText(key.data(), key.size()));
}

void GeneratePresharedKey(std::string* base64) {
  device::NoisePresharedKey key;  // wiped when it goes
  crypto::RandomBytes(key.data(), key.size());
  *base64 = Base64Encode(AsText(key.data(), key.size()));
}

Error PublicKeyFromPrivate(std::string_view privateBase64, std::string* publicBase64) {
  const std::string_view text = TrimSpace(privateBase64);
  if (text.empty()) return Error::New("no private key on standard input");
  // Decoding never grows the buffer past its first reservation, so the
  // key's bytes live in this one block, wiped below.
  std::string raw;
  Error decodeError = Base64Decode(text, &raw);
  const size_t size = raw.size();
  device::NoisePrivateKey key;
  if (!decodeError && size == key.size()) {
    std::copy(raw.begin(), raw.end(), key.bytes.begin());
    key.Clamp();
  }
  SecureZero(raw);
  if (decodeError) return Error::New("the private key is not valid Base64");
  if (size != key.size()) {
    return Error::New(
        Sprintf("not a private key: it decodes to %d bytes, a key is 32 (44 characters of Base64)", size));
  }
  const device::NoisePublicKey pub = key.PublicKey();
  *publicBase64 = Base64Encode(AsText(pub.data(), pub.size()));
  return Error();
}

}  // namespace bt::mainpkg
