// A glibc malloc probe for the soak: preloaded (LD_PRELOAD) into the
// service, it appends the allocator's own view of the heap to a file every
// few seconds, so a bench can tell memory the process uses from memory the
// allocator holds for it (free chunks it has not given back, per-thread
// arenas). The product knows nothing of it.
//
//   BT_MALLOC_PROBE_DIR      where to write malloc.<pid> (required; without
//                            it the probe does nothing)
//   BT_MALLOC_PROBE_SECONDS  the period (default 10)
//
// Only a process whose executable is named brenskal-tunnel is probed: the
// variable passes through the tools that start the service (ip, unshare,
// sh), which it leaves alone.
//
// One line per sample, in bytes:
//   <unix time> <arena> <mmapped> <in use> <free in arenas> <releasable top>
// arena: the heap the allocator took from the system with brk and for its
// thread arenas; mmapped: large blocks mapped one by one; in use: what the
// process holds now inside the arenas (the mmapped blocks are in use too,
// and counted apart: a block freed and made again may move from one to the
// other, as glibc raises its threshold for mapping after a free); free: what
// the allocator keeps free inside the arenas.
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char probe_path[4096];
static unsigned probe_seconds = 10;

static void* probe_loop(void* arg) {
  (void)arg;
  for (;;) {
    struct mallinfo2 m = mallinfo2();
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[256];
    int n = snprintf(line, sizeof line, "%lld.%03ld %zu %zu %zu %zu %zu\n", (long long)now.tv_sec,
                     now.tv_nsec / 1000000, m.arena, m.hblkhd, m.uordblks, m.fordblks, m.keepcost);
    int fd = open(probe_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, line, (size_t)n) < 0) {
        // Nothing to do: a lost sample shows as a gap.
      }
      close(fd);
    }
    sleep(probe_seconds);
  }
  return NULL;
}

__attribute__((constructor)) static void probe_start(void) {
  const char* dir = getenv("BT_MALLOC_PROBE_DIR");
  if (dir == NULL || *dir == '\0') return;
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return;
  exe[len] = '\0';
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  if (strcmp(base, "brenskal-tunnel") != 0) return;
  const char* s = getenv("BT_MALLOC_PROBE_SECONDS");
  if (s != NULL && atoi(s) > 0) probe_seconds = (unsigned)atoi(s);
  snprintf(probe_path, sizeof probe_path, "%s/malloc.%d", dir, (int)getpid());
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_create(&t, &attr, probe_loop, NULL);
  pthread_attr_destroy(&attr);
}
