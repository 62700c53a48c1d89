/*
 * Moves entry counts into 64-bit side totals and seeds entries from stored tallies.
 */
#include "cotally/neighbour_tally.h"

void carry_count(NeighbourTally& tally, std::uint32_t neighbour, TallyEntry& entry,
                 std::uint64_t count) {
  if (tally.carried.empty()) tally.carried.assign(tally.entries.size(), 0);
  tally.carried[neighbour] += static_cast<std::int64_t>(count - 1);
  // Left at 1, not 0: touch would note a zero-count neighbour a second time.
  entry.count = 1;
}

void seed_tally(NeighbourTally& tally, std::uint32_t neighbour, const PairStat& stat) {
  // Must come before add_count: touch keeps its note only while the count is 0.
  TallyEntry& entry = touch(tally, neighbour);
  entry.score_sum = stat.score_sum;
  // Counts of folded tallies can be any size; carry them in steps that fit.
  for (std::int64_t left = stat.count; left > 0;) {
    std::int64_t step = left < tally.count_limit ? left : tally.count_limit;
    add_count(tally, neighbour, entry, static_cast<std::uint64_t>(step));
    left -= step;
  }
}
