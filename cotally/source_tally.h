// One source item's complete tally, as both folding and scoring take it.
#ifndef COTALLY_SOURCE_TALLY_H_
#define COTALLY_SOURCE_TALLY_H_

#include <cstdint>
#include <vector>

#include "cotally/cotally.h"
#include "cotally/held_records.h"
#include "cotally/neighbour_tally.h"

// Adds to the empty `tally` every pair of `source` (a dense number): its
// dense or folded row, then its held records in input order; nothing for a
// source that sources.keeps leaves out.
void tally_source(const PairStats& stats, const SourceIndex& index, std::uint32_t source,
                  NeighbourTally& tally);

// The held records of each kept source (index_sources) on up to `threads`
// threads, with counts_fit decided from the folded and held tallies.
SourceIndex index_pair_sources(const PairStats& stats, int threads);

// An empty tally that covers every item number.
NeighbourTally make_source_tally(const PairStats& stats);

// The item numbers in ascending id order, the order rows are written in;
// only those sources.keeps keeps when it is set.
std::vector<std::uint32_t> sources_by_id(const PairStats& stats);

#endif  // COTALLY_SOURCE_TALLY_H_
