// The device's routing table from IP prefixes to peers: two path-compressed
// binary tries (IPv4 and IPv6) answering longest-prefix-match lookups on the
// data path, plus a per-peer list of the nodes that route to each peer so a
// peer's prefixes can be listed and removed without walking the tries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace bt::device {

// An IPv4 or IPv6 prefix as a small value. An IPv4 prefix keeps its address
// in the first 4 bytes of `addr`; an IPv4-mapped IPv6 prefix
// (::ffff:a.b.c.d/n) is an IPv6 prefix and stays one.
struct IPPrefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  uint8_t bits = 0;

  static IPPrefix V4(std::array<uint8_t, 4> a, uint8_t bits);
  static IPPrefix V6(const std::array<uint8_t, 16>& a, uint8_t bits);

  size_t AddrLen() const { return v6 ? 16 : 4; }
  std::span<const uint8_t> Addr() const { return {addr.data(), AddrLen()}; }
  uint8_t MaxBits() const { return v6 ? 128 : 32; }
  // The same prefix with every bit after the first `bits` cleared.
  IPPrefix Masked() const;
  // "10.0.0.0/8", "fd00::/8", "::ffff:10.0.0.0/104" (the address as
  // conn::IPAddr writes it: RFC 5952 for IPv6).
  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// Parses "address/length" as conn::ParsePrefix does (host bits may be set,
// no zone). The address is kept as written, not masked.
Result<IPPrefix> ParsePrefix(std::string_view text);

class AllowedIPs;
struct TrieEntry;

// What the table knows of a peer: the list of trie nodes that route to it,
// in the order the prefixes were given. The device's Peer derives from this.
// The list belongs to the table and is touched only under the table's lock;
// a peer must have been removed from the table (RemoveByPeer) before it is
// destroyed.
class AllowedIPsPeer {
 public:
  AllowedIPsPeer() = default;
  AllowedIPsPeer(const AllowedIPsPeer&) = delete;
  AllowedIPsPeer& operator=(const AllowedIPsPeer&) = delete;

 protected:
  ~AllowedIPsPeer() = default;

 private:
  friend class AllowedIPs;
  friend struct TrieEntry;
  // trieEntries: an intrusive doubly linked list through the nodes.
  TrieEntry* trieEntriesFront_ = nullptr;
  TrieEntry* trieEntriesBack_ = nullptr;
};

class AllowedIPs {
 public:
  AllowedIPs() = default;
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Routes `prefix` to `peer`; an existing equal prefix is reassigned and
  // moves to the back of the new peer's list. Stops the program on a prefix
  // that is neither IPv4 nor IPv6 of a valid length.
  void Insert(const IPPrefix& prefix, AllowedIPsPeer* peer);
  // Removes `prefix` only if it is present and routes to `peer`.
  void Remove(const IPPrefix& prefix, AllowedIPsPeer* peer);
  void RemoveByPeer(AllowedIPsPeer* peer);
  // Longest-prefix match of a 4- or 16-byte address in network order; null
  // when nothing matches. Allocates nothing.
  AllowedIPsPeer* Lookup(std::span<const uint8_t> ip) const;
  // Calls `fn` with each of the peer's prefixes in list order until it
  // returns false. Runs under the read lock: `fn` must not change the table.
  void EntriesForPeer(AllowedIPsPeer* peer, const std::function<bool(const IPPrefix&)>& fn) const;

  // For tests and diagnostics: the nodes of one trie in pre-order, with
  // their depth (root 0) and peer (null for glue nodes).
  struct NodeInfo {
    IPPrefix prefix;
    AllowedIPsPeer* peer;
    int depth;
  };
  std::vector<NodeInfo> Nodes(bool v6) const;
  // For tests: checks every structural invariant of both tries and of the
  // peers' lists; returns a description of the first violation, or "".
  std::string CheckInvariants() const;

 private:
  // Guards both tries and, across objects where the analysis cannot follow,
  // every peer's list of its entries (AllowedIPsPeer).
  mutable ::bt::SharedMutex mu_;
  TrieEntry* ipv4Root_ GUARDED_BY(mu_) = nullptr;
  TrieEntry* ipv6Root_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace bt::device
