// Decimal number parsing with the messages the configuration protocol passes
// on as causes: 'parsing "x": invalid syntax' and 'parsing "x": value out of
// range'. The two causes are shared identities (ErrNumberSyntax,
// ErrNumberRange) so callers can test for them through any wrapping.
#pragma once

#include "base/error.h"
#include "base/result.h"
#include <cstdint>
#include <string_view>

namespace bt::device {

const Error& ErrNumberSyntax();  // "invalid syntax"
const Error& ErrNumberRange();   // "value out of range"

// Digits only (no sign, no blanks); the value must fit in `bits` bits (1-64).
Result<uint64_t> ParseDecimalUint(std::string_view text, int bits = 64);
// An optional "+" or "-", then digits; the value must fit a signed `bits`-bit
// integer (1-64).
Result<int64_t> ParseDecimalInt(std::string_view text, int bits = 64);

}  // namespace bt::device
