/*
 * Takes the thread count from the environment if usable, else from the CPU affinity mask, else 1.
 */
#include "utils/workers.h"

#include <sched.h>

#include <cstdlib>

int worker_count() {
  if (const char* text = std::getenv("OMP_NUM_THREADS")) {
    long value = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9' && value <= 1024) value = value * 10 + (*p++ - '0');
    // "4,2", "0" and "2000" all fall through to the mask.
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
