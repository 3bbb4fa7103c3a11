// Decoy datagram templates: a line of text with tags in angle brackets, each
// tag standing for a run of bytes (fixed, random, letters, digits, the time,
// or caller data in three forms). A parsed chain is immutable and shared by
// every sender that took it from a device slot, so replacing the slot never
// pulls a chain from under a sender that is still writing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"

namespace bt::device {

// One element of a chain. Obfuscate writes min(ObfuscatedLen(data.size()),
// dst.size()) bytes at the start of dst: callers size dst with ObfuscatedLen,
// and a short dst truncates rather than overflows.
class Obf {
 public:
  virtual ~Obf() = default;
  virtual size_t ObfuscatedLen(size_t dataLen) const = 0;
  // `random` fills the random elements.
  virtual void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, const Clock& clock,
                         Random& random) const = 0;
};

class ObfChain {
 public:
  // The template exactly as written, printed back by the configuration get.
  std::string Spec;
  std::vector<std::unique_ptr<const Obf>> obfs;

  // Sum of the elements' lengths; saturates at SIZE_MAX instead of wrapping.
  size_t ObfuscatedLen(size_t dataLen) const;
  // Writes the elements one after another from the start of dst. A dst
  // shorter than ObfuscatedLen(data.size()) receives only the leading bytes
  // (the send path uses that to cap decoys at the largest datagram the
  // transport carries). `random` fills <r>, <rc> and <rd>; `clock` feeds
  // <t>, the real clock when null.
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, Random& random,
                 const Clock* clock = nullptr) const;
};

// Parses a template. "missing enclosing >" comes alone; every other error of
// one template is reported, joined one per line in template order.
//
// Counts of r, rc, rd and dz are signed as written; a negative count is
// accepted (so a configuration that sets it still loads) and its element
// writes nothing. A huge count is harmless too: the send path caps each
// decoy datagram (DecoyLen in obfuscation.h).
Result<std::shared_ptr<const ObfChain>> NewObfChain(std::string_view text);

}  // namespace bt::device
