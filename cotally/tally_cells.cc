#include "cotally/tally_cells.h"

void fit_cells(TallyCells& cells, std::size_t size) {
  if (cells.entries.size() >= size) return;
  cells.entries.resize(size, kUntouched);
  if (!cells.carried.empty()) cells.carried.resize(size, 0);
}

// Kept out of the loops that add counts: it runs once per 2^31 additions.
[[gnu::noinline]] void carry_count(TallyCells& cells, std::size_t k, std::uint64_t count) {
  if (cells.carried.empty()) cells.carried.assign(cells.entries.size(), 0);
  cells.carried[k] += static_cast<std::int64_t>(count - 1);
  cells.entries[k].count = 1;
}

void store_stat(TallyCells& cells, std::size_t k, const PairStat& stat) {
  cells.entries[k].score_sum = stat.score_sum;
  // A count past the limit is added in steps that fit 32 bits.
  for (std::int64_t left = stat.count; left > 0;) {
    std::int64_t step = left < cells.count_limit ? left : cells.count_limit;
    add_count(cells, k, static_cast<std::uint64_t>(step));
    left -= step;
  }
}
