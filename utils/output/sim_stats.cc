/*
 * Builds the length histogram and reports it from the longest length down, gathering the table in
 * one string so that it goes out in a single write_stderr call.
 */
#include "utils/output/sim_stats.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "utils/run_log.h"

SimListLenHistogram make_sim_list_len_histogram() {
  return SimListLenHistogram(max_sim_list_len + 1, 0);
}

void print_sim_stats(const SimListLenHistogram& histogram, std::string_view message) {
  // Sums wrap like the 32-bit counters they report instead of overflowing.
  std::int64_t sum = 0;
  for (std::int32_t count : histogram) sum += count;
  std::int32_t total = static_cast<std::int32_t>(sum);
  log_line(message, static_cast<std::uint64_t>(histogram.size()));
  log_line(" total keys: ", total);
  std::string table;
  char row[128];
  std::int64_t running = 0;
  // Lengths 2, 1, 0 counted 1, 3, 0 times give running sums 1, 4, 4 and rates 25%, 100%, 100%.
  for (std::int32_t s = static_cast<std::int32_t>(histogram.size()) - 1; s >= 0; --s) {
    running += histogram[s];
    std::int32_t acc = static_cast<std::int32_t>(running);
    // In doubles an empty histogram gives 0.0 / 0.0, a NaN, not a trap.
    double rate = static_cast<double>(acc) * 100.0 / static_cast<double>(total);
    int length = std::snprintf(
        row, sizeof row, "simlist_len %4d, num %4d, accumulate %6d accumulated_rate %5.2f%%\n", s,
        histogram[s], acc, rate);
    table.append(row, static_cast<std::size_t>(length));
  }
  write_stderr(table);
}
