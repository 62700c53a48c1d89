/*
 * Checks how a row's best scores are picked and ordered. The first test holds score_rank, which
 * maps a float to an unsigned integer, against the order of the writer's score_goes_first. The
 * second packs such ranks into the high halves of 64-bit values and compares select_largest, then
 * sort_by_rank on its result, with a plain full sort.
 */
#include "cotally/row_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "utils/output/sim_writer.h"

namespace {

TEST(ScoreRank, OrdersScoresAsTheWriterDoes) {
  const float scores[] = {NAN,  -NAN,   -INFINITY, -3e38f, -1.0f, -1e-45f, -0.0f,
                          0.0f, 1e-45f, 0.5f,      1.0f,   3e38f, INFINITY};
  for (float a : scores) {
    for (float b : scores) {
      if (score_goes_first(a, b)) {
        EXPECT_GT(score_rank(a), score_rank(b)) << a << " " << b;
      }
    }
  }
  // Every score but NaN comes back from its rank, bit for bit.
  for (float score : scores) {
    if (score == score) {
      EXPECT_NE(score_rank(score), 0u) << score;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(score_of_rank(score_rank(score))),
                std::bit_cast<std::uint32_t>(score))
          << score;
    }
  }
  // Scores that compare equal rank together, or (for -0 and +0) adjacent.
  EXPECT_EQ(score_rank(NAN), score_rank(-NAN));
  EXPECT_EQ(score_rank(-0.0f) + 1, score_rank(0.0f));
}

TEST(RowSelection, PicksAndSortsTheLargest) {
  std::mt19937_64 random(3);
  std::vector<std::uint64_t> scratch;
  for (int round = 0; round < 400; ++round) {
    std::size_t n = random() % 2500;
    std::size_t keep = 1 + random() % 400;
    // Few distinct ranks, so that many are equal; neighbours keep values distinct.
    std::uint32_t spread = 1 + static_cast<std::uint32_t>(random() % (round % 2 ? 50 : 1u << 30));
    std::uint32_t base = static_cast<std::uint32_t>(random());
    std::vector<std::uint64_t> values(n);
    for (std::size_t k = 0; k < n; ++k) {
      // The sum is cut to 32 bits, so a base near the top gives ranks that wrap round to small
      // ones.
      auto rank = static_cast<std::uint32_t>(base + random() % spread);
      values[k] = std::uint64_t{rank} << 32 | k;
    }
    std::vector<std::uint64_t> expected = values;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    // n can be 0 and keep can exceed n; the whole input is then the expected pick.
    std::size_t head = std::min(keep, n);
    expected.resize(head);

    select_largest(values.data(), values.data() + n, keep);
    std::vector<std::uint64_t> picked(values.begin(), values.begin() + head);
    std::sort(picked.begin(), picked.end(), std::greater<>());
    ASSERT_EQ(picked, expected) << n << " " << keep;

    sort_by_rank(values.data(), values.data() + head, scratch);
    // Only the high halves must descend here, since the order among equal ranks is left open. The
    // full sort below removes that freedom before checking that no value was lost or altered.
    for (std::size_t k = 1; k < head; ++k) ASSERT_GE(values[k - 1] >> 32, values[k] >> 32);
    std::sort(values.begin(), values.begin() + head, std::greater<>());
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), values.begin()));
  }
}

}  // namespace
