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

// A neighbour's tally in 8 bytes, half the size of a PairStat, as the pass
// is bound by fetching these: counts are kept to 32 bits and what passes
// the tally's count limit is carried into a 64-bit side count.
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

struct NeighbourTally {
  std::vector<TallyEntry> entries;  // by neighbour number
  // touched[0, touched_count): neighbours with a tally, in order of first
  // touch. One slot more than neighbours, so that noting is branch-free;
  // left uninitialised, so that only the slots ever used take memory.
  std::unique_ptr<std::uint32_t[]> touched = std::make_unique_for_overwrite<std::uint32_t[]>(1);
  std::size_t touched_count = 0;
  std::uint32_t count_limit = kTallyCountLimit;
  std::vector<std::int64_t> carried;  // by neighbour; empty until first needed
};

// Makes room for neighbours numbered below `items`, keeping the tallies.
inline void fit_tally(NeighbourTally& tally, std::size_t items) {
  if (tally.entries.size() < items) {
    tally.entries.resize(items, kUntouched);
    auto touched = std::make_unique_for_overwrite<std::uint32_t[]>(items + 1);
    std::copy_n(tally.touched.get(), tally.touched_count, touched.get());
    tally.touched = std::move(touched);
    if (!tally.carried.empty()) tally.carried.resize(items, 0);
  }
}

inline std::span<const std::uint32_t> touched_neighbours(const NeighbourTally& tally) {
  return {tally.touched.get(), tally.touched_count};
}

// Zeroes the touched tallies; the tally is then empty again.
inline void clear_tally(NeighbourTally& tally) {
  for (std::uint32_t neighbour : touched_neighbours(tally)) {
    tally.entries[neighbour] = kUntouched;
    if (!tally.carried.empty()) tally.carried[neighbour] = 0;
  }
  tally.touched_count = 0;
}

// The tally of `neighbour`, noted as touched when it is new. The note is
// written unconditionally: whether a neighbour is new is a coin toss that
// a branch would mispredict.
inline TallyEntry& touch(NeighbourTally& tally, std::uint32_t neighbour) {
  TallyEntry& entry = tally.entries[neighbour];
  tally.touched[tally.touched_count] = neighbour;
  tally.touched_count += entry.count == 0;
  return entry;
}

// Carries all but 1 of `count` (above the limit) into the side count, so
// that the entry stays touched.
void carry_count(NeighbourTally& tally, std::uint32_t neighbour, TallyEntry& entry,
                 std::uint64_t count);

// Adds `n` (below 2^32) to the count of `entry`, the tally of `neighbour`.
inline void add_count(NeighbourTally& tally, std::uint32_t neighbour, TallyEntry& entry,
                      std::uint64_t n) {
  std::uint64_t count = entry.count + n;
  if (count > tally.count_limit) [[unlikely]] {
    carry_count(tally, neighbour, entry, count);
  } else {
    entry.count = static_cast<std::uint32_t>(count);
  }
}

// Adds `score` `times` times, each a float addition of its own: the sums
// must round after every contribution, exactly as one-by-one adding does.
inline void add_repeated(NeighbourTally& tally, std::uint32_t neighbour, TallyEntry& entry,
                         float score, std::uint32_t times) {
  add_count(tally, neighbour, entry, times);
  for (std::uint32_t k = 0; k < times; ++k) entry.score_sum += score;
}

// Makes `stat` the tally of the untouched `neighbour`.
void seed_tally(NeighbourTally& tally, std::uint32_t neighbour, const PairStat& stat);

// The full tally of a touched `neighbour`.
inline PairStat tally_of(const NeighbourTally& tally, std::uint32_t neighbour) {
  const TallyEntry& entry = tally.entries[neighbour];
  std::int64_t carried = tally.carried.empty() ? 0 : tally.carried[neighbour];
  return {entry.count + carried, entry.score_sum};
}

#endif  // COTALLY_NEIGHBOUR_TALLY_H_
