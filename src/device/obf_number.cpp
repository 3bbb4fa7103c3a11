#include "device/obf_number.h"

#include <limits>

#include "base/format.h"

namespace bt::device {

const Error& ErrNumberSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

const Error& ErrNumberRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

namespace {

Error NumberError(std::string_view text, const Error& cause) {
  return Error::Wrap(Sprintf("parsing %s: %v", Quote(text), cause), cause);
}

// Accumulates digits into `out`; false on a non-digit or an empty run. Sets
// `overflow` when the value exceeds `limit` (digits are still checked so a
// syntax error wins over a range error, as the text is wrong either way).
bool Digits(std::string_view digits, uint64_t limit, uint64_t& out, bool& overflow) {
  if (digits.empty()) return false;
  out = 0;
  overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (!overflow && (out > (limit - d) / 10)) overflow = true;
    if (!overflow) out = out * 10 + d;
  }
  return true;
}

}  // namespace

Result<uint64_t> ParseDecimalUint(std::string_view text, int bits) {
  if (bits < 1 || bits > 64) bits = 64;
  const uint64_t limit = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!Digits(text, limit, v, overflow)) return NumberError(text, ErrNumberSyntax());
  if (overflow) return NumberError(text, ErrNumberRange());
  return v;
}

Result<int64_t> ParseDecimalInt(std::string_view text, int bits) {
  if (bits < 1 || bits > 64) bits = 64;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Magnitudes up to 2^(bits-1) - 1, or 2^(bits-1) for a negative value.
  const uint64_t maxPos = (uint64_t{1} << (bits - 1)) - 1;
  const uint64_t limit = negative ? maxPos + 1 : maxPos;
  uint64_t mag = 0;
  bool overflow = false;
  if (!Digits(digits, limit, mag, overflow)) return NumberError(text, ErrNumberSyntax());
  if (overflow) return NumberError(text, ErrNumberRange());
  if (negative) {
    // -(2^63) has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<int64_t>(~mag + 1);
  }
  return static_cast<int64_t>(mag);
}

}  // namespace bt::device
