/*
 * Packs tallies into consecutive rows and seeds them back later, so a source's sums continue where
 * they stopped.
 */
#include "cotally/folded_pairs.h"

void tally_folded_pairs(const FoldedPairs& folded, std::uint32_t source, NeighbourTally& tally) {
  // Widened before adding, so the largest source number cannot wrap to 0.
  if (std::size_t{source} + 1 >= folded.begin.size()) return;
  for (std::uint64_t k = folded.begin[source]; k < folded.begin[source + 1]; ++k) {
    const FoldedEntry& entry = folded.entries[k];
    seed_tally(tally, entry.neighbour, folded_stat(entry));
  }
}

void append_folded_row(FoldedPairs& folded, const NeighbourTally& tally) {
  for (std::uint32_t neighbour : touched_neighbours(tally)) {
    folded.entries.push_back(make_folded_entry(neighbour, tally_of(tally, neighbour)));
  }
  // Needed even for an empty tally, or later rows would shift to lower source numbers.
  folded.begin.push_back(folded.entries.size());
}

std::size_t folded_bytes(const FoldedPairs& folded) {
  return folded.begin.size() * sizeof(std::uint64_t) + folded.entries.size() * sizeof(FoldedEntry);
}
