// Picking and ordering the best entries of a similarity row. Entries are
// packed as rank << 32 | tie, so that they are distinct and compare as
// plain integers: the score's rank first, then the tie, which scoring makes
// larger for the lower neighbour id, so that equal scores go in ascending
// id order whatever the numbering of the items.
#ifndef COTALLY_ROW_SELECTION_H_
#define COTALLY_ROW_SELECTION_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// A rank that orders scores as score_goes_first does, best highest: floats
// by value, -0 with +0 (they compare equal, so their order is the ids'),
// NaN below all.
inline std::uint32_t score_rank(float score) {
  // Without a branch: whether a score is NaN or negative is a coin toss in
  // the scoring loop. A negative float's bits are all flipped, a positive
  // one's sign bit set; -0's rank, one below +0's, is raised to it.
  const auto bits = std::bit_cast<std::uint32_t>(score);
  const std::uint32_t flip = (0u - (bits >> 31)) | 0x80000000u;
  const std::uint32_t rank = (bits ^ flip) + (bits == 0x80000000u);
  return score == score ? rank : 0;
}

// The rank of both zeros.
inline constexpr std::uint32_t kZeroRank = 0x80000000u;

// Whether the rank of `score` gives it back: not for NaN, nor for -0.
inline bool rank_loses_score(float score) {
  return score != score || std::bit_cast<std::uint32_t>(score) == 0x80000000u;
}

// The score of a rank that is not 0 (not NaN's), +0 for kZeroRank:
// score_rank's inverse but for -0.
inline float score_of_rank(std::uint32_t rank) {
  return std::bit_cast<float>(rank & 0x80000000u ? rank & 0x7fffffffu : ~rank);
}

// Moves the `count` largest of the distinct values [first, last) to the
// front, in no particular order.
void select_largest(std::uint64_t* first, std::uint64_t* last, std::size_t count);

// Sorts [first, last) in descending order: by the upper 32 bits (the
// rank), values of equal rank by their lower 32 bits.
void sort_by_rank(std::uint64_t* first, std::uint64_t* last, std::vector<std::uint64_t>& scratch);

#endif  // COTALLY_ROW_SELECTION_H_
