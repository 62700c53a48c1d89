// The straightforward cotally accumulation: one hash map entry per distinct
// ordered pair, filled record by record in the defined loop. Kept as the
// yardstick that the lean accumulation must match bit for bit.
#ifndef TESTS_REFERENCE_REFERENCE_COTALLY_H_
#define TESTS_REFERENCE_REFERENCE_COTALLY_H_

#include <unordered_map>
#include <vector>

#include "cotally/cotally.h"

struct ReferencePairStats {
  IdIndex items = make_id_index(1 << 16);
  std::unordered_map<PairKey, PairStat> pairs{1000000};
  std::vector<std::uint32_t> dense;
};

// The order of a row: greater scores first, NaN after every number, equal
// scores (-0 and +0 among them) by ascending id.
bool reference_goes_first(const SimEntry& a, const SimEntry& b);

// Same contracts as accumulate_pairs and score_pairs; the rows come whole,
// in reference_goes_first order.
void reference_accumulate_pairs(const std::vector<ItemScore>& kept, float threshold1,
                                float threshold2, ReferencePairStats& stats);
SimMatrix reference_score_pairs(const ReferencePairStats& stats);

#endif  // TESTS_REFERENCE_REFERENCE_COTALLY_H_
