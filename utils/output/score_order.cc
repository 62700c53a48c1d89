/*
 * Orders id and score pairs by score alone.
 */
#include "utils/output/score_order.h"

bool compare_pairs(const std::pair<std::int32_t, float>& a,
                   const std::pair<std::int32_t, float>& b) {
  // Equal scores, or two NaNs, give false both ways.
  return score_goes_first(a.second, b.second);
}
