// Small text helpers shared by the command line and the configuration
// conversion. Texts are UTF-8 byte strings throughout the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bt::mainpkg {

// Removes leading and trailing white space: the ASCII blanks (space, \t, \n,
// \v, \f, \r) and the Unicode space characters (NEL, NO-BREAK SPACE, the
// U+2000 block, ideographic space ...) when encoded as UTF-8. Invalid UTF-8
// is never white space.
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters only; every other byte is kept. Keys and section
// headers are ASCII, so this matches them without depending on a locale.
std::string AsciiLower(std::string_view s);

// Splits at every occurrence of `sep`; n separators give n+1 pieces (an empty
// text gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, char sep);

// A filesystem path from UTF-8 text (opened with the wide-character calls on
// Windows), and back.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);

}  // namespace bt::mainpkg
