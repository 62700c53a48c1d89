/*
 * Sums, for ordered pairs of different items in one record, the neighbour's scores that pass the
 * thresholds, then turns the sums into sorted rows. reference_accumulate_pairs adds one record per
 * call to a ReferencePairStats, keyed by dense indexes from its item index; reference_score_pairs
 * reads the stats afterwards and maps the indexes back to ids.
 */
#include "tests/reference/reference_cotally.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

void add_score(ReferencePairStats& stats, PairKey key, float score) {
  auto [it, inserted] = stats.pairs.try_emplace(key, PairStat{1, score});
  if (!inserted) {
    ++it->second.count;
    it->second.score_sum += score;
  }
}

}  // namespace

bool reference_goes_first(const SimEntry& a, const SimEntry& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  // With just one NaN, a goes first if b is the NaN; this keeps the order strict and weak, as
  // std::sort requires.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.item < b.item;
}

void reference_accumulate_pairs(const std::vector<ItemScore>& kept, float threshold1,
                                float threshold2, ReferencePairStats& stats) {
  std::size_t k = kept.size();
  if (k < 2) return;
  stats.dense.clear();
  for (const ItemScore& token : kept) stats.dense.push_back(find_or_add(stats.items, token.item));
  // Both (i, j) and (j, i) are visited, and each visit may add to both keys: with thresholds 0, A
  // at 2 and B at 3 leave the key (A, B) with count 2 and sum 6.
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      // Compares ids, not positions, so an item listed twice never pairs with itself.
      if (kept[j].item == kept[i].item) continue;
      float si = kept[i].score;
      float sj = kept[j].score;
      if (si > threshold1 && sj > threshold2) {
        add_score(stats, make_pair_key(stats.dense[i], stats.dense[j]), sj);
      }
      if (sj > threshold1 && si > threshold2) {
        add_score(stats, make_pair_key(stats.dense[j], stats.dense[i]), si);
      }
    }
  }
}

SimMatrix reference_score_pairs(const ReferencePairStats& stats) {
  const std::vector<ItemId>& ids = stats.items.ids;
  std::vector<SimList> lists(ids.size());
  for (const auto& [key, stat] : stats.pairs) {
    auto source = static_cast<std::uint32_t>(key >> 32);
    auto neighbour = static_cast<std::uint32_t>(key);
    lists[source].push_back({ids[neighbour], pair_similarity(stat)});
  }
  // Rows in ascending id order, so that runs are easy to compare.
  std::vector<std::uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  SimMatrix matrix;
  for (std::uint32_t d : order) {
    // An indexed item has no list if none of its pairs passed the thresholds.
    if (lists[d].empty()) continue;
    std::sort(lists[d].begin(), lists[d].end(), reference_goes_first);
    matrix.emplace_back(ids[d], std::move(lists[d]));
  }
  return matrix;
}
