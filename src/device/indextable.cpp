/*
 * Maps the 32-bit indices this side chooses to entries naming a peer and either its handshake or
 * its keypair, all behind one reader-writer lock. NewIndexForHandshake draws candidates from
 * source_ until one is nonzero and free. SwapIndexForKeypair later turns that entry into a keypair
 * entry, and Delete or Init drop entries.
 */
#include "device/indextable.h"
#include "base/sync.h"

#include <mutex>

#include "base/byteorder.h"
#include "crypto/crypto.h"

namespace bt::device {

namespace {

// Default candidate source: one 32-bit draw from the secure generator per call.
uint32_t RandomIndex() { return crypto::SecureRandom().Uint32(); }

}  // namespace

IndexTable::IndexTable() : source_(RandomIndex) {}

void IndexTable::UseRandom(Random& random) {
  source_ = [&random] { return random.Uint32(); };
}

void IndexTable::Init() {
  WriterLock lock(mu_);
  table_.clear();
}

Error IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake, uint32_t* index) {
  for (;;) {
    const uint32_t candidate = source_();
    // A handshake with no index of its own holds 0, and clearing it deletes
    // its index: were 0 ever handed out, that clearing would remove another
    // handshake's or keypair's entry.
    if (candidate == 0) continue;
    {
      // A shared-lock probe first, so a taken candidate is rejected without blocking readers.
      ReaderLock lock(mu_);
      if (table_.count(candidate)) continue;
    }
    WriterLock lock(mu_);
    // Checked again under the exclusive lock, because another thread may have claimed the same
    // candidate after the read lock was dropped.
    if (table_.count(candidate)) continue;
    table_.emplace(candidate, IndexTableEntry{std::move(peer), handshake, nullptr});
    *index = candidate;
    return Error();
  }
}

void IndexTable::Delete(uint32_t index) {
  if (index == 0) return;  // never handed out
  WriterLock lock(mu_);
  table_.erase(index);
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  WriterLock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second = IndexTableEntry{it->second.peer, nullptr, std::move(keypair)};
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  ReaderLock lock(mu_);
  auto it = table_.find(index);
  // An unknown index gives an entry whose peer, handshake and keypair are all null, which callers
  // test for.
  if (it == table_.end()) return IndexTableEntry{};
  return it->second;
}

size_t IndexTable::Size() const {
  ReaderLock lock(mu_);
  return table_.size();
}

void IndexTable::SetIndexSourceForTest(IndexSource source) { source_ = std::move(source); }

}  // namespace bt::device
