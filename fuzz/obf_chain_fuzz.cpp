// Decoy template and header range parsers, and the datagram classifier, on
// arbitrary input. Byte 0 picks the data length handed to a parsed chain and
// bytes 1-4 the paddings the classifier uses; the whole input is also the
// template text, the header text and the received datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "device/obf_chain.h"
#include "device/obfuscation.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bt::device;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = NewObfChain(text);
  if (!parsed.ok()) {
    Check(!parsed.error().message().empty());
  } else {
    const auto& chain = *parsed;
    Check(chain != nullptr);
    Check(chain->Spec == text);
    const std::vector<uint8_t> payload(size > 0 ? data[0] : 0, 0x5a);
    const size_t len = chain->ObfuscatedLen(payload.size());
    // Huge counts are legal; write a capped prefix the way the sender does.
    const size_t cap = len < 4096 ? len : 4096;
    std::vector<uint8_t> out(cap);
    chain->Obfuscate(out, payload, bt::crypto::SecureRandom());
    Check(DecoyLen(*chain) <= bt::device::MaxMessageSize);
  }

  auto parsedHeader = NewMagicHeader(text);
  if (parsedHeader.ok()) {
    const auto& header = *parsedHeader;
    Check(header.start <= header.end);
    auto again = NewMagicHeader(header.GenSpec());
    Check(again.ok() && *again == header);
    Check(header.Contains(header.Generate(bt::crypto::SecureRandom())));
  }

  ObfuscationSettings s;
  if (size >= 5) {
    // Signed paddings, negative ones included, around the message sizes.
    s.paddings.init = static_cast<int8_t>(data[1]) * 8;
    s.paddings.response = static_cast<int8_t>(data[2]) * 8;
    s.paddings.cookie = static_cast<int8_t>(data[3]) * 8;
    s.paddings.transport = static_cast<int8_t>(data[4]) * 8;
    s.headers.transport.Store(MagicHeader{0, 0xffffffffu});
  }
  const auto got = DeterminePacketTypeAndPadding(s, std::span<const uint8_t>(data, size), 0);
  Check(got.kind <= 4);
  Check(got.kind == 0 ? got.padding == 0 : got.padding >= 0 && static_cast<size_t>(got.padding) + 16 <= size);
  return 0;
}
