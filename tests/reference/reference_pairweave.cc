/*
 * Scores every two of the first n items by the users they share: each pair of common users adds 1
 * / (alpha + the number of items those two have in common). For each item i it gathers the common
 * users with every earlier item j, sums over their pairs, and enters the score in both rows. The
 * model's lists must be in ascending order, since the merges rely on it.
 */
#include "tests/reference/reference_pairweave.h"

#include <cstdio>

#include "pairweave/repeat_rule.h"
#include "utils/run_log.h"

namespace {

// Merges the two ascending item lists. Repeats match one for one: 3,3 against 3,3,5 gives 2.
std::uint64_t overlap(const PairweaveModel& model, UserIndex u, UserIndex v) {
  const std::uint32_t* a = model.user_items.data() + model.user_offsets[u];
  const std::uint32_t* a_end = model.user_items.data() + model.user_offsets[u + 1];
  const std::uint32_t* b = model.user_items.data() + model.user_offsets[v];
  const std::uint32_t* b_end = model.user_items.data() + model.user_offsets[v + 1];
  std::uint64_t matches = 0;
  while (a != a_end && b != b_end) {
    if (*a < *b) {
      ++a;
    } else if (*b < *a) {
      ++b;
    } else {
      ++matches;
      ++a;
      ++b;
    }
  }
  return matches;
}

float pair_score(const PairweaveModel& model, const std::vector<UserIndex>& common, float alpha) {
  float s = 0.0f;
  for (std::size_t q = 1; q < common.size(); ++q) {
    for (std::size_t p = 0; p < q; ++p) {
      float denominator = static_cast<float>(overlap(model, common[q], common[p])) + alpha;
      double term = 1.0 / static_cast<double>(denominator);
      // The division and addition are done in double and the sum is rounded to float after every
      // term, so the order of the pairs is part of the result.
      s = static_cast<float>(static_cast<double>(s) + term);
    }
  }
  return s;
}

}  // namespace

SimMatrix reference_compute_sim_matrix(const PairweaveModel& model, float alpha,
                                       std::int32_t show_progress, std::int32_t n) {
  SimMatrix matrix(static_cast<std::size_t>(n));
  for (std::int32_t r = 0; r < n; ++r) matrix[r].first = model.item_sequence[r].item;
  std::int32_t users = static_cast<std::int32_t>(user_count(model));
  // Each word holds 32 users, in its low half; the extra word covers the remainder.
  std::vector<std::uint64_t> bitmap(static_cast<std::size_t>(users / 32 + 1), 0);
  std::vector<UserIndex> common;
  common.reserve(2000);
  const UserIndex* all_users = model.item_users.data();
  std::int32_t counter = 0;
  // Item 0 has no earlier item; its row is filled by the later ones.
  for (std::int32_t i = 1; i < n; ++i) {
    if (show_progress != 0) {
      char text[32];
      std::snprintf(text, sizeof text, "\r%d of %d", counter++, n);
      write_stderr(text);
    }
    const UserIndex* li = all_users + model.item_offsets[i];
    const UserIndex* li_end = all_users + model.item_offsets[i + 1];
    // A large item finds its common users through a bitmap of its users,
    // which keeps a user as often as j's list holds it: the repeat rule.
    bool bitmap_item = repeats_follow_earlier_item(static_cast<std::uint64_t>(li_end - li));
    if (bitmap_item) {
      for (const UserIndex* u = li; u != li_end; ++u)
        bitmap[*u / 32] |= std::uint64_t{1} << (*u % 32);
    }
    SimList& row = matrix[i].second;
    for (std::int32_t j = 0; j < i; ++j) {
      const UserIndex* lj = all_users + model.item_offsets[j];
      const UserIndex* lj_end = all_users + model.item_offsets[j + 1];
      common.clear();
      if (bitmap_item) {
        for (const UserIndex* u = lj; u != lj_end; ++u) {
          if (bitmap[*u / 32] >> (*u % 32) & 1) common.push_back(*u);
        }
      } else {
        const UserIndex* x = li;
        const UserIndex* y = lj;
        while (x != li_end && y != lj_end) {
          if (*x < *y) {
            ++x;
          } else if (*y < *x) {
            ++y;
          } else {
            common.push_back(*x);
            ++x;
            ++y;
          }
        }
      }
      // One common user makes no pair, so there is no entry.
      if (common.size() < 2) continue;
      float score = pair_score(model, common, alpha);
      row.push_back({matrix[j].first, score});
      matrix[j].second.push_back({matrix[i].first, score});
    }
    if (bitmap_item) {
      // Only i's users have bits set, so clearing their words empties the bitmap for the next
      // large item without a pass over all users.
      for (const UserIndex* u = li; u != li_end; ++u) bitmap[*u / 32] = 0;
    }
  }
  return matrix;
}
