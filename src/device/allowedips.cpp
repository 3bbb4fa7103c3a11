/*
 * Keeps two binary tries of prefix nodes, keyed by 4-byte and 16-byte addresses. Each node holds
 * its masked prefix, the bit that picks its child, and a way back to the slot that points at it.
 * Insertion either reassigns an equal prefix, hangs a new leaf, or puts the new node or a glue
 * node above the subtree it parts from; removal splices nodes out and collapses glue left with one
 * child. Each node that has a peer is also linked into that peer's intrusive list, which
 * RemoveByPeer and EntriesForPeer walk. Public methods take the table's lock, writers exclusively.
 */
#include "device/allowedips.h"
#include "base/sync.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/byteorder.h"
#include "base/format.h"
#include "base/logger.h"
#include "conn/netaddr.h"

namespace bt::device {

// A node's way back up: the slot that refers to it, which kind of slot that
// is (0 or 1: a child slot of `parentNode`; 2: the root slot of a trie), and
// the node that owns the slot, so removal can reach a glue parent without
// pointer arithmetic on the slot.
struct ParentIndirection {
  TrieEntry** parentBit = nullptr;
  uint8_t parentBitType = 0;
  TrieEntry* parentNode = nullptr;
};

// A trie node. A glue node has no peer and only joins two subtrees that part after its `cidr`
// bits; a peer node routes its prefix, less any longer peer node below it.
struct TrieEntry {
  AllowedIPsPeer* peer = nullptr;
  TrieEntry* child[2] = {nullptr, nullptr};
  ParentIndirection parent;
  uint8_t cidr = 0;
  // bitAtByte and bitAtShift locate bit number `cidr`, counted from the most significant bit,
  // which is the first bit past the prefix and picks the child; for cidr 9 they are byte 1, shift
  // 6.
  uint8_t bitAtByte = 0;
  uint8_t bitAtShift = 0;
  // The prefix with every bit past `cidr` cleared; bytes from bitsLen on stay zero.
  std::array<uint8_t, 16> bits{};
  uint8_t bitsLen = 0;  // 4 or 16: which trie the node lives in
  // perPeerElem: the node's links in its peer's trieEntries list; the list
  // is intrusive so that listing, appending and unlinking never allocate.
  bool perPeerElem = false;
  TrieEntry* perPeerPrev = nullptr;
  TrieEntry* perPeerNext = nullptr;

  // Appends at the back, so a peer's list keeps insertion order; `peer` must be set and the node
  // not already listed.
  void AddToPeerEntries() {
    perPeerPrev = peer->trieEntriesBack_;
    perPeerNext = nullptr;
    if (perPeerPrev) perPeerPrev->perPeerNext = this;
    else peer->trieEntriesFront_ = this;
    peer->trieEntriesBack_ = this;
    perPeerElem = true;
  }

  // Does nothing for a node that is not listed, such as a glue node, so callers may call it before
  // any peer change.
  void RemoveFromPeerEntries() {
    if (!perPeerElem) return;
    if (perPeerPrev) perPeerPrev->perPeerNext = perPeerNext;
    else peer->trieEntriesFront_ = perPeerNext;
    if (perPeerNext) perPeerNext->perPeerPrev = perPeerPrev;
    else peer->trieEntriesBack_ = perPeerPrev;
    perPeerPrev = perPeerNext = nullptr;
    perPeerElem = false;
  }

  void ZeroizePointers() {
    peer = nullptr;
    child[0] = child[1] = nullptr;
    parent.parentBit = nullptr;
    parent.parentNode = nullptr;
  }
};

namespace {

[[noreturn]] void Stop(const char* what) {
  platform::WriteStderr(std::string(what) + "\n");
  std::abort();
}

// The width is that of the keys: 4 or 16 bytes.
inline unsigned CommonBits(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len == 4) return static_cast<unsigned>(std::countl_zero(Uint32BE(a) ^ Uint32BE(b)));
  if (len == 16) {
    uint64_t x = Uint64BE(a) ^ Uint64BE(b);
    if (x != 0) return static_cast<unsigned>(std::countl_zero(x));
    // The high halves are equal, so the count goes on into the low halves; equal 16-byte keys give
    // 64 + 64 = 128.
    return 64 + static_cast<unsigned>(std::countl_zero(Uint64BE(a + 8) ^ Uint64BE(b + 8)));
  }
  Stop("Wrong size bit string");
}

inline unsigned Choose(const TrieEntry* n, const uint8_t* key) { return (key[n->bitAtByte] >> n->bitAtShift) & 1; }

// Clears every bit after the first `cidr`: cidr 12 with len 4 gives whole 1, rem 4, so byte 1 is
// ANDed with 0xf0 and bytes 2 and 3 are zeroed; cidr 32 changes nothing.
void MaskSelf(TrieEntry* n, size_t len) {
  unsigned whole = n->cidr / 8;
  unsigned rem = n->cidr % 8;
  if (whole < len) {
    if (rem != 0) {
      n->bits[whole] &= static_cast<uint8_t>(0xff << (8 - rem));
      ++whole;
    }
    for (size_t i = whole; i < len; ++i) n->bits[i] = 0;
  }
}

// The caller decides whether to list the node with its peer; glue nodes (peer null) are not
// listed.
TrieEntry* NewNode(AllowedIPsPeer* peer, const uint8_t* key, size_t len, uint8_t cidr) {
  auto* n = new TrieEntry;
  n->peer = peer;
  std::memcpy(n->bits.data(), key, len);
  n->bitsLen = static_cast<uint8_t>(len);
  n->cidr = cidr;
  n->bitAtByte = cidr / 8;
  n->bitAtShift = static_cast<uint8_t>(7 - (cidr % 8));
  MaskSelf(n, len);
  return n;
}

// Hangs `n` into the slot `slot` of kind `type`, owned by `owner` (null for
// the root slot).
inline void Hang(TrieEntry* n, TrieEntry** slot, uint8_t type, TrieEntry* owner) {
  n->parent.parentBit = slot;
  n->parent.parentBitType = type;
  n->parent.parentNode = owner;
  *slot = n;
}

inline void HangUnder(TrieEntry* owner, TrieEntry* n) {
  unsigned idx = Choose(owner, n->bits.data());
  Hang(n, &owner->child[idx], static_cast<uint8_t>(idx), owner);
}

// The deepest node whose prefix contains the key and whose length does not
// exceed `cidr`; `exact` when its length equals `cidr`.
TrieEntry* NodePlacement(TrieEntry* root, const uint8_t* key, size_t len, uint8_t cidr, bool& exact) {
  TrieEntry* node = nullptr;
  exact = false;
  // Stops at a node longer than `cidr` or one whose prefix does not contain the key; children are
  // always longer than their parents, so nothing below either can qualify.
  for (TrieEntry* cur = root; cur && cur->cidr <= cidr && CommonBits(cur->bits.data(), key, len) >= cur->cidr;) {
    node = cur;
    if (node->cidr == cidr) {
      exact = true;
      return node;
    }
    cur = node->child[Choose(node, key)];
  }
  return node;
}

void InsertNode(TrieEntry** root, const uint8_t* key, size_t len, uint8_t cidr, AllowedIPsPeer* peer) {
  // Empty trie: the new node becomes the root, in a slot of kind 2.
  if (*root == nullptr) {
    TrieEntry* n = NewNode(peer, key, len, cidr);
    n->AddToPeerEntries();
    Hang(n, root, 2, nullptr);
    return;
  }
  bool exact;
  TrieEntry* node = NodePlacement(*root, key, len, cidr, exact);
  // The same prefix exists, so only the peer changes and the node moves to the back of the new
  // peer's list, even when the peer is the same; a glue node becomes a peer node here.
  if (exact) {
    node->RemoveFromPeerEntries();
    node->peer = peer;
    node->AddToPeerEntries();
    return;
  }

  TrieEntry* newN = NewNode(peer, key, len, cidr);
  newN->AddToPeerEntries();

  TrieEntry* down;
  // A null `node` means not even the root contains the key, so the new node goes above or beside
  // the root itself.
  if (node == nullptr) {
    down = *root;
  } else {
    unsigned idx = Choose(node, key);
    down = node->child[idx];
    if (down == nullptr) {
      Hang(newN, &node->child[idx], static_cast<uint8_t>(idx), node);
      return;
    }
  }

  // `down` sits on the key's side but was not descended into, so it is either longer than cidr or
  // leaves the key before its own length; split is where the two part, capped at cidr.
  unsigned cb = CommonBits(down->bits.data(), key, len);
  uint8_t split = static_cast<uint8_t>(cb < cidr ? cb : cidr);
  TrieEntry* top;  // what takes the place of `down`
  if (split == newN->cidr) {
    HangUnder(newN, down);
    top = newN;
  } else {
    TrieEntry* glue = NewNode(nullptr, newN->bits.data(), len, split);
    HangUnder(glue, down);
    HangUnder(glue, newN);
    top = glue;
  }
  // Top goes last into the slot that down held, after down has been rehung under it.
  if (node == nullptr) Hang(top, root, 2, nullptr);
  else HangUnder(node, top);
}

AllowedIPsPeer* LongestMatch(const TrieEntry* node, const uint8_t* key, size_t len) {
  AllowedIPsPeer* found = nullptr;
  // Each node on the path that contains the key is longer than the one before, so the last one
  // with a peer is the longest match; glue nodes are passed through.
  while (node && CommonBits(node->bits.data(), key, len) >= node->cidr) {
    if (node->peer) found = node->peer;
    // A full-length node has no children, and Choose would read past the key.
    if (node->bitAtByte == len) break;
    node = node->child[Choose(node, key)];
  }
  return found;
}

void RemoveNode(TrieEntry* node) {
  node->RemoveFromPeerEntries();
  node->peer = nullptr;
  // With two children the node still joins subtrees, so it stays as glue.
  if (node->child[0] && node->child[1]) return;  // stays as a glue node

  TrieEntry* child = node->child[0] ? node->child[0] : node->child[1];
  // The only child, or null for a leaf, takes the node's slot and inherits its way back up.
  if (child) child->parent = node->parent;
  *node->parent.parentBit = child;
  // With a child in its place, or at the root, no glue node has lost a child, so nothing more
  // changes.
  if (child || node->parent.parentBitType == 2) {
    node->ZeroizePointers();
    delete node;
    return;
  }

  TrieEntry* parent = node->parent.parentNode;
  // A parent with a peer may keep a single child.
  if (parent->peer) {
    node->ZeroizePointers();
    delete node;
    return;
  }
  // The parent was a glue node and now joins nothing: its other child takes
  // its place.
  TrieEntry* sibling = parent->child[node->parent.parentBitType ^ 1];
  if (sibling) sibling->parent = parent->parent;
  *parent->parent.parentBit = sibling;
  node->ZeroizePointers();
  parent->ZeroizePointers();
  delete node;
  delete parent;
}

// Post-order, so children are freed before their parent.
void FreeTree(TrieEntry* n) {
  if (!n) return;
  FreeTree(n->child[0]);
  FreeTree(n->child[1]);
  n->RemoveFromPeerEntries();
  delete n;
}

IPPrefix PrefixOf(const TrieEntry* n) {
  IPPrefix p;
  // The stored bits are masked, so the prefix comes back with host bits cleared, not as it was
  // given.
  p.v6 = n->bitsLen == 16;
  p.bits = n->cidr;
  std::memcpy(p.addr.data(), n->bits.data(), n->bitsLen);
  return p;
}

bool ValidPrefix(const IPPrefix& p) { return p.bits <= p.MaxBits(); }

}  // namespace

AllowedIPs::~AllowedIPs() {
  // Unlink from the peers' lists too, so a peer that outlives the table
  // holds no dangling references.
  FreeTree(ipv4Root_);
  FreeTree(ipv6Root_);
}

void AllowedIPs::Insert(const IPPrefix& prefix, AllowedIPsPeer* peer) {
  if (!ValidPrefix(prefix)) Stop("inserting unknown address type");
  WriterLock l(mu_);
  // The key is used unmasked: NewNode masks the stored copy, and the walk compares only the first
  // cidr bits.
  std::array<uint8_t, 16> key = prefix.addr;
  if (prefix.v6) InsertNode(&ipv6Root_, key.data(), 16, prefix.bits, peer);
  else InsertNode(&ipv4Root_, key.data(), 4, prefix.bits, peer);
}

void AllowedIPs::Remove(const IPPrefix& prefix, AllowedIPsPeer* peer) {
  if (!ValidPrefix(prefix)) Stop("removing unknown address type");
  WriterLock l(mu_);
  bool exact;
  TrieEntry* node = prefix.v6 ? NodePlacement(ipv6Root_, prefix.addr.data(), 16, prefix.bits, exact)
                              : NodePlacement(ipv4Root_, prefix.addr.data(), 4, prefix.bits, exact);
  // A prefix that is absent, present only as a longer or shorter node, or owned by another peer
  // leaves the table unchanged.
  if (!exact || node == nullptr || node->peer != peer) return;
  RemoveNode(node);
}

void AllowedIPs::RemoveByPeer(AllowedIPsPeer* peer) {
  WriterLock l(mu_);
  // The next link is read before RemoveNode unlinks, and possibly deletes, the node.
  for (TrieEntry* n = peer->trieEntriesFront_; n;) {
    TrieEntry* next = n->perPeerNext;
    RemoveNode(n);
    n = next;
  }
}

AllowedIPsPeer* AllowedIPs::Lookup(std::span<const uint8_t> ip) const {
  ReaderLock l(mu_);
  switch (ip.size()) {
    case 16: return LongestMatch(ipv6Root_, ip.data(), 16);
    case 4: return LongestMatch(ipv4Root_, ip.data(), 4);
    default: Stop("looking up unknown address type");
  }
}

void AllowedIPs::EntriesForPeer(AllowedIPsPeer* peer, const std::function<bool(const IPPrefix&)>& fn) const {
  ReaderLock l(mu_);
  for (const TrieEntry* n = peer->trieEntriesFront_; n; n = n->perPeerNext) {
    if (!fn(PrefixOf(n))) return;
  }
}

std::vector<AllowedIPs::NodeInfo> AllowedIPs::Nodes(bool v6) const {
  ReaderLock l(mu_);
  std::vector<NodeInfo> out;
  // Visits the node, then child 0, then child 1, so the order is pre-order and depth is the
  // recursion level.
  std::function<void(const TrieEntry*, int)> walk = [&](const TrieEntry* n, int depth) {
    if (!n) return;
    out.push_back(NodeInfo{PrefixOf(n), n->peer, depth});
    walk(n->child[0], depth + 1);
    walk(n->child[1], depth + 1);
  };
  walk(v6 ? ipv6Root_ : ipv4Root_, 0);
  return out;
}

std::string AllowedIPs::CheckInvariants() const {
  ReaderLock l(mu_);
  // `carrying` collects the nodes that have a peer, and `peers` those peers, so their lists can be
  // walked afterwards.
  std::unordered_set<const TrieEntry*> carrying;
  std::unordered_set<AllowedIPsPeer*> peers;
  std::string err;
  std::function<void(const TrieEntry*, size_t, TrieEntry* const*, const TrieEntry*)> walk =
      [&](const TrieEntry* n, size_t len, TrieEntry* const* slot, const TrieEntry* parent) {
        // Once an error is set the walk does nothing more, so the message names the first
        // violation in pre-order.
        if (!n || !err.empty()) return;
        std::string at = PrefixOf(n).String();
        if (n->bitsLen != len) err = "wrong key width at " + at;
        else if (n->parent.parentBit != slot) err = "wrong parent slot at " + at;
        else if (parent == nullptr && (n->parent.parentBitType != 2 || n->parent.parentNode))
          err = "root without root slot kind at " + at;
        else if (parent && (n->parent.parentNode != parent || &parent->child[n->parent.parentBitType] != slot))
          err = "wrong parent node at " + at;
        else if (n->bitAtByte != n->cidr / 8 || n->bitAtShift != 7 - n->cidr % 8) err = "wrong bit position at " + at;
        else if (n->cidr > len * 8) err = "length out of range at " + at;
        else {
          // Masks a copy so the const node stays untouched; any difference means bits past cidr
          // were set.
          TrieEntry copy = *n;
          MaskSelf(&copy, len);
          if (copy.bits != n->bits) err = "unmasked bits at " + at;
          for (size_t i = len; i < 16; ++i)
            if (n->bits[i] != 0) err = "bytes beyond the key at " + at;
        }
        if (err.empty() && parent) {
          // Against the parent: strictly longer, inside the parent's prefix, and in the slot
          // picked by the parent's bit.
          if (n->cidr <= parent->cidr) err = "child not longer than parent at " + at;
          else if (CommonBits(n->bits.data(), parent->bits.data(), len) < parent->cidr)
            err = "child outside parent at " + at;
          else if (Choose(parent, n->bits.data()) != n->parent.parentBitType) err = "child in wrong slot at " + at;
        }
        if (err.empty() && n->cidr == len * 8 && (n->child[0] || n->child[1]))
          err = "full-length node with children at " + at;
        if (err.empty() && !n->peer && !(n->child[0] && n->child[1])) err = "glue node without two children at " + at;
        if (err.empty() && (n->peer != nullptr) != n->perPeerElem) err = "peer list membership mismatch at " + at;
        if (!err.empty()) return;
        if (n->peer) {
          carrying.insert(n);
          peers.insert(n->peer);
        }
        walk(n->child[0], len, &n->child[0], n);
        walk(n->child[1], len, &n->child[1], n);
      };
  walk(ipv4Root_, 4, &ipv4Root_, nullptr);
  walk(ipv6Root_, 16, &ipv6Root_, nullptr);
  if (!err.empty()) return err;
  size_t listed = 0;
  // Each listed node must link back correctly, name this peer and be a peer node found in a trie.
  for (AllowedIPsPeer* p : peers) {
    const TrieEntry* prev = nullptr;
    for (const TrieEntry* n = p->trieEntriesFront_; n; prev = n, n = n->perPeerNext) {
      if (n->perPeerPrev != prev) return "broken back link in a peer list";
      if (n->peer != p) return "node listed under the wrong peer";
      if (!carrying.count(n)) return "listed node not in a trie";
      ++listed;
    }
    if (p->trieEntriesBack_ != prev) return "wrong list tail";
  }
  // Each listed node was already found in `carrying` under its own peer, so equal counts mean no
  // carrying node is left out of a list.
  if (listed != carrying.size()) return "node missing from its peer's list";
  return "";
}

// ---- prefix values and text ----

IPPrefix IPPrefix::V4(std::array<uint8_t, 4> a, uint8_t bits) {
  // v6 stays false and bytes 4 to 15 stay zero from the member initializers.
  IPPrefix p;
  std::memcpy(p.addr.data(), a.data(), 4);
  p.bits = bits;
  return p;
}

IPPrefix IPPrefix::V6(const std::array<uint8_t, 16>& a, uint8_t bits) {
  IPPrefix p;
  p.v6 = true;
  p.addr = a;
  p.bits = bits;
  return p;
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix p = *this;
  size_t len = AddrLen();
  // Lengths past the width are clamped, so a v4 /40 masks as /32.
  unsigned b = bits > MaxBits() ? MaxBits() : bits;
  // For /20 on a v4 address: bytes 0 and 1 are kept, byte 2 is ANDed with 0xf0 (4 bits left), and
  // byte 3 and bytes 4 to 15 are zeroed.
  for (size_t i = 0; i < 16; ++i) {
    if (i >= len) p.addr[i] = 0;
    else if (b >= 8 * (i + 1)) continue;
    else if (b <= 8 * i) p.addr[i] = 0;
    else p.addr[i] &= static_cast<uint8_t>(0xff << (8 - (b - 8 * i)));
  }
  return p;
}

// Only the first AddrLen bytes form the address.
std::string IPPrefix::String() const { return Sprintf("%s/%d", conn::IPAddr::FromSlice(Addr()).String(), bits); }

Result<IPPrefix> ParsePrefix(std::string_view text) {
  Result<conn::Prefix> parsed = conn::ParsePrefix(text);
  if (!parsed.ok()) return parsed.error();
  IPPrefix p;
  p.v6 = parsed->Is6();
  const std::span<const uint8_t> bytes = parsed->addr.Bytes();
  // As many bytes as the parsed address holds land at the front of addr; the rest stay zero.
  std::memcpy(p.addr.data(), bytes.data(), bytes.size());
  p.bits = static_cast<uint8_t>(parsed->bits);
  return p;
}

}  // namespace bt::device
