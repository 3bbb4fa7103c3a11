// Protection of configuration text for the current user on Linux, the
// counterpart of the Windows data-protection functions: XChaCha20-Poly1305
// under a random 32-byte key of the user's own, kept in a file only that
// user can read and created on first use.
//
// Key: $XDG_DATA_HOME/brenskal-tunnel/protect.key (or
// ~/.local/share/brenskal-tunnel/protect.key), folder 0700, file 0600, both
// owned by the user; anything looser is refused rather than used.
//
// Blob, version 1: "BTDP", the version byte 1, a 24-byte random nonce, then
// the sealed text with its 16-byte tag. The first five bytes are the
// associated data, so a blob cannot be passed off as another version.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bt::mainpkg {

// The folder of the current user's key.
std::string DefaultProtectKeyDir();

Error ProtectWithKeyDir(const std::string& dir, std::string_view plain, std::string* out);
Error UnprotectWithKeyDir(const std::string& dir, std::string_view blob, std::string* out);

}  // namespace bt::mainpkg
