// The tallies of one source item with each of its neighbours, dense by the
// neighbour's number, filled for one source at a time and then cleared.
#ifndef COTALLY_NEIGHBOUR_TALLY_H_
#define COTALLY_NEIGHBOUR_TALLY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cotally/pair_stat.h"
#include "cotally/repeated_sum.h"
#include "cotally/tally_cells.h"

struct NeighbourTally {
  TallyCells cells;  // by neighbour number
  // touched[0, touched_count): neighbours with a tally, in order of first
  // touch. One slot more than neighbours, so that noting is branch-free;
  // left uninitialised, so that only the slots ever used take memory.
  std::unique_ptr<std::uint32_t[]> touched = std::make_unique_for_overwrite<std::uint32_t[]>(1);
  std::size_t touched_count = 0;
};

// Makes room for neighbours numbered below `items`, keeping the tallies.
inline void fit_tally(NeighbourTally& tally, std::size_t items) {
  if (tally.cells.entries.size() < items) {
    fit_cells(tally.cells, items);
    auto touched = std::make_unique_for_overwrite<std::uint32_t[]>(items + 1);
    std::copy_n(tally.touched.get(), tally.touched_count, touched.get());
    tally.touched = std::move(touched);
  }
}

inline std::span<const std::uint32_t> touched_neighbours(const NeighbourTally& tally) {
  return {tally.touched.get(), tally.touched_count};
}

// Zeroes the touched tallies; the tally is then empty again.
inline void clear_tally(NeighbourTally& tally) {
  for (std::uint32_t neighbour : touched_neighbours(tally)) clear_cell(tally.cells, neighbour);
  tally.touched_count = 0;
}

// The tally of `neighbour`, noted as touched when it is new. The note is
// written unconditionally: whether a neighbour is new is a coin toss that
// a branch would mispredict.
inline TallyEntry& touch(NeighbourTally& tally, std::uint32_t neighbour) {
  TallyEntry& entry = tally.cells.entries[neighbour];
  tally.touched[tally.touched_count] = neighbour;
  tally.touched_count += entry.count == 0;
  return entry;
}

// Up to this many additions of one score are made one by one.
inline constexpr std::uint64_t kPlainAdditions = 16;

// Adds `score` `times` times to `entry`, the touched tally of `neighbour`,
// rounding after every contribution, exactly as one-by-one adding does,
// but at the cost of the binades the sum passes (add_repeatedly).
inline void add_repeated(NeighbourTally& tally, std::uint32_t neighbour, TallyEntry& entry,
                         float score, std::uint64_t times) {
  add_count(tally.cells, neighbour, entry, times, tally.cells.count_limit);
  if (times <= kPlainAdditions) {
    // The usual few: cheaper added one by one than looked at.
    for (std::uint64_t k = 0; k < times; ++k) entry.score_sum += score;
  } else {
    entry.score_sum = add_repeatedly(entry.score_sum, score, times);
  }
}

// Makes `stat` the tally of the untouched `neighbour`.
inline void seed_tally(NeighbourTally& tally, std::uint32_t neighbour, const PairStat& stat) {
  touch(tally, neighbour);
  store_stat(tally.cells, neighbour, stat);
}

// The full tally of a touched `neighbour`.
inline PairStat tally_of(const NeighbourTally& tally, std::uint32_t neighbour) {
  return stat_at(tally.cells, neighbour);
}

#endif  // COTALLY_NEIGHBOUR_TALLY_H_
