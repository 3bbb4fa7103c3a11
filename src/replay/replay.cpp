#include "replay/replay.h"

namespace bt::replay {

void Filter::Reset() {
  last = 0;
  ring[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t indexBlock = counter >> blockBitLog;
  if (counter > last) {
    // The window moves ahead: clear the blocks it now enters (all of them
    // when it jumps a whole ring or more).
    uint64_t current = last >> blockBitLog;
    uint64_t diff = indexBlock - current;
    if (diff > ringBlocks) diff = ringBlocks;
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring[i & blockMask] = 0;
    last = counter;
  } else if (last - counter > windowSize) {
    return false;
  }
  uint64_t& block = ring[indexBlock & blockMask];
  uint64_t bit = uint64_t{1} << (counter & bitMask);
  bool seen = (block & bit) != 0;
  block |= bit;
  return !seen;
}

}  // namespace bt::replay
