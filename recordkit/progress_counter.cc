/*
 * Counts rows and rewrites the total at intervals, reading the clock only once in many rows to
 * keep counting cheap. A negative fd silences output while rows still add up.
 */
#include "recordkit/progress_counter.h"

#include <unistd.h>

#include <string>

#include "utils/io/io_error.h"
#include "utils/io/write_all.h"

namespace {

// Rows between looks at the clock.
constexpr std::uint64_t kRowsPerLook = 1 << 14;
constexpr std::chrono::milliseconds kShowEvery{250};

// A counter that cannot be written stops: it must never fail the run.
void show(ProgressCounter& counter, bool last) {
  // The carriage return goes back to the line's start, so the growing count overwrites the
  // previous one.
  std::string text = counter.terminal ? "\r" : "";
  text += "recordkit records: " + std::to_string(counter.rows) + " rows read";
  if (last || !counter.terminal) text += '\n';
  try {
    write_all(counter.fd, text);
  } catch (const IoError&) {
    counter.fd = -1;
  }
}

}  // namespace

ProgressCounter make_progress_counter(int fd, bool forced) {
  ProgressCounter counter;
  counter.terminal = isatty(fd) == 1;
  if (forced || counter.terminal) counter.fd = fd;
  // A run shorter than this interval shows just its final count.
  counter.next_show = std::chrono::steady_clock::now() + kShowEvery;
  return counter;
}

void count_row(ProgressCounter& counter) {
  ++counter.rows;
  if (counter.fd < 0 || counter.rows % kRowsPerLook != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < counter.next_show) return;
  // Counted from now, so a long stall is not followed by a burst of overdue shows.
  counter.next_show = now + kShowEvery;
  show(counter, false);
}

void finish_progress(ProgressCounter& counter) {
  if (counter.fd >= 0) show(counter, true);
}
