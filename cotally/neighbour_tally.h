// The tallies of one source item with each of its neighbours, dense by the
// neighbour's number, filled for one source at a time and then cleared.
#ifndef COTALLY_NEIGHBOUR_TALLY_H_
#define COTALLY_NEIGHBOUR_TALLY_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cotally/pair_stat.h"

// An untouched tally. Its sum is -0, the one value v for which v + s is s
// for every s: a pair's sum must be its first score itself, and 0 + -0
// would be +0.
inline constexpr PairStat kUntouched{0, -0.0f};

struct NeighbourTally {
  std::vector<PairStat> stats;  // by neighbour number; kUntouched until touched
  // touched[0, touched_count): neighbours with a tally, in order of first
  // touch. One slot more than neighbours, so that noting is branch-free.
  std::vector<std::uint32_t> touched{0};
  std::size_t touched_count = 0;
};

// Makes room for neighbours numbered below `items`, keeping the tallies.
inline void fit_tally(NeighbourTally& tally, std::size_t items) {
  if (tally.stats.size() < items) {
    tally.stats.resize(items, kUntouched);
    tally.touched.resize(items + 1);
  }
}

inline std::span<const std::uint32_t> touched_neighbours(const NeighbourTally& tally) {
  return {tally.touched.data(), tally.touched_count};
}

// Zeroes the touched tallies; the tally is then empty again.
inline void clear_tally(NeighbourTally& tally) {
  for (std::uint32_t neighbour : touched_neighbours(tally)) {
    tally.stats[neighbour] = kUntouched;
  }
  tally.touched_count = 0;
}

// The tally of `neighbour`, noted as touched when it is new. The note is
// written unconditionally: whether a neighbour is new is a coin toss that
// a branch would mispredict.
inline PairStat& touch(NeighbourTally& tally, std::uint32_t neighbour) {
  PairStat& stat = tally.stats[neighbour];
  tally.touched[tally.touched_count] = neighbour;
  tally.touched_count += stat.count == 0;
  return stat;
}

// Adds `score` `times` times, each a float addition of its own: the sums
// must round after every contribution, exactly as one-by-one adding does.
inline void add_repeated(PairStat& stat, float score, std::int64_t times) {
  stat.count += times;
  for (std::int64_t k = 0; k < times; ++k) stat.score_sum += score;
}

#endif  // COTALLY_NEIGHBOUR_TALLY_H_
