#include "cotally/row_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "cotally/pair_stat.h"
#include "cotally/score_keys.h"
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
  // Every score but NaN and -0 (ranked with +0) comes back from its rank,
  // bit for bit.
  for (float score : scores) {
    EXPECT_EQ(rank_loses_score(score),
              score != score || std::bit_cast<std::uint32_t>(score) == 0x80000000u);
    if (!rank_loses_score(score)) {
      EXPECT_NE(score_rank(score), 0u) << score;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(score_of_rank(score_rank(score))),
                std::bit_cast<std::uint32_t>(score))
          << score;
    }
  }
  // Scores that compare equal rank together, so that their ids order them.
  EXPECT_EQ(score_rank(NAN), score_rank(-NAN));
  EXPECT_EQ(score_rank(-0.0f), score_rank(0.0f));
  EXPECT_EQ(score_rank(0.0f), kZeroRank);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(score_of_rank(kZeroRank)), 0u);
}

TEST(RowSelection, PicksAndSortsTheLargest) {
  std::mt19937_64 random(3);
  std::vector<std::uint64_t> scratch;
  for (int round = 0; round < 400; ++round) {
    std::size_t n = random() % 2500;
    std::size_t keep = 1 + random() % 400;
    // Few distinct ranks, so that many are equal; ties keep values
    // distinct and come in scrambled, so that sorting has to order them.
    std::uint32_t spread = 1 + static_cast<std::uint32_t>(random() % (round % 2 ? 50 : 1u << 30));
    std::uint32_t base = static_cast<std::uint32_t>(random());
    std::vector<std::uint64_t> values(n);
    for (std::size_t k = 0; k < n; ++k) {
      auto rank = static_cast<std::uint32_t>(base + random() % spread);
      values[k] = std::uint64_t{rank} << 32 | static_cast<std::uint32_t>(k * 2654435761u);
    }
    std::vector<std::uint64_t> expected = values;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    std::size_t head = std::min(keep, n);
    expected.resize(head);

    select_largest(values.data(), values.data() + n, keep);
    std::vector<std::uint64_t> picked(values.begin(), values.begin() + head);
    std::sort(picked.begin(), picked.end(), std::greater<>());
    ASSERT_EQ(picked, expected) << n << " " << keep;

    // In full order: equal ranks by their ties too.
    sort_by_rank(values.data(), values.data() + head, scratch);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), values.begin())) << n << " " << keep;
  }
}

// The keys made four at a time against pair_similarity and score_rank, one
// at a time, bit for bit: sums of every kind (NaNs of both signs, infinite,
// tiny, huge), counts inside and past the weight table up to 2^31, rows of
// every length; each NaN noted once with its neighbour and its very bits.
TEST(ScoreKeys, AreTheRanksOfTheSimilaritiesOneByOne) {
  std::vector<double> weights(4096);
  for (std::size_t c = 0; c < weights.size(); ++c)
    weights[c] = pair_weight(static_cast<std::int64_t>(c));
  const float sums[] = {0.5f, 1.8f, -0.7f,  0.0f,    -0.0f, INFINITY, -INFINITY,
                        NAN,  -NAN, 1e-40f, -1e-42f, 3e38f, -3.4e38f, 0.1f};
  const std::uint32_t counts[] = {1, 2, 3, 4094, 4095, 4096, 70000, 2147483647u, 2147483648u};
  std::mt19937 random(8);
  for (std::size_t length : {0, 1, 3, 4, 5, 8, 13, 64, 1001}) {
    std::vector<std::uint64_t> keys(length);
    std::vector<std::uint32_t> neighbours(length);
    std::vector<std::uint64_t> want(length);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want_nans;
    for (std::size_t k = 0; k < length; ++k) {
      // Mostly small counts and plain sums, as tallies mostly are.
      const bool plain = random() % 4 != 0;
      const TallyEntry entry{
          plain ? static_cast<float>(random() % 1000) / 100 : sums[random() % std::size(sums)],
          plain ? 1 + static_cast<std::uint32_t>(random() % 60)
                : counts[random() % std::size(counts)]};
      neighbours[k] = static_cast<std::uint32_t>(random());
      keys[k] = tally_bits(entry);
      const float score = pair_similarity({entry.count, entry.score_sum});
      want[k] = std::uint64_t{score_rank(score)} << 32 | neighbours[k];
      if (rank_loses_score(score))
        want_nans.emplace_back(neighbours[k], std::bit_cast<std::uint32_t>(score));
    }
    std::vector<SimEntry> nan_slots(length + 1);
    const std::size_t nans =
        make_score_keys(keys.data(), neighbours.data(), length, weights, nan_slots.data());
    EXPECT_EQ(keys, want) << length;
    ASSERT_EQ(nans, want_nans.size()) << length;
    for (std::size_t n = 0; n < nans; ++n) {
      EXPECT_EQ(nan_slots[n].item, want_nans[n].first);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(nan_slots[n].score), want_nans[n].second);
    }
  }
}

}  // namespace
