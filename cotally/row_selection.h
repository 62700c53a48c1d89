// Picking and ordering the best entries of a similarity row. Entries are
// packed as rank << 32 | neighbour, so that they are distinct and compare
// as plain integers.
#ifndef COTALLY_ROW_SELECTION_H_
#define COTALLY_ROW_SELECTION_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// A rank that orders scores as score_goes_first does, best highest: floats
// by value (-0 just below +0, which compare equal anyway), NaN below all.
inline std::uint32_t score_rank(float score) {
  // Without a branch: whether a score is NaN or negative is a coin toss in
  // the scoring loop. A negative float's bits are all flipped, a positive
  // one's sign bit set.
  const auto bits = std::bit_cast<std::uint32_t>(score);
  const std::uint32_t flip = (0u - (bits >> 31)) | 0x80000000u;
  const std::uint32_t rank = bits ^ flip;
  return score == score ? rank : 0;
}

// The score of a rank that is not 0 (not NaN's): score_rank's inverse.
inline float score_of_rank(std::uint32_t rank) {
  return std::bit_cast<float>(rank & 0x80000000u ? rank & 0x7fffffffu : ~rank);
}

// Moves the `count` largest of the distinct values [first, last) to the
// front, in no particular order.
void select_largest(std::uint64_t* first, std::uint64_t* last, std::size_t count);

// Sorts [first, last) by descending upper 32 bits (the rank); values of
// equal rank come in no particular order.
void sort_by_rank(std::uint64_t* first, std::uint64_t* last, std::vector<std::uint64_t>& scratch);

#endif  // COTALLY_ROW_SELECTION_H_
