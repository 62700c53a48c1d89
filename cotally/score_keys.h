// The sort keys of a source's row, four tallies at a time: a tally's
// similarity as pair_similarity gives it, ranked as score_rank ranks it.
#ifndef COTALLY_SCORE_KEYS_H_
#define COTALLY_SCORE_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "cotally/tally_cells.h"
#include "utils/types.h"

// A key's bits while it still holds the tally it is made from.
inline std::uint64_t tally_bits(const TallyEntry& entry) {
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof entry);
  std::memcpy(&bits, &entry, sizeof bits);
  return bits;
}

// Turns keys[k], for k below `count`, from the tally_bits of the tally of
// neighbours[k] (a count of 2^31 at most) into score_rank(similarity) << 32
// | neighbours[k], bit for bit as pair_similarity scores it; weights[c] is
// pair_weight(c) for every c below weights.size(). Notes each score its
// rank does not give back (rank_loses_score: NaN, -0) with its neighbour in
// odd_slots (room for `count`) and returns how many.
std::size_t make_score_keys(std::uint64_t* keys, const std::uint32_t* neighbours, std::size_t count,
                            std::span<const double> weights, SimEntry* odd_slots);

#endif  // COTALLY_SCORE_KEYS_H_
