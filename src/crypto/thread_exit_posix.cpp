/*
 * Implements AtThreadExit with one process-wide pthread key whose destructor is `destroy`. The key
 * is created on the first call, and each call stores the calling thread's value under that key.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/thread_exit.h"

namespace bt::crypto::internal {

void AtThreadExit(void (*destroy)(void*), void* value) {
  static const pthread_key_t key = [destroy] {
    pthread_key_t k;
    if (pthread_key_create(&k, destroy) != 0) {
      std::fprintf(stderr, "fatal: pthread_key_create failed\n");
      std::abort();
    }
    return k;
  }();
  if (pthread_setspecific(key, value) != 0) {
    std::fprintf(stderr, "fatal: pthread_setspecific failed\n");
    std::abort();
  }
}

}  // namespace bt::crypto::internal
