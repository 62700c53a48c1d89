// The cotally model: counts and score sums of co-occurring ordered item
// pairs, and their similarity ln(1.5 * count) * (score_sum / count).
#ifndef COTALLY_COTALLY_H_
#define COTALLY_COTALLY_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "utils/utils.h"

// An ordered pair of items: the source's dense number in the upper 32 bits,
// the neighbour's in the lower. Dense numbers keep every 64-bit id distinct.
using PairKey = std::uint64_t;

inline PairKey make_pair_key(std::uint32_t source, std::uint32_t neighbour) {
  return static_cast<PairKey>(source) << 32 | neighbour;
}

// A pair's tally. The count is 64-bit so that no number of records can
// overflow it; below 2^31 it behaves exactly as a 32-bit count.
struct PairStat {
  std::int64_t count;
  float score_sum;
};

struct PairStats {
  IdIndex items = make_id_index(1 << 16);  // dense numbers of the items met
  std::unordered_map<PairKey, PairStat> pairs{1000000};
  std::vector<std::uint32_t> dense;  // scratch: the current record's numbers
};

// Refills `kept` with the tokens of `decoded` scoring above threshold1 or
// threshold2, in line order.
void collect_kept_items(const std::vector<ItemScore>& decoded, float threshold1, float threshold2,
                        std::vector<ItemScore>& kept);

// Adds the record's contributions: for positions i then j of `kept` holding
// different items, score_j under (item_i, item_j) when score_i > threshold1
// and score_j > threshold2, then score_i under (item_j, item_i) when
// score_j > threshold1 and score_i > threshold2.
void accumulate_pairs(const std::vector<ItemScore>& kept, float threshold1, float threshold2,
                      PairStats& stats);

// One row per source item, ascending by id, with one entry per neighbour:
// (float)(ln(count * 1.5) * (double)(score_sum / (float)count)).
SimMatrix score_pairs(const PairStats& stats);

// The similarity of one tally, as score_pairs computes it.
float pair_similarity(const PairStat& stat);

#endif  // COTALLY_COTALLY_H_
