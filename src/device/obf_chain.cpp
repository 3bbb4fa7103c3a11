#include "device/obf_chain.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "device/obf_number.h"

namespace bt::device {

namespace {

constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

// Saturating sum, so the total of huge counts stays at the maximum instead of wrapping:
// SatAdd(kSizeMax - 1, 5) gives kSizeMax.
size_t SatAdd(size_t a, size_t b) { return a > kSizeMax - b ? kSizeMax : a + b; }

// A count as written in a template; negative counts write nothing.
size_t CountLen(int64_t k) {
  if (k <= 0) return 0;
  // This cap only matters where size_t is narrower than 64 bits.
  return static_cast<uint64_t>(k) > kSizeMax ? kSizeMax : static_cast<size_t>(k);
}

class BytesObf final : public Obf {
 public:
  explicit BytesObf(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t ObfuscatedLen(size_t) const override { return bytes_.size(); }
  // A dst shorter than the bytes gets only their prefix.
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>, const Clock&, Random&) const override {
    const size_t n = std::min(dst.size(), bytes_.size());
    if (n > 0) std::memcpy(dst.data(), bytes_.data(), n);
  }

 private:
  std::vector<uint8_t> bytes_;
};

class TimestampObf final : public Obf {
 public:
  size_t ObfuscatedLen(size_t) const override { return 4; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>, const Clock& clock, Random&) const override {
    // Whole seconds, truncated to 32 bits. Floor division keeps pre-1970
    // clocks (only ever seen in tests) from rounding towards zero.
    const int64_t secs = std::chrono::floor<std::chrono::seconds>(clock.UnixNow().time_since_epoch()).count();
    // The cast keeps the low 32 bits, so the value wraps rather than saturates; it is then written
    // most significant byte first.
    const uint32_t t = static_cast<uint32_t>(secs);
    const uint8_t be[4] = {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                           static_cast<uint8_t>(t)};
    const size_t n = std::min<size_t>(dst.size(), 4);
    if (n > 0) std::memcpy(dst.data(), be, n);
  }
};

class RandObf final : public Obf {
 public:
  explicit RandObf(int64_t k) : len_(CountLen(k)) {}
  size_t ObfuscatedLen(size_t) const override { return len_; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>, const Clock&, Random& random) const override {
    const size_t n = std::min(dst.size(), len_);
    // Fill gets only the first n bytes, so nothing past the element's own length is touched.
    random.Fill(dst.first(n));
  }

 private:
  size_t len_;
};

// Random characters from an alphabet: each position takes a fresh random
// byte modulo the alphabet's size (the slight bias towards the first letters
// is part of the wire format; these bytes only need to look plausible).
class AlphabetObf : public Obf {
 public:
  AlphabetObf(int64_t k, std::string_view alphabet) : len_(CountLen(k)), alphabet_(alphabet) {}
  size_t ObfuscatedLen(size_t) const override { return len_; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>, const Clock&, Random& random) const override {
    const size_t n = std::min(dst.size(), len_);
    if (n == 0) return;
    random.Fill(dst.first(n));
    for (size_t i = 0; i < n; ++i) {
      // The random byte picks a letter by remainder; for example, byte 200 with the 52-letter
      // alphabet gives index 44, which is 'S'.
      dst[i] = static_cast<uint8_t>(alphabet_[dst[i] % alphabet_.size()]);
    }
  }

 private:
  size_t len_;
  std::string_view alphabet_;
};

class RandCharObf final : public AlphabetObf {
 public:
  explicit RandCharObf(int64_t k) : AlphabetObf(k, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") {}
};

class RandDigitObf final : public AlphabetObf {
 public:
  explicit RandDigitObf(int64_t k) : AlphabetObf(k, "0123456789") {}
};

class DataObf final : public Obf {
 public:
  size_t ObfuscatedLen(size_t n) const override { return n; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, const Clock&, Random&) const override {
    const size_t n = std::min(dst.size(), data.size());
    // memmove tolerates dst and data overlapping.
    if (n > 0) std::memmove(dst.data(), data.data(), n);
  }
};

class DataStringObf final : public Obf {
 public:
  size_t ObfuscatedLen(size_t n) const override {
    // Unpadded standard Base64: 4 characters per 3 bytes, 2 or 3 for a tail.
    return 4 * (n / 3) + (8 * (n % 3) + 5) / 6;
  }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, const Clock&, Random&) const override {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // put() stops writing at total, so a short dst receives a truncated prefix of the encoding.
    const size_t total = std::min(dst.size(), ObfuscatedLen(data.size()));
    size_t o = 0;
    const auto put = [&](uint32_t sextet) {
      if (o < total) dst[o++] = static_cast<uint8_t>(kAlphabet[sextet & 63]);
    };
    size_t i = 0;
    for (; i + 3 <= data.size() && o < total; i += 3) {
      const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
      put(v >> 18);
      put(v >> 12);
      put(v >> 6);
      put(v);
    }
    const size_t rest = data.size() - i;
    if (rest == 1 && o < total) {
      // A one-byte tail becomes two characters; for example, 0xFF gives sextets 63 and 48, which
      // is "/w".
      const uint32_t v = uint32_t{data[i]} << 16;
      put(v >> 18);
      put(v >> 12);
    } else if (rest == 2 && o < total) {
      const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
      put(v >> 18);
      put(v >> 12);
      put(v >> 6);
    }
  }
};

class DataSizeObf final : public Obf {
 public:
  explicit DataSizeObf(int64_t k) : len_(CountLen(k)) {}
  size_t ObfuscatedLen(size_t) const override { return len_; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, const Clock&, Random&) const override {
    // Big-endian in len_ bytes: the last byte is the lowest; bytes above the
    // 64-bit value are zero, and a short field drops the high-order bytes.
    const size_t n = std::min(dst.size(), len_);
    const uint64_t v = data.size();
    for (size_t i = 0; i < n; ++i) {
      // Worked example: with len_ = 2 and a payload of 300 bytes, position 0 gets 300 >> 8 = 0x01
      // and position 1 gets 0x2C. With len_ = 10, the first two positions are 0.
      const size_t fromEnd = len_ - 1 - i;  // byte significance of position i
      dst[i] = fromEnd < 8 ? static_cast<uint8_t>(v >> (8 * fromEnd)) : 0;
    }
  }

 private:
  size_t len_;
};

// ---------------------------------------------------------------------------
// Builders

using ObfBuilder = Result<std::unique_ptr<const Obf>> (*)(std::string_view arg);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return Errorf("invalid byte: U+%04X '%s'", b, std::string_view(&c, 1));
  return Errorf("invalid byte: U+%04X", b);
}

Result<std::unique_ptr<const Obf>> BuildBytes(std::string_view arg) {
  // The "0x" prefix is optional, so "0x" on its own leaves an empty argument and fails below.
  if (arg.substr(0, 2) == "0x") arg.remove_prefix(2);
  if (arg.empty()) return Error::New("empty argument");
  if (arg.size() % 2 != 0) return Error::New("odd amount of symbols");
  std::vector<uint8_t> bytes(arg.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexValue(arg[2 * i]);
    if (hi < 0) return InvalidHexByte(arg[2 * i]);
    const int lo = HexValue(arg[2 * i + 1]);
    if (lo < 0) return InvalidHexByte(arg[2 * i + 1]);
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // For example, "0xdead" yields the two bytes 0xDE and 0xAD.
  return std::unique_ptr<const Obf>(std::make_unique<BytesObf>(std::move(bytes)));
}

template <typename T>
Result<std::unique_ptr<const Obf>> BuildCounted(std::string_view arg) {
  // A tag written without an argument passes an empty view here. Any parse error is returned
  // unchanged and is wrapped by NewObfChain.
  Result<int64_t> k = ParseDecimalInt(arg, 64);
  if (!k.ok()) return k.error();
  return std::unique_ptr<const Obf>(std::make_unique<T>(*k));
}

template <typename T>
Result<std::unique_ptr<const Obf>> BuildPlain(std::string_view) {
  // Plain tags ignore any argument given to them.
  return std::unique_ptr<const Obf>(std::make_unique<T>());
}

struct BuilderEntry {
  std::string_view tag;
  ObfBuilder build;
};

// The fixed tag table; constant-initialised, so it is ready before any
// configuration can be parsed.
constexpr BuilderEntry kObfBuilders[] = {
    {"b", &BuildBytes},
    {"t", &BuildPlain<TimestampObf>},
    {"r", &BuildCounted<RandObf>},
    {"rc", &BuildCounted<RandCharObf>},
    {"rd", &BuildCounted<RandDigitObf>},
    {"d", &BuildPlain<DataObf>},
    {"ds", &BuildPlain<DataStringObf>},
    {"dz", &BuildCounted<DataSizeObf>},
};

ObfBuilder FindBuilder(std::string_view tag) {
  for (const auto& e : kObfBuilders) {
    // Tags must match exactly and are case-sensitive, so "rc" never resolves to the "r" entry.
    if (e.tag == tag) return e.build;
  }
  return nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first two blank-separated words of a tag's inside; the rest is ignored.
size_t FirstWords(std::string_view s, std::string_view words[2]) {
  size_t n = 0;
  size_t i = 0;
  // Stops after two words. The count returned (0, 1 or 2) tells the caller whether an argument was
  // present.
  while (n < 2) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    const size_t begin = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    words[n++] = s.substr(begin, i - begin);
  }
  return n;
}

}  // namespace

size_t ObfChain::ObfuscatedLen(size_t dataLen) const {
  size_t total = 0;
  for (const auto& o : obfs) total = SatAdd(total, o->ObfuscatedLen(dataLen));
  return total;
}

void ObfChain::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, Random& random,
                         const Clock* clock) const {
  // A null clock means the real clock; tests pass their own.
  const Clock& c = clock ? *clock : RealClock();
  size_t pos = 0;
  for (const auto& o : obfs) {
    // Elements that start at or beyond the end of dst are skipped. The element that crosses the
    // end is given only the remaining bytes.
    if (pos >= dst.size()) break;
    const size_t m = std::min(o->ObfuscatedLen(data.size()), dst.size() - pos);
    o->Obfuscate(dst.subspan(pos, m), data, c, random);
    pos += m;
  }
}

Result<std::shared_ptr<const ObfChain>> NewObfChain(std::string_view text) {
  auto chain = std::make_shared<ObfChain>();
  std::vector<Error> errs;
  size_t cursor = 0;
  while (true) {
    // Text between tags is skipped, and tags do not nest. For example, "<b 0x01>x<r 4>" gives two
    // elements and drops the 'x'.
    const size_t open = text.find('<', cursor);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('>', open + 1);
    // A missing '>' returns at once, discarding any tag errors already collected.
    if (close == std::string_view::npos) return Error::New("missing enclosing >");
    std::string_view words[2];
    const size_t n = FirstWords(text.substr(open + 1, close - open - 1), words);
    if (n == 0) {
      errs.push_back(Error::New("empty tag"));
    } else if (ObfBuilder build = FindBuilder(words[0]); build == nullptr) {
      errs.push_back(Errorf("unknown tag <%s>", words[0]));
    } else {
      Result<std::unique_ptr<const Obf>> element = build(n > 1 ? words[1] : std::string_view());
      if (!element.ok()) {
        errs.push_back(Errorf("failed to build <%s>: %w", words[0], element.error()));
      } else {
        chain->obfs.push_back(std::move(*element));
      }
    }
    cursor = close + 1;
  }
  // On any error the partly built chain is discarded, and the joined error names every failing
  // tag.
  if (!errs.empty()) return Error::Join(errs);
  // Spec keeps the full template text, including anything outside the tags.
  chain->Spec = std::string(text);
  return std::shared_ptr<const ObfChain>(std::move(chain));
}

}  // namespace bt::device
