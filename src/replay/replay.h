// The replay window of a keypair: remembers which transport counters were
// accepted within a sliding window behind the highest one, so a replayed or
// too old message is dropped after it decrypts.
#pragma once

#include <array>
#include <cstdint>

namespace bt::replay {

constexpr unsigned blockBitLog = 6;
constexpr uint64_t blockBits = uint64_t{1} << blockBitLog;  // 64
constexpr uint64_t ringBlocks = 128;
constexpr uint64_t windowSize = (ringBlocks - 1) * blockBits;  // 8128
constexpr uint64_t blockMask = ringBlocks - 1;
constexpr uint64_t bitMask = blockBits - 1;

// Not synchronised: one keypair's counters are checked by its peer's single
// sequential receiver.
class Filter {
 public:
  // Makes the filter as good as new. Clearing the first block is enough
  // because every other block is cleared before the window reaches it.
  void Reset();
  // True when `counter` is below `limit`, inside the window and not seen
  // before; it is then recorded.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last = 0;
  std::array<uint64_t, ringBlocks> ring{};
};

}  // namespace bt::replay
