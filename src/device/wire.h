// What the data path reads of the packets it carries: the IP header fields
// (base/ipheader.h) and byte order helpers (base/byteorder.h) it routes and
// checks by, and the list of packet views one batch hands to a transport or
// an adapter in one call. The tunnel's own message layout is in constants.h
// (offsets) and noise_protocol.h (structures).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/byteorder.h"
#include "base/ipheader.h"

namespace bt::device {

// The packet views of one container for a single transport or adapter
// call. Containers hold at most one batch, and batches are small (both
// transports and the adapters deliver one packet per call), so the views
// live on the stack; a larger container (a test adapter with huge batches)
// spills into a vector for that one call.
template <typename View>
class ViewList {
 public:
  static constexpr size_t kInline = 128;

  explicit ViewList(size_t need) {
    if (need > kInline) {
      heap_.resize(need);
      data_ = heap_.data();
    }
  }
  ViewList(const ViewList&) = delete;
  ViewList& operator=(const ViewList&) = delete;

  void Push(View v) { data_[n_++] = v; }
  std::span<const View> span() const { return {data_, n_}; }
  bool empty() const { return n_ == 0; }

 private:
  std::array<View, kInline> inline_{};
  std::vector<View> heap_;
  View* data_ = inline_.data();
  size_t n_ = 0;
};

}  // namespace bt::device
