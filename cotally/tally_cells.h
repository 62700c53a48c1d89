// The one cell type of every tally array in cotally (dense rows, a source's
// neighbours): a pair's tally in 8 bytes, its count carried into a 64-bit
// side count past a limit, so that no input can overflow a count.
#ifndef COTALLY_TALLY_CELLS_H_
#define COTALLY_TALLY_CELLS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cotally/pair_stat.h"

// A tally in half the size of a PairStat, as the passes over tallies are
// bound by fetching them: the count is kept to 32 bits.
struct TallyEntry {
  float score_sum;
  std::uint32_t count;  // 0 while untouched
};

// An untouched tally. Its sum is -0, the one value v for which v + s is s
// for every s: a pair's sum must be its first score itself, and 0 + -0
// would be +0.
inline constexpr TallyEntry kUntouched{-0.0f, 0};

// Counts above this are carried (2^31: adding up to 2^32 - 1 never wraps).
inline constexpr std::uint32_t kTallyCountLimit = std::uint32_t{1} << 31;

// Tallies by index: the full count of cell k is entries[k].count plus
// carried[k]. Below count_limit a count behaves exactly as a 32-bit one.
struct TallyCells {
  std::vector<TallyEntry> entries;
  std::vector<std::int64_t> carried;             // by index; empty until first needed
  std::uint32_t count_limit = kTallyCountLimit;  // lower only to test carrying
};

// Makes cells [0, size) exist, the new ones untouched, keeping the rest.
void fit_cells(TallyCells& cells, std::size_t size);

// Carries all but 1 of `count` (above the limit) of cell k into its side
// count, so that the cell stays touched.
void carry_count(TallyCells& cells, std::size_t k, std::uint64_t count);

// Adds `n` (below 2^32) to the count of cell k, whose entry is `entry` and
// whose limit is `limit` (cells.count_limit): hot loops hold both at hand.
inline void add_count(TallyCells& cells, std::size_t k, TallyEntry& entry, std::uint64_t n,
                      std::uint32_t limit) {
  std::uint64_t count = std::uint64_t{entry.count} + n;
  if (count > limit) [[unlikely]] {
    carry_count(cells, k, count);
  } else {
    entry.count = static_cast<std::uint32_t>(count);
  }
}

inline void add_count(TallyCells& cells, std::size_t k, std::uint64_t n) {
  add_count(cells, k, cells.entries[k], n, cells.count_limit);
}

// The full tally of cell k.
inline PairStat stat_at(const TallyCells& cells, std::size_t k) {
  std::int64_t carried = cells.carried.empty() ? 0 : cells.carried[k];
  return {cells.entries[k].count + carried, cells.entries[k].score_sum};
}

// Makes cell k untouched.
inline void clear_cell(TallyCells& cells, std::size_t k) {
  cells.entries[k] = kUntouched;
  if (!cells.carried.empty()) cells.carried[k] = 0;
}

// Makes `stat` (a count of any size) the tally of cell k, which must be
// untouched.
void store_stat(TallyCells& cells, std::size_t k, const PairStat& stat);

#endif  // COTALLY_TALLY_CELLS_H_
