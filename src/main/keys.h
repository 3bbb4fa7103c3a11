// `genkey`, `pubkey` and `genpsk`: keys in the form configuration files
// hold them, 44 characters of standard Base64 for 32 bytes. Every result
// is key material (a public key aside): callers wipe what they are given.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bt::mainpkg {

// A new private key: 32 bytes from the secure random source, clamped as
// X25519 private keys are.
void GeneratePrivateKey(std::string* base64);

// A new preshared key: 32 bytes from the secure random source.
void GeneratePresharedKey(std::string* base64);

// The public key of a private key in Base64; white space around it (a line
// feed from a pipe, blanks) is allowed. An unclamped key is clamped first,
// as the tunnel does with it. The error never holds any of `privateBase64`.
Error PublicKeyFromPrivate(std::string_view privateBase64, std::string* publicBase64);

}  // namespace bt::mainpkg
