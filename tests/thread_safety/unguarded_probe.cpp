// Must NOT compile under scripts/thread_safety.sh: it proves that the stage's
// flags and our lock types make an unguarded access an error. Each function
// below is one fault the analysis has to reject.
#include "base/sync.h"

namespace {

struct Counter {
  bt::Mutex mu;
  int value GUARDED_BY(mu) = 0;
  void IncrementLocked() REQUIRES(mu) { value++; }
};

struct Ordered {
  bt::SharedMutex first;
  bt::SharedMutex second ACQUIRED_AFTER(first);
};

}  // namespace

int ReadWithoutLock(Counter& c) { return c.value; }

void CallWithoutLock(Counter& c) { c.IncrementLocked(); }


void AgainstTheOrder(Ordered& o) {
  bt::WriterLock second(o.second);
  bt::WriterLock first(o.first);
}
