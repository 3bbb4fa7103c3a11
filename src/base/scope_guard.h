// Runs a clean-up when the scope it guards is left, by whichever return,
// unless it was dismissed: for one-off clean-ups where a type of its own
// would be more code than the clean-up.
//
//   ScopeExit done([&] { writers.Done(); });
#pragma once

#include <utility>

namespace bt {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The clean-up will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace bt
