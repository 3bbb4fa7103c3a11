// A per-thread cleanup hook for the primitives' cached contexts.
//
// Not a thread_local object with a destructor: with mingw-w64's emulated TLS
// the storage of such an object is released before its destructor runs, so
// the destructor would read freed memory. The hook is handed the value itself
// and never goes through thread-local storage.
#pragma once

namespace bt::crypto::internal {

// Arranges for destroy(value) to run when the calling thread exits. Meant to
// be called once per thread; `destroy` must be the same function on every
// call in the process.
void AtThreadExit(void (*destroy)(void*), void* value);

}  // namespace bt::crypto::internal
