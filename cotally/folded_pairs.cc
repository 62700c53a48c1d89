#include "cotally/folded_pairs.h"

#include <algorithm>

void tally_folded_pairs(const FoldedPairs& folded, std::uint32_t source, NeighbourTally& tally) {
  if (std::size_t{source} + 1 >= folded.begin.size()) return;
  for (std::uint64_t k = folded.begin[source]; k < folded.begin[source + 1]; ++k) {
    const FoldedEntry& entry = folded.entries[k];
    seed_tally(tally, entry.neighbour, folded_stat(entry));
  }
}

void append_folded_row(FoldedPairs& folded, const NeighbourTally& tally) {
  for (std::uint32_t neighbour : touched_neighbours(tally)) {
    folded.entries.push_back(make_folded_entry(neighbour, tally_of(tally, neighbour)));
    folded.max_count = std::max(folded.max_count, folded.entries.back().count);
  }
  folded.begin.push_back(folded.entries.size());
}

FoldedPairs renumber_folded_pairs(const FoldedPairs& folded,
                                  std::span<const std::uint32_t> old_number,
                                  std::span<const std::uint32_t> new_number) {
  FoldedPairs renumbered;
  renumbered.begin.reserve(old_number.size() + 1);
  renumbered.entries.reserve(folded.entries.size());
  for (std::uint32_t source : old_number) {
    if (std::size_t{source} + 1 < folded.begin.size()) {
      for (std::uint64_t k = folded.begin[source]; k < folded.begin[source + 1]; ++k) {
        FoldedEntry entry = folded.entries[k];
        entry.neighbour = new_number[entry.neighbour];
        renumbered.entries.push_back(entry);
      }
    }
    renumbered.begin.push_back(renumbered.entries.size());
  }
  renumbered.max_count = folded.max_count;
  return renumbered;
}

std::size_t folded_bytes(const FoldedPairs& folded) {
  return folded.begin.size() * sizeof(std::uint64_t) + folded.entries.size() * sizeof(FoldedEntry);
}
