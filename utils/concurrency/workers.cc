#include "utils/concurrency/workers.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>

int worker_count() {
  if (const char* text = std::getenv("OMP_NUM_THREADS")) {
    long value = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9' && value <= 1024) value = value * 10 + (*p++ - '0');
    if (p != text && *p == '\0' && value >= 1 && value <= 1024) return static_cast<int>(value);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int cores = CPU_COUNT(&set);
    if (cores > 0) return cores;
  }
  return 1;
}

void return_freed_memory_with_threads(int threads) {
#if defined(__GLIBC__)
  // Each thread frees large scratch into a heap of its own, which the others
  // cannot reuse; a fixed trim threshold also keeps large blocks mapped on
  // their own, returned as soon as they are freed. That costs a page fault
  // per page each time a block is taken again: on up to four threads the
  // heaps kept cost little memory (at most 15 per cent more, measured) and
  // the faults much time (a tenth of the run on two).
  constexpr int kFewThreads = 4;
  if (threads > kFewThreads) mallopt(M_TRIM_THRESHOLD, 1 << 20);
#else
  (void)threads;
#endif
}
