// Pair tallies of a small catalogue, one dense row per source item, filled
// record by record as the records come: while few items exist this is
// cheaper than holding the records and tallying them source by source.
#ifndef COTALLY_DENSE_PAIRS_H_
#define COTALLY_DENSE_PAIRS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cotally/folded_pairs.h"
#include "cotally/held_records.h"
#include "cotally/neighbour_tally.h"
#include "cotally/tally_cells.h"

// The most items that dense tallies take; past that the records are held.
inline constexpr std::size_t kDenseItems = 256;

// Tally of pair (a, b) in cell a * width + b.
struct DensePairs {
  std::size_t width = 0;
  TallyCells cells;
  // No cell's count is above this: while adding a record cannot take any
  // past cells.count_limit, the counts need no checks.
  std::uint64_t count_bound = 0;
  // Scratch for a record that repeats an item: it alone, held, and the
  // tally of one of its sources.
  HeldRecords grouped;
  NeighbourTally tally;
};

// Makes room for items numbered below `items`, keeping the tallies.
void fit_dense_pairs(DensePairs& dense, std::size_t items);

// Adds the contributions of one record (dense numbers and scores in line
// order, roles[k] the token_roles of token k under the thresholds) in the
// defined order. `dense` must cover its items; `scratch.group_of` must
// cover them and be all zero, and is left so.
void add_dense_record(DensePairs& dense, const std::vector<HeldToken>& record,
                      const std::uint8_t* roles, HoldScratch& scratch);

// Seeds the empty `tally` with the dense row of `source`; it must cover
// the items numbered below dense.width.
void tally_dense_row(const DensePairs& dense, std::uint32_t source, NeighbourTally& tally);

// The tallies as folded rows of the sources numbered below `items`; the
// dense tallies are emptied.
FoldedPairs fold_dense_pairs(DensePairs& dense, std::size_t items);

#endif  // COTALLY_DENSE_PAIRS_H_
