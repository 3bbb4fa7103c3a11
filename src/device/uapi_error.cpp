#include "device/uapi_error.h"

namespace bt::device {

std::string IPCError::String() const { return Sprintf("IPC error %d: %v", code_, err_); }

Error IPCError::AsError() const {
  if (!err_) return Error();
  return Error::WrapWithCode(String(), code_, err_);
}

IPCError IpcErrorFromUnknown(const Error& err) {
  if (!err) return IPCError();
  return IpcErrorf(IpcErrorUnknown, "other UAPI error: %w", err);
}

// A key is 64 hex digits or 44 Base64 characters, and no key word or value
// worth showing is 32 characters of that alphabet long: such a run (a key
// pasted on a line of its own or behind a misspelt key word) is replaced.
std::string RedactSecretLine(std::string_view text) {
  for (std::string_view word : {std::string_view("private_key"), std::string_view("preshared_key")}) {
    if (text.substr(0, word.size()) == word && text.size() > word.size()) {
      return std::string(word) + "<redacted>";
    }
  }
  auto keyChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||
           c == '=';
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && keyChar(text[j])) j++;
    if (j == i) {
      out.push_back(text[i++]);
      continue;
    }
    if (j - i >= 32) {
      out += "<redacted>";
    } else {
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string QuoteByteLiteral(uint8_t b) {
  switch (b) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: break;
  }
  if (b < 0x20 || b == 0x7f) return Sprintf("'\\x%02x'", b);
  if (b < 0x80) return std::string("'") + static_cast<char>(b) + "'";
  // Latin-1 code points: C1 controls, the no-break space and the soft
  // hyphen are not printable and get \u escapes; the rest print as UTF-8.
  if (b < 0xa0 || b == 0xa0 || b == 0xad) return Sprintf("'\\u%04x'", b);
  std::string s = "'";
  s.push_back(static_cast<char>(0xc0 | (b >> 6)));
  s.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  s.push_back('\'');
  return s;
}

}  // namespace bt::device
