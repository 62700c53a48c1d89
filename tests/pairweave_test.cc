#include "pairweave/pairweave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "pairweave/run.h"
#include "utils/records/record_line.h"

namespace {

PairweaveModel build(const std::string& input, float threshold = 0.0f) {
  std::istringstream lines(input);
  std::vector<std::string_view> tokens;
  std::vector<std::vector<ItemScore>> records;
  for (std::string line; std::getline(lines, line);) {
    decode_record_line(line, tokens, records.emplace_back());
  }
  PairweaveRun run;
  run.threshold = threshold;
  return build_pairweave_model(run, vector_source(records));
}

std::uint32_t bits(float value) {
  std::uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// item -> neighbour -> score bits, from a whole run of the kernel.
using Scores = std::map<ItemId, std::map<ItemId, std::uint32_t>>;

Scores scores_of(const PairweaveModel& model, float alpha) {
  auto n = static_cast<std::int32_t>(item_count(model));
  Scores scores;
  for (const auto& [item, list] : compute_sim_matrix(model, alpha, 0, n)) {
    for (const SimEntry& entry : list) {
      EXPECT_TRUE(scores[item].emplace(entry.item, bits(entry.score)).second) << "twice";
    }
  }
  return scores;
}

TEST(PairweaveIntake, KeepRuleAndUserTable) {
  PairweaveModel model = build(
      "{\"30\":1,\"10\":1,\"20\":1}\n"
      "{\"1\":0.5,\"2\":0.5}\n"  // all equal to the threshold: dropped
      "{\"7\":1,\"8\":0.1}\n"    // one retained item: dropped
      "{\"7\":1,\"7\":1}\n"      // a user holding 7 twice
      "{\"18446744073709551615\":1,\"9223372036854775808\":1,\"5\":1}\n"
      "{\"3\":1,\"4\":1,\"x\",\"6\":1}\n",  // stops at the token without colon
      0.5f);
  EXPECT_EQ(user_count(model), 4u);
  EXPECT_EQ(item_count(model), 9u);
  std::vector<ItemId> order;
  for (const ItemRef& ref : model.item_sequence) order.push_back(ref.item);
  EXPECT_EQ(order, (std::vector<ItemId>{3, 4, 5, 7, 10, 20, 30, 9223372036854775808ULL,
                                        18446744073709551615ULL}));
  // User 0 holds 10, 20, 30 (ranks 4, 5, 6); user 1 holds 7 twice.
  EXPECT_EQ(std::vector<std::uint32_t>(model.user_items.begin(), model.user_items.begin() + 5),
            (std::vector<std::uint32_t>{4, 5, 6, 3, 3}));
  EXPECT_EQ(std::vector<UserIndex>(model.item_users.begin() + model.item_offsets[3],
                                   model.item_users.begin() + model.item_offsets[4]),
            (std::vector<UserIndex>{1, 1}));
}

TEST(PairweaveIntake, ThresholdComparesInFloat) {
  EXPECT_EQ(user_count(build("{\"1\":0.100000001,\"2\":0.100000001}", 0.1f)), 0u);
  EXPECT_EQ(user_count(build("{\"1\":0,\"2\":x}", -0.5f)), 1u);
  EXPECT_EQ(user_count(build("{\"1\":1,\"2\":1}", NAN)), 0u);
}

TEST(PairweaveKernel, WorkedExample) {
  PairweaveModel model = build(
      "{\"10\":1,\"20\":1,\"30\":1}\n{\"10\":1,\"20\":1,\"40\":1}\n{\"10\":1,\"20\":1,\"30\":1}\n");
  testing::internal::CaptureStderr();
  SimMatrix matrix = compute_sim_matrix(model, 1.0f, 1, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r0 of 4\r1 of 4\r2 of 4");
  Scores scores;
  for (const auto& [item, list] : matrix) {
    for (const SimEntry& entry : list) scores[item][entry.item] = bits(entry.score);
  }
  EXPECT_EQ(scores, (Scores{{10, {{20, 0x3F6AAAABu}, {30, bits(0.25f)}}},
                            {20, {{10, 0x3F6AAAABu}, {30, bits(0.25f)}}},
                            {30, {{10, bits(0.25f)}, {20, bits(0.25f)}}}}));
}

TEST(PairweaveKernel, RoundsAfterEveryAddition) {
  std::string input;
  for (int k = 0; k < 7; ++k) input += "{\"1\":1,\"2\":1}\n";
  EXPECT_EQ(scores_of(build(input), 1.0f)[2][1], 0x40E00002u);
}

TEST(PairweaveKernel, RepeatsUnderTheMerge) {
  EXPECT_EQ(scores_of(build("{\"10\":1,\"20\":1,\"20\":1}\n{\"10\":1,\"20\":1}\n"), 1.0f)[20][10],
            bits(1.0f / 3.0f));
}

// Sum of 1 / (overlap + 1) over the (q, p) pairs of `common`, rounding as
// the kernel does; user 999 stands for the user holding item 1 twice.
float expected_score(const std::vector<int>& common) {
  float s = 0.0f;
  for (std::size_t q = 1; q < common.size(); ++q) {
    for (std::size_t p = 0; p < q; ++p) {
      int overlap = common[q] == 999 && common[p] == 999 ? 3 : 2;
      s = static_cast<float>(static_cast<double>(s) +
                             1.0 / static_cast<double>(static_cast<float>(overlap) + 1.0f));
    }
  }
  return s;
}

TEST(PairweaveKernel, RepeatsFollowTheEarlierItemAbove50Users) {
  // `plain` users hold 1 and 2; a last one holds 1 twice and 2 once. The
  // outer item 2 has plain + 1 entries: at 50 the last user counts once
  // (the smaller of its counts), at 51 as often as in item 1's list, twice,
  // and pairs with itself.
  for (int plain : {49, 50}) {
    std::string input;
    for (int k = 0; k < plain; ++k) input += "{\"1\":1,\"2\":1}\n";
    input += "{\"1\":1,\"1\":1,\"2\":1}\n";
    std::vector<int> common(plain);
    common.push_back(999);
    if (plain + 1 > 50) common.push_back(999);
    Scores scores = scores_of(build(input), 1.0f);
    EXPECT_EQ(scores[2][1], bits(expected_score(common))) << plain;
    EXPECT_EQ(scores[1][2], scores[2][1]);
  }
}

TEST(PairweaveKernel, BitmapWordsAreExactAtWordEdges) {
  // 64 users (a multiple of 32), item 1 held by all, item 2 by users
  // 0 to 51 and 63, so the outer item 2 has > 50 users.
  std::string input;
  for (int u = 0; u < 64; ++u) {
    bool has2 = u == 31 || u == 63 || u < 52;
    input += has2 ? "{\"1\":1,\"2\":1}\n" : "{\"1\":1,\"3\":1}\n";
  }
  Scores scores = scores_of(build(input), 0.0f);
  // 53 common users, all overlap 2: 53 * 52 / 2 terms of 0.5.
  float s = 0.0f;
  for (int t = 0; t < 53 * 52 / 2; ++t) s = static_cast<float>(static_cast<double>(s) + 0.5);
  EXPECT_EQ(scores[2][1], bits(s));
  EXPECT_EQ(scores[3].count(2), 0u);
}

TEST(PairweaveKernel, OddAlphas) {
  PairweaveModel model = build("{\"1\":1,\"2\":1}\n{\"1\":1,\"2\":1}\n");
  EXPECT_EQ(scores_of(model, -2.0f)[2][1], bits(INFINITY));
  EXPECT_EQ(scores_of(model, -3.0f)[2][1], bits(-1.0f));
  EXPECT_EQ(scores_of(model, 0.0f)[2][1], bits(0.5f));
  std::uint32_t nan_bits = scores_of(model, NAN)[2][1];
  float nan_score;
  std::memcpy(&nan_score, &nan_bits, sizeof nan_score);
  EXPECT_TRUE(std::isnan(nan_score));
}

TEST(PairweaveKernel, OneCommonUserGivesNoEntry) {
  PairweaveModel model = build("{\"1\":1,\"2\":1}\n{\"2\":1,\"3\":1}\n");
  SimMatrix matrix = compute_sim_matrix(model, 1.0f, 0, 3);
  for (const auto& row : matrix) EXPECT_TRUE(row.second.empty()) << row.first;
}

}  // namespace
