// Pair tallies folded from earlier batches of records: per source item, its
// neighbours with their counts and score sums so far.
#ifndef COTALLY_FOLDED_PAIRS_H_
#define COTALLY_FOLDED_PAIRS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cotally/neighbour_tally.h"
#include "cotally/pair_stat.h"

// A neighbour and its full tally, packed in 16 bytes (a PairStat beside the
// neighbour would take 24).
struct FoldedEntry {
  std::uint32_t neighbour;
  float score_sum;
  std::int64_t count;
};

inline FoldedEntry make_folded_entry(std::uint32_t neighbour, const PairStat& stat) {
  return {neighbour, stat.score_sum, stat.count};
}

inline PairStat folded_stat(const FoldedEntry& entry) { return {entry.count, entry.score_sum}; }

// Row r: entries[begin[r], begin[r + 1]), the row of source r, or of the
// source that row_of names it for once the items are renumbered (the rows
// stay where they were folded); rows past the end of `begin` are empty.
struct FoldedPairs {
  std::vector<std::uint64_t> begin{0};
  std::vector<FoldedEntry> entries;
  std::int64_t max_count = 0;         // no entry's count is above it
  std::vector<std::uint32_t> row_of;  // by source number; empty: row r is source r's
};

// The folded row of `source`.
std::span<const FoldedEntry> folded_row(const FoldedPairs& folded, std::uint32_t source);

// Seeds `tally` with the folded row of `source`; it must be empty and cover
// the row's neighbours.
void tally_folded_pairs(const FoldedPairs& folded, std::uint32_t source, NeighbourTally& tally);

// Appends the tallies of `tally` as the row of the next source number.
void append_folded_row(FoldedPairs& folded, const NeighbourTally& tally);

// Renumbers every item of `folded` in place: new source s has the row of
// old_number[s], each neighbour a becomes new_number[a]. The order of a
// row's entries is kept (it changes no tally). No row may be appended
// afterwards.
void renumber_folded_pairs(FoldedPairs& folded, std::span<const std::uint32_t> old_number,
                           std::span<const std::uint32_t> new_number);

// Bytes of the folded data.
std::size_t folded_bytes(const FoldedPairs& folded);

#endif  // COTALLY_FOLDED_PAIRS_H_
