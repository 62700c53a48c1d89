// The cost of pairweave's outer items as the counts foretell it, and their
// share-out over shards: whole, or split by ranges of the earlier item.
#ifndef SHARD_PAIRWEAVE_PLAN_H_
#define SHARD_PAIRWEAVE_PLAN_H_

#include <cstdint>
#include <vector>

#include "shard/plan.h"

// The work of scoring the pairs of item `c` with the earlier items that
// hold a fraction `f` (0 < f <= 1) of the entries before it, when the whole
// item's row terms are `rows` times its overlap steps: its layout and
// overlaps grow with the users holding one of them, its rows with f. In
// steps of the overlap count; f = 1 is the whole item.
double outer_item_cost(const ItemCount& c, double rows, double f = 1.0);

// Fills plan.owned, piece_begin and pieces for `items` (ascending by id)
// over plan.shards: the costliest first onto the least loaded shard; one
// costlier than a shard's share split into the fewest ranges of about
// equal entries whose pieces fit the share (or as many as there may be),
// each piece onto a shard of its own.
void plan_outer_items(const std::vector<ItemCount>& items, Plan& plan);

// What the plan charges each shard: the cost of its pieces, each by its
// own range's entries.
std::vector<double> shard_costs(const std::vector<ItemCount>& items, const Plan& plan);

#endif  // SHARD_PAIRWEAVE_PLAN_H_
