/*
 * Orders pairs and entries by score alone, through score_goes_first, and trims growing lists by
 * selection.
 */
#include "utils/output/score_order.h"

#include <algorithm>
#include <cstddef>

bool compare_pairs(const std::pair<std::int32_t, float>& a,
                   const std::pair<std::int32_t, float>& b) {
  return score_goes_first(a.second, b.second);
}

void keep_best_entries(SimList& list) {
  if (list.size() < 2 * static_cast<std::size_t>(max_sim_list_len)) return;
  // The best entries end up in front in no particular order, ready for resize.
  std::nth_element(
      list.begin(), list.begin() + (max_sim_list_len - 1), list.end(),
      [](const SimEntry& a, const SimEntry& b) { return score_goes_first(a.score, b.score); });
  list.resize(max_sim_list_len);
}
