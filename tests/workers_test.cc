/*
 * Checks that worker_count follows OMP_NUM_THREADS when it holds a plain whole number from 1 to
 * 1024, and otherwise falls back to the number of cores this process may run on.
 */
#include "utils/concurrency/workers.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

namespace {

TEST(WorkerCount, TakesOnlyAPositiveWholeNumberFromTheEnvironment) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Taken from the affinity mask, which can allow fewer cores than the machine has.
  const int cores = CPU_COUNT(&set);
  const struct {
    const char* value;
    int expected;
  } cases[] = {{"1", 1},
               {"4", 4},
               {"1024", 1024},
               {"0", cores},
               {"-2", cores},
               {"abc", cores},
               {"3x", cores},
               {" 3", cores},
               {"", cores},
               {"1025", cores},
               {"99999999999999999999", cores}};
  for (const auto& c : cases) {
    setenv("OMP_NUM_THREADS", c.value, 1);
    EXPECT_EQ(worker_count(), c.expected) << "'" << c.value << "'";
  }
  unsetenv("OMP_NUM_THREADS");
  EXPECT_EQ(worker_count(), cores);
}

}  // namespace
