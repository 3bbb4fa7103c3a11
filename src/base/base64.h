// Standard Base64 (RFC 4648 alphabet, '=' padding). Keys in configuration
// files and protected blobs on the console travel in this form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bt {

// Encodes bytes with padding; no line breaks are inserted.
std::string Base64Encode(std::string_view bytes);

// Decodes padded standard Base64. Carriage returns and line feeds anywhere in
// the text are skipped; every other byte outside the alphabet, missing or
// misplaced padding, and data after the padding are errors. Bits left over in
// the last quantum are not required to be zero. On failure `out` is left
// empty and the error reads "illegal base64 data at input byte N", N being the
// offset of the offending byte in `text`.
Error Base64Decode(std::string_view text, std::string* out);

}  // namespace bt
