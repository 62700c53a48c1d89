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

// The shared comparator on (id, score) pairs: score_goes_first on the
// scores; ids play no part. cotally's driver hands it to the writer, which
// sorts with it only the lists of an engine that leaves their order to the
// writer (the plain reference); the programs rank their own rows.
bool compare_pairs(const std::pair<std::int32_t, float>& a,
                   const std::pair<std::int32_t, float>& b);

// An order of a list's entries, best first.
using SimEntryOrder = bool (*)(const SimEntry&, const SimEntry&);

#endif  // UTILS_OUTPUT_SCORE_ORDER_H_
