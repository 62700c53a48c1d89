/*
 * Keeps folded tallies as one entry array cut into rows by offsets. Rows are appended in source
 * order; renumbering rewrites neighbour numbers but reaches the unmoved rows through `row_of`.
 */
#include "cotally/folded_pairs.h"

#include <algorithm>
#include <utility>

std::span<const FoldedEntry> folded_row(const FoldedPairs& folded, std::uint32_t source) {
  const std::size_t row = folded.row_of.empty() ? source : folded.row_of[source];
  // With begin {0, 2, 5}, source 1 gets entries 2 to 4, while source 2 has no closing offset and
  // gets an empty span.
  if (row + 1 >= folded.begin.size()) return {};
  return {folded.entries.data() + folded.begin[row], folded.entries.data() + folded.begin[row + 1]};
}

void tally_folded_pairs(const FoldedPairs& folded, std::uint32_t source, NeighbourTally& tally) {
  for (const FoldedEntry& entry : folded_row(folded, source)) {
    seed_tally(tally, entry.neighbour, folded_stat(entry));
  }
}

void append_folded_row(FoldedPairs& folded, const NeighbourTally& tally) {
  for (std::uint32_t neighbour : touched_neighbours(tally)) {
    folded.entries.push_back(make_folded_entry(neighbour, tally_of(tally, neighbour)));
    folded.max_count = std::max(folded.max_count, folded.entries.back().count);
  }
  // Pushed even when nothing was touched: the repeated offset keeps later sources on their own
  // rows.
  folded.begin.push_back(folded.entries.size());
}

void renumber_folded_pairs(FoldedPairs& folded, std::span<const std::uint32_t> old_number,
                           std::span<const std::uint32_t> new_number) {
  for (FoldedEntry& entry : folded.entries) entry.neighbour = new_number[entry.neighbour];
  // Filled apart from `folded.row_of`, which is still read below so that a second renumbering
  // composes with the first.
  std::vector<std::uint32_t> row_of(old_number.size());
  for (std::size_t source = 0; source < old_number.size(); ++source) {
    row_of[source] = folded.row_of.empty() ? old_number[source] : folded.row_of[old_number[source]];
  }
  folded.row_of = std::move(row_of);
}

std::size_t folded_bytes(const FoldedPairs& folded) {
  return folded.begin.size() * sizeof(std::uint64_t) + folded.entries.size() * sizeof(FoldedEntry) +
         folded.row_of.size() * sizeof(std::uint32_t);
}
