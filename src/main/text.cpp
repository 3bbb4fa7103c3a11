/*
 * Small UTF-8 text helpers: trimming white space, ASCII lower-casing, splitting at a byte and
 * converting to and from filesystem paths. TrimSpace skips spaces from the front with SpaceAt and
 * from the back with SpaceBefore, which steps back over continuation bytes and then checks the
 * sequence with SpaceAt. The returned views and pieces point into the caller's text.
 */
#include "main/text.h"

#include <cstdint>

namespace bt::mainpkg {

namespace {

// The non-ASCII Unicode spaces: the eight listed code points plus the range U+2000 to U+200A.
bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of a white-space character (ASCII or a valid multi-byte UTF-8 space)
// starting at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return IsAsciiSpace(c) ? 1 : 0;
  // Starting at 0xC2 rejects overlong two-byte forms; a sequence cut off at the text's end gives
  // 0. Example: C2 A0 decodes to 0xA0, a space of length 2.
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size()) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c1 & 0xC0) != 0x80) return 0;
    return IsUnicodeSpace((uint32_t{c & 0x1Fu} << 6) | (c1 & 0x3Fu)) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size()) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    const auto c2 = static_cast<unsigned char>(s[i + 2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    const uint32_t r = (uint32_t{c & 0x0Fu} << 12) | (uint32_t{c1 & 0x3Fu} << 6) | (c2 & 0x3Fu);
    // The 0x800 bound rejects overlong forms such as E0 82 A0, which would decode to 0xA0.
    return r >= 0x800 && IsUnicodeSpace(r) ? 3 : 0;
  }
  return 0;
}

// Length of a white-space character that ends at s[end-1], or 0. Scans back
// to the start of the UTF-8 sequence (at most three bytes).
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    const size_t start = end - len;
    const auto c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // Example: a text ending in E3 80 80 (U+3000) passes two continuation bytes, finds E3 at len
    // 3, and SpaceAt returns 3, so it matches.
    return SpaceAt(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = SpaceBefore(s, end);
    // Stops before the back scan reaches bytes already trimmed from the front; all-space text ends
    // with an empty view.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    // "a,,b" split at ',' gives "a", "", "b".
    start = pos + 1;
  }
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  // Taking the bytes as char8_t makes the path read them as UTF-8 rather than in the narrow locale
  // encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace bt::mainpkg
