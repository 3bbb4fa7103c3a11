#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/format.h"
#include "base/wipe.h"

namespace bt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) map[static_cast<uint8_t>(kAlphabet[i])] = i;
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

bool IsLineBreak(uint8_t c) { return c == '\n' || c == '\r'; }

Error CorruptInput(size_t offset) { return Error::New(Sprintf("illegal base64 data at input byte %d", offset)); }

// Decodes one quantum starting at src[si] (line breaks skipped) and appends
// its bytes to out. Returns the error, if any; `si` moves past what was read.
// The reported offsets follow the usual conventions of Base64 decoders so that
// messages name the byte a user has to look at.
Error DecodeQuantum(std::string_view src, size_t& si, std::string& out) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  Error err;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return Error();
      // Padding is required, so a short final quantum is an error.
      return CorruptInput(si - static_cast<size_t>(j));
    }
    const uint8_t in = static_cast<uint8_t>(src[si]);
    ++si;
    const uint8_t v = kDecodeMap[in];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsLineBreak(in)) {
      --j;  // a line break does not count as a character of the quantum
      continue;
    }
    if (in != '=') return CorruptInput(si - 1);
    // Padding: only after two or three data characters.
    if (j == 0 || j == 1) return CorruptInput(si - 1);
    if (j == 2) {
      // "==" expected; the first '=' is consumed.
      while (si < src.size() && IsLineBreak(static_cast<uint8_t>(src[si]))) ++si;
      if (si == src.size()) return CorruptInput(src.size());
      if (src[si] != '=') return CorruptInput(si - 1);
      ++si;
    }
    while (si < src.size() && IsLineBreak(static_cast<uint8_t>(src[si]))) ++si;
    if (si < src.size()) err = CorruptInput(si);  // data after the padding
    dlen = j;
    break;
  }
  const uint32_t val =
      (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | uint32_t{dbuf[3]};
  const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
  out.append(bytes, static_cast<size_t>(dlen - 1));
  return err;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = n - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Error Base64Decode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  size_t si = 0;
  while (si < text.size()) {
    Error err = DecodeQuantum(text, si, *out);
    if (err) {
      // The partial result may hold secret material (keys); do not leave it
      // behind in the caller's buffer.
      SecureZero(*out);
      out->clear();
      return err;
    }
  }
  return Error();
}

}  // namespace bt
