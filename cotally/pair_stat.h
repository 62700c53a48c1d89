// One ordered item pair's tally and its similarity.
#ifndef COTALLY_PAIR_STAT_H_
#define COTALLY_PAIR_STAT_H_

#include <cmath>
#include <cstdint>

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

// ln(count * 1.5) in double precision.
inline double pair_weight(std::int64_t count) { return std::log(static_cast<double>(count) * 1.5); }

// (float)(weight * (double)(score_sum / (float)count)), with `weight` the
// pair_weight of the count (possibly looked up rather than recomputed).
inline float weighted_similarity(const PairStat& stat, double weight) {
  float average = stat.score_sum / static_cast<float>(stat.count);
  return static_cast<float>(weight * static_cast<double>(average));
}

// The similarity of one tally: (float)(ln(count * 1.5) * (double)average).
inline float pair_similarity(const PairStat& stat) {
  return weighted_similarity(stat, pair_weight(stat.count));
}

#endif  // COTALLY_PAIR_STAT_H_
