// Pair tallies folded from earlier batches of records: per source item, its
// neighbours with their counts and score sums so far.
#ifndef COTALLY_FOLDED_PAIRS_H_
#define COTALLY_FOLDED_PAIRS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cotally/neighbour_tally.h"

struct FoldedEntry {
  std::uint32_t neighbour;
  float score_sum;
  std::int64_t count;
};

// Row of source a: entries[begin[a], begin[a + 1]); sources numbered past
// the end of `begin` have no row yet.
struct FoldedPairs {
  std::vector<std::uint64_t> begin{0};
  std::vector<FoldedEntry> entries;
};

// Seeds `tally` with the folded row of `source`; it must be empty and cover
// the row's neighbours.
void tally_folded_pairs(const FoldedPairs& folded, std::uint32_t source, NeighbourTally& tally);

// Appends the tallies of `tally` as the row of the next source number.
void append_folded_row(FoldedPairs& folded, const NeighbourTally& tally);

// Bytes of the folded data.
std::size_t folded_bytes(const FoldedPairs& folded);

#endif  // COTALLY_FOLDED_PAIRS_H_
