#include "cotally/cotally.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "cotally/intake_pipe.h"
#include "cotally/repeated_sum.h"
#include "cotally/source_tally.h"

namespace {

std::uint32_t bits(float value) {
  std::uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

struct Tally {
  std::int64_t count;
  std::uint32_t sum_bits;
  bool operator==(const Tally&) const = default;
};

using Tallies = std::map<std::pair<ItemId, ItemId>, Tally>;

Tallies tallies_of(const PairStats& stats) {
  Tallies tallies;
  tally_pairs(stats, [&tallies](ItemId source, ItemId neighbour, const PairStat& stat) {
    tallies[{source, neighbour}] = {stat.count, bits(stat.score_sum)};
  });
  return tallies;
}

// Hands add() the kept tokens of every record, in order, as the program does.
template <typename Add>
void for_each_kept(const std::vector<std::vector<ItemScore>>& records, float threshold1,
                   float threshold2, Add add) {
  std::vector<ItemScore> kept;
  for (const auto& record : records) {
    kept = record;
    drop_unkept_items(kept, threshold1, threshold2);
    add(kept);
  }
}

// Adds the kept tokens of every record to `stats`, as the program does.
void add_records(const std::vector<std::vector<ItemScore>>& records, PairStats& stats) {
  for_each_kept(records, stats.options.threshold1, stats.options.threshold2,
                [&stats](const std::vector<ItemScore>& kept) { accumulate_pairs(kept, stats); });
}

PairStats accumulate(const std::vector<std::vector<ItemScore>>& records, float threshold1,
                     float threshold2, std::size_t dense_items) {
  PairStats stats = make_pair_stats(threshold1, threshold2);
  stats.options.dense_items = dense_items;
  add_records(records, stats);
  return stats;
}

// The records held (dense rows checked to give the same tallies).
PairStats accumulate(const std::vector<std::vector<ItemScore>>& records, float threshold1,
                     float threshold2) {
  PairStats dense = accumulate(records, threshold1, threshold2, kDenseItems);
  PairStats held = accumulate(records, threshold1, threshold2, 0);
  EXPECT_EQ(tallies_of(dense), tallies_of(held));
  return held;
}

// Every row in full, each in neighbour order, as output lines.
std::string lines_of(const PairStats& stats) {
  std::string text;
  score_pairs(stats, SIZE_MAX, [&text](ItemId item, SimList& list) {
    std::sort(list.begin(), list.end(),
              [](const SimEntry& a, const SimEntry& b) { return a.item < b.item; });
    format_sim_line(text, item, list, static_cast<std::int32_t>(list.size()));
  });
  return text;
}

TEST(CotallyKeepRule, EitherThresholdKeepsStrictly) {
  std::vector<ItemScore> kept{{1, 0.9f}, {2, 0.3f}, {3, 0.2f}, {4, NAN}, {5, 0.5f}};
  drop_unkept_items(kept, 0.5f, 0.2f);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].item, 1u);
  EXPECT_EQ(kept[1].item, 2u);
  EXPECT_EQ(kept[2].item, 5u);
}

TEST(CotallyAccumulation, WorkedExamples) {
  PairStats stats = accumulate({{{7, 0.9f}, {9, 0.8f}}}, 0.5f, 0.5f);
  EXPECT_EQ(tallies_of(stats),
            (Tallies{{{7, 9}, {2, bits(0.8f + 0.8f)}}, {{9, 7}, {2, bits(0.9f + 0.9f)}}}));
  EXPECT_EQ(lines_of(stats), "7\t9:0.87889\n9\t7:0.988751\n");

  stats = accumulate({{{1, 0.9f}, {2, 0.3f}}}, 0.5f, 0.2f);
  EXPECT_EQ(tallies_of(stats), (Tallies{{{1, 2}, {2, bits(0.3f + 0.3f)}}}));
  EXPECT_EQ(lines_of(stats), "1\t2:0.329584\n");
}

TEST(CotallyAccumulation, ThresholdRoles) {
  // 0.5 equals threshold1: kept (above threshold2) but never a source.
  PairStats stats = accumulate({{{1, 0.9f}, {2, 0.5f}}}, 0.5f, 0.2f);
  EXPECT_EQ(tallies_of(stats), (Tallies{{{1, 2}, {2, bits(0.5f + 0.5f)}}}));
  // One kept token, or two of the same item: nothing.
  EXPECT_TRUE(tallies_of(accumulate({{{1, 0.9f}, {2, 0.1f}}}, 0.5f, 0.5f)).empty());
  EXPECT_TRUE(tallies_of(accumulate({{{1, 0.9f}, {1, 0.8f}}}, 0.0f, 0.0f)).empty());
}

TEST(CotallyAccumulation, RepeatedItemsAddInTheDefinedOrder) {
  // 5 twice and 6 once: (5, 6) gets 6's score four times, (6, 5) gets the
  // scores of 5 in the order of i, j, forward, reverse: a, a, b, b.
  const float a = 0.7f, b = 0.3000001f, c = 0.9f;
  PairStats stats = accumulate({{{5, a}, {6, c}, {5, b}}}, 0.0f, 0.0f);
  float c4 = c + c;
  c4 += c;
  c4 += c;
  // i=0 (5,a): j=1 forward (5,6)+c, reverse (6,5)+a. i=1 (6,c): j=0
  // forward (6,5)+a, reverse (5,6)+c; j=2 forward (6,5)+b, reverse (5,6)+c.
  // i=2 (5,b): j=1 forward (5,6)+c, reverse (6,5)+b.
  float ab = a + a;
  ab += b;
  ab += b;
  EXPECT_EQ(tallies_of(stats), (Tallies{{{5, 6}, {4, bits(c4)}}, {{6, 5}, {4, bits(ab)}}}));
}

TEST(CotallyAccumulation, SumsRoundToFloatAfterEveryAddition) {
  // 3e7 twice makes 6e7, whose float neighbours are 4 apart: each further
  // 2 is a tie that rounds back to 6e7. A sum kept in double, or adding
  // 2 * score at once, ends elsewhere. Two neighbours of item 1 tally side
  // by side, in plain records, in a record repeating an item, and across
  // folds.
  std::vector<std::vector<ItemScore>> records = {{{1, 1.0f}, {2, 3e7f}, {3, 3e7f}}};
  for (int k = 0; k < 5; ++k) records.push_back({{1, 1.0f}, {2, 2.0f}, {3, 2.0f}});
  records.push_back({{1, 1.0f}, {2, 2.0f}, {1, 1.0f}, {3, 2.0f}});
  for (std::size_t dense_items : {std::size_t{0}, kDenseItems}) {
    for (bool fold_every_batch : {false, true}) {
      PairStats stats = make_pair_stats(0.0f, 0.0f, 1);
      stats.options.fold_every_batch = fold_every_batch;
      stats.options.dense_items = dense_items;
      add_records(records, stats);
      Tallies tallies = tallies_of(stats);
      EXPECT_EQ(tallies[std::make_pair(ItemId{1}, ItemId{2})], (Tally{16, bits(6e7f)}));
      EXPECT_EQ(tallies[std::make_pair(ItemId{1}, ItemId{3})], (Tally{16, bits(6e7f)}));
      EXPECT_EQ(tallies[std::make_pair(ItemId{2}, ItemId{1})], (Tally{16, bits(16.0f)}));
      // ln(24) * 6e7 / 16.
      EXPECT_TRUE(lines_of(stats).starts_with("1\t2:1.19177e+07,3:1.19177e+07\n"))
          << lines_of(stats);
    }
  }
}

TEST(CotallyAccumulation, WideIdsStayThemselves) {
  const ItemId big = (ItemId{1} << 32) + 7;
  const ItemId huge = (ItemId{1} << 63) + 7;
  PairStats stats = accumulate({{{7, 0.9f}, {big, 0.8f}, {huge, 0.6f}}}, 0.5f, 0.5f);
  Tallies tallies = tallies_of(stats);
  EXPECT_EQ(tallies.size(), 6u);
  EXPECT_EQ(tallies[std::make_pair(big, ItemId{7})], (Tally{2, bits(0.9f + 0.9f)}));
  EXPECT_EQ(tallies[std::make_pair(huge, big)], (Tally{2, bits(0.8f + 0.8f)}));
  std::string lines = lines_of(stats);
  EXPECT_NE(lines.find("\n4294967303\t7:"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n9223372036854775815\t7:"), std::string::npos) << lines;
}

// The float additions of one value, many at once, against the loop: sums
// and values of every magnitude, values of exactly half an ulp (ties, from
// odd and even mantissas), binades crossed, zeros, subnormals, signs mixed,
// infinities and NaN.
TEST(CotallyRepeatedSum, MatchesOneAdditionAtATime) {
  auto bits = [](float x) { return std::isnan(x) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(x); };
  auto loop = [](float sum, float value, std::uint64_t times) {
    for (std::uint64_t k = 0; k < times; ++k) sum = sum + value;
    return sum;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::pair<float, float>> cases = {
      {0.0f, 1.0f},        {-0.0f, 0.0f},       {-0.0f, -0.0f},      {0.0f, -1.0f},
      {16777216.0f, 1.0f}, {16777215.0f, 1.0f}, {16777217.0f, 0.5f}, {8388609.0f, 0.5f},
      {8388608.0f, 0.5f},  {8388608.0f, 1.5f},  {8388609.0f, 1.5f},  {0.1f, 0.1f},
      {1e-39f, 1e-39f},    {0.0f, tiny},        {-1e-39f, 3e-39f},   {-5.0f, 0.75f},
      {-5.0f, -0.75f},     {3.0f, -0.7f},       {1e38f, 1e38f},      {3e38f, 1e37f},
      {1.0f, inf},         {inf, -inf},         {1.0f, NAN},         {NAN, 1.0f},
      {-inf, 1.0f},        {1e7f, 1e-3f},       {2.0f, 1e-7f},       {33554432.0f, 3.0f},
      {33554434.0f, 3.0f}, {0.0f, 0.999999f},   {0.0f, 0.3f},        {-1e6f, 1.0f}};
  std::mt19937_64 random(5);
  for (int k = 0; k < 300; ++k) {
    // Random magnitudes, and values that are whole or half ulps of the sum.
    const float sum = std::ldexp(static_cast<float>(random() % 100000) / 100000.0f,
                                 static_cast<int>(random() % 60) - 30);
    float value = std::ldexp(static_cast<float>(random() % 1000 + 1) / 1000.0f,
                             static_cast<int>(random() % 40) - 20);
    if (k % 3 == 0 && sum > 0) {
      int exponent;
      std::frexp(sum, &exponent);
      value = std::ldexp(static_cast<float>(random() % 7) + 0.5f, exponent - 24);
    }
    cases.emplace_back(sum, value);
  }
  for (const auto& [sum, value] : cases) {
    for (std::uint64_t times : {0u, 1u, 2u, 3u, 17u, 1000u, 100000u}) {
      EXPECT_EQ(bits(add_repeatedly(sum, value, times)), bits(loop(sum, value, times)))
          << sum << " + " << value << " x " << times;
    }
  }
}

TEST(CotallyIntakePipe, AccumulatesAsTheReadingThreadWould) {
  // Enough records for many batches, with repeats and short records.
  std::vector<std::vector<ItemScore>> records;
  for (int r = 0; r < 30000; ++r) {
    std::vector<ItemScore> record;
    for (int k = 0; k < r % 7; ++k) {
      record.push_back(
          {static_cast<ItemId>((r * 31 + k * 17) % 2000), 0.1f * static_cast<float>(k % 9)});
    }
    if (r % 5 == 0 && !record.empty()) record.push_back(record.front());
    records.push_back(record);
  }
  const Tallies direct = tallies_of(accumulate(records, 0.3f, 0.2f));
  PairStats stats = make_pair_stats(0.3f, 0.2f);
  {
    IntakePipe pipe(stats);
    for_each_kept(records, 0.3f, 0.2f,
                  [&pipe](const std::vector<ItemScore>& kept) { pipe_record(pipe, kept); });
    finish_intake(pipe);
  }
  EXPECT_FALSE(direct.empty());
  EXPECT_EQ(tallies_of(stats), direct);
  // A pipe abandoned half way ends its thread and leaves the tallies of
  // the records it had taken in whole: those of some first k records.
  PairStats abandoned = make_pair_stats(0.3f, 0.2f);
  {
    IntakePipe pipe(abandoned);
    for_each_kept(records, 0.3f, 0.2f,
                  [&pipe](const std::vector<ItemScore>& kept) { pipe_record(pipe, kept); });
  }
  const Tallies left = tallies_of(abandoned);
  auto total_count = [](const Tallies& tallies) {
    std::int64_t total = 0;
    for (const auto& [pair, tally] : tallies) total += tally.count;
    return total;
  };
  auto first = [&records](std::size_t k) {
    return tallies_of(
        accumulate({records.begin(), records.begin() + static_cast<long>(k)}, 0.3f, 0.2f));
  };
  // The total count grows with k: the least k that reaches the pipe's.
  std::size_t low = 0, high = records.size();
  while (low < high) {
    std::size_t mid = (low + high) / 2;
    if (total_count(first(mid)) < total_count(left)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  EXPECT_EQ(left, first(low)) << "after " << low << " records";
}

TEST(CotallyFolding, EstimatesAndTalliesDoNotDependOnThreads) {
  // Enough items that a fold's estimate samples them on several threads.
  std::vector<std::vector<ItemScore>> records;
  std::uint64_t state = 12345;
  auto next = [&state] { return state = state * 6364136223846793005u + 1442695040888963407u; };
  for (int r = 0; r < 10000; ++r) {
    std::vector<ItemScore> record;
    for (int k = 0; k < 14; ++k) {
      // Skewed: a quarter of the tokens come from a few hundred items.
      bool popular = (next() >> 33) % 4 == 0;
      ItemId item = (next() >> 33) % (popular ? 300 : 60000);
      record.push_back({item, static_cast<float>(next() >> 40) / 16777216.0f});
    }
    records.push_back(record);
  }
  auto run = [&records](int threads, std::size_t budget) {
    PairStats stats = make_pair_stats(0.2f, 0.1f, budget);
    stats.options.dense_items = 0;
    stats.options.threads = threads;
    add_records(records, stats);
    return stats;
  };
  // Every record held: the estimate of folding them all, however shared.
  PairStats held = run(1, SIZE_MAX);
  ASSERT_GT(held.items.ids.size(), std::size_t{40000});
  const std::size_t alone = estimate_fold_bytes(held);
  EXPECT_GT(alone, held.items.ids.size() * sizeof(std::uint64_t));
  for (int threads : {2, 3, 4, 8}) {
    held.options.threads = threads;
    EXPECT_EQ(estimate_fold_bytes(held), alone) << threads << " threads";
  }
  // Many batches decided on, with threads or without: the same tallies.
  const PairStats one = run(1, 4000);
  const PairStats four = run(4, 4000);
  EXPECT_GT(one.folds + one.batches_kept, 5);
  EXPECT_EQ(four.folds, one.folds);
  EXPECT_EQ(four.batches_kept, one.batches_kept);
  EXPECT_EQ(tallies_of(four), tallies_of(one));
}

TEST(CotallyScoring, FloatAverageDoubleLogOneRounding) {
  // Expected bits worked out apart from this code, in exact arithmetic:
  // average = sum / count rounded to float, times ln(1.5 * count) in double,
  // rounded to float once.
  struct Case {
    std::int64_t count;
    std::uint32_t sum_bits, similarity_bits;
  };
  const Case cases[] = {
      {2, bits(1.6f), 0x3f60feed},            // 0.87889, the worked example
      {2, bits(0.6f), 0x3ea8bf32},            // 0.329584
      {4, bits(1.8f), 0x3f4e6923},            // 0.806292
      {6, bits(0.6f), 0x3e60feed},            // 0.219722
      {1000, bits(1.8f), 0x3c57acf7},         // 0.0131638
      {3, 0x40d9c0b9, 0x405a5840},            // a float product gives 0x405a5841
      {3, 0x414d3f43, 0x40cdce16},            // a double average gives 0x40cdce17
      {2147483646, bits(1.8f), 0x329da13a},   // a float product gives 0x329da13b
      {2147483648, bits(3e38f), 0x721a6929},  // past 2^31
      {4294967296, bits(1.8f), 0x32229ed6},   // 2^32
      {16, bits(6e7f), 0x4b35d986},           // 1.19177e+07
      {2, bits(1e-40f), 0x00009920},          // subnormal
      {4, bits(INFINITY), 0x7f800000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(pair_similarity({c.count, std::bit_cast<float>(c.sum_bits)})), c.similarity_bits)
        << c.count << " " << std::bit_cast<float>(c.sum_bits);
  }
}

}  // namespace

TEST(CotallyFolding, NoTallyCellHoldsACountPastItsLimit) {
  // Records of neighbours only, plain and repeating, tallied from held
  // records and folded rows: however the checks are skipped while no count
  // can pass the limit, a cell past it has carried its count.
  std::vector<std::vector<ItemScore>> records;
  for (int r = 0; r < 600; ++r) {
    records.push_back({{1, 0.5f}, {2, 0.25f}, {3, 0.75f}});
    if (r % 7 == 0) records.push_back({{2, 0.5f}, {4, 0.125f}, {2, 0.25f}});
  }
  for (std::uint32_t limit : {3u, 5u, 1000u, kTallyCountLimit}) {
    for (bool fold : {false, true}) {
      SCOPED_TRACE(std::to_string(limit) + (fold ? " folding" : ""));
      PairStats stats = make_pair_stats(0.0f, 0.0f, fold ? 1 : kDefaultTokenBudget);
      stats.options.dense_items = 0;
      stats.options.tally_count_limit = limit;
      stats.options.fold_every_batch = fold;
      add_records(records, stats);
      release_intake_room(stats);
      const SourceIndex index = index_pair_sources(stats, 1);
      NeighbourTally tally = make_source_tally(stats);
      std::int64_t total = 0;
      for (std::uint32_t source = 0; source < stats.items.ids.size(); ++source) {
        tally_source(stats, index, source, tally);
        for (std::uint32_t neighbour : touched_neighbours(tally)) {
          EXPECT_LE(tally.cells.entries[neighbour].count, limit);
          total += tally_of(tally, neighbour).count;
        }
        clear_tally(tally);
      }
      // 6 ordered pairs, 2 each, per plain record; 4 pairs of 4 (2 and 4,
      // 4 and 2) per repeating one.
      EXPECT_EQ(total, 600 * 12 + 86 * 8);
    }
  }
}
