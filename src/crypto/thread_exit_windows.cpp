#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "crypto/thread_exit.h"

namespace bt::crypto::internal {
namespace {

std::atomic<void (*)(void*)> g_destroy{nullptr};

// Fiber-local storage callbacks run on every thread's exit (threads made by
// the C runtime, winpthreads or the system pools alike) and receive the
// stored value directly.
VOID NTAPI OnThreadExit(PVOID value) {
  if (value != nullptr) {
    if (auto fn = g_destroy.load(std::memory_order_acquire)) fn(value);
  }
}

}  // namespace

void AtThreadExit(void (*destroy)(void*), void* value) {
  static const DWORD index = [destroy] {
    g_destroy.store(destroy, std::memory_order_release);
    DWORD i = FlsAlloc(OnThreadExit);
    if (i == FLS_OUT_OF_INDEXES) {
      std::fprintf(stderr, "fatal: FlsAlloc failed\n");
      std::abort();
    }
    return i;
  }();
  if (!FlsSetValue(index, value)) {
    std::fprintf(stderr, "fatal: FlsSetValue failed\n");
    std::abort();
  }
}

}  // namespace bt::crypto::internal
