// A count of the rows read so far, shown on standard error while a long
// log is read: on a terminal by default, elsewhere only when asked.
#ifndef RECORDKIT_PROGRESS_COUNTER_H_
#define RECORDKIT_PROGRESS_COUNTER_H_

#include <chrono>
#include <cstdint>

struct ProgressCounter {
  int fd = -1;            // where it is written; -1: nowhere
  bool terminal = false;  // rewrites one line in place
  std::uint64_t rows = 0;
  std::chrono::steady_clock::time_point next_show{};
};

// A counter writing to `fd` when `forced` or when `fd` is a terminal, and
// to nothing otherwise.
ProgressCounter make_progress_counter(int fd, bool forced);

// Shows the count now and then (a few times a second at most); its cost
// between shows is an increment and a test.
void count_row(ProgressCounter& counter);

// Shows the final count, ending its line.
void finish_progress(ProgressCounter& counter);

#endif  // RECORDKIT_PROGRESS_COUNTER_H_
