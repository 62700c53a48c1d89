// The order of similarity scores, best first, that every list is written in.
#ifndef UTILS_OUTPUT_SCORE_ORDER_H_
#define UTILS_OUTPUT_SCORE_ORDER_H_

#include <cstdint>
#include <utility>

#include "utils/types.h"

// Order of scores, best first: true when `a` goes before `b`. Numbers keep
// their greater-than order; NaN goes after every number, so this is a strict
// weak order that sorting can rely on.
inline bool score_goes_first(float a, float b) { return b != b ? a == a : a > b; }

// The shared comparator on (id, score) pairs; ids play no part.
bool compare_pairs(const std::pair<std::int32_t, float>& a,
                   const std::pair<std::int32_t, float>& b);

// An order of a list's entries, best first.
using SimEntryOrder = bool (*)(const SimEntry&, const SimEntry&);

// Cuts `list` to its max_sim_list_len best entries once it holds twice as
// many, so that lists stay small while they grow; what the writer then
// writes is unchanged (which of equal scores at the cut survive is free).
void keep_best_entries(SimList& list);

#endif  // UTILS_OUTPUT_SCORE_ORDER_H_
