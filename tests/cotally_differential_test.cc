// The lean cotally model against the straightforward one, on seeded random
// record sets: every pair's count and score-sum bits, every row in full,
// and the best-300 rows, in order, equal scores by ascending id.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cotally/cotally.h"
#include "tests/reference/reference_cotally.h"
#include "utils/output/sim_stats.h"

namespace {

using Records = std::vector<std::vector<ItemScore>>;

struct Tally {
  std::int64_t count;
  std::uint32_t sum_bits;
  bool operator==(const Tally&) const = default;
};

using Tallies = std::map<std::pair<ItemId, ItemId>, Tally>;

// A row as (neighbour, score bits), in the row's order.
using Row = std::vector<std::pair<ItemId, std::uint32_t>>;
using Rows = std::vector<std::pair<ItemId, Row>>;

struct Scenario {
  std::string name;
  unsigned seed;
  int records;
  int pool;            // distinct items to draw from
  int max_length;      // tokens per record, 0 to max_length
  double repeat_rate;  // chance that a token repeats an item of its record
  float threshold1, threshold2;
  std::vector<float> special_scores;  // drawn half of the time
  float low, high;                    // the other half: uniform in [low, high)
  bool wide_ids = false;              // ids at and above 2^32 and 2^63
  bool hub = false;                   // one item in every record
  bool long_repeats = false;          // records repeating one item thousands of times
  // Records repeating items hundreds of times, each item's occurrences
  // scored alike (one of special_scores), after records that make their
  // pairs' sums large: the repeated additions round at ties and stall.
  bool alike_repeats = false;
};

ItemId pool_id(int index, bool wide) {
  if (!wide) return static_cast<ItemId>(index);
  switch (index % 5) {
    case 0:
      return static_cast<ItemId>(index);
    case 1:
      return (ItemId{1} << 32) + static_cast<ItemId>(index);  // same low half as index
    case 2:
      return (ItemId{1} << 63) + static_cast<ItemId>(index);
    case 3:
      return static_cast<ItemId>(index) << 32;  // low half 0 for all of these
    default:
      return UINT64_MAX - static_cast<ItemId>(index);
  }
}

Records make_records(const Scenario& s) {
  std::mt19937_64 random(s.seed);
  auto uniform = [&random] { return std::ldexp(static_cast<double>(random() >> 11), -53); };
  auto score = [&] {
    if (!s.special_scores.empty() && random() % 2 == 0) {
      return s.special_scores[random() % s.special_scores.size()];
    }
    return s.low + static_cast<float>(uniform()) * (s.high - s.low);
  };
  Records records;
  for (int r = 0; r < s.records; ++r) {
    std::vector<ItemScore> record;
    int length = static_cast<int>(random() % static_cast<unsigned>(s.max_length + 1));
    if (s.hub) record.push_back({pool_id(s.pool, s.wide_ids), score()});
    for (int k = 0; k < length; ++k) {
      if (!record.empty() && uniform() < s.repeat_rate) {
        record.push_back({record[random() % record.size()].item, score()});
      } else {
        // Skewed popularity, so that some pairs meet often.
        double u = uniform();
        record.push_back({pool_id(static_cast<int>(u * u * s.pool), s.wide_ids), score()});
      }
    }
    std::shuffle(record.begin(), record.end(), random);
    records.push_back(std::move(record));
    if (s.alike_repeats && r % 37 == 5) {
      const ItemId x = pool_id(r % s.pool, s.wide_ids);
      const ItemId y = pool_id((r + 1) % s.pool, s.wide_ids);
      const ItemId z = pool_id((r + 2) % s.pool, s.wide_ids);
      const auto special = [&] { return s.special_scores[random() % s.special_scores.size()]; };
      records.push_back({{x, special()}, {y, special()}, {z, special()}});
      std::vector<ItemScore> many;
      const float for_x = special(), for_y = special();
      const float for_z[2] = {special(), special()};
      for (int k = 0; k < 300; ++k) many.push_back({x, for_x});
      for (int k = 0; k < 250; ++k) many.push_back({y, for_y});
      for (int k = 0; k < 40; ++k) many.push_back({z, for_z[k % 2]});
      many.push_back({pool_id((r + 3) % s.pool, s.wide_ids), score()});
      std::shuffle(many.begin(), many.end(), random);
      records.push_back(std::move(many));
    }
    if (s.long_repeats && r % 97 == 3) {
      // One item thousands of times, its scores alternating, among others;
      // then two items repeated in turns.
      std::vector<ItemScore> many;
      ItemId item = pool_id(r % s.pool, s.wide_ids);
      for (int k = 0; k < 3000; ++k) {
        many.push_back({item, s.special_scores[k % s.special_scores.size()]});
        if (k % 700 == 0) many.push_back({pool_id((r + k + 1) % s.pool, s.wide_ids), score()});
      }
      records.push_back(std::move(many));
      std::vector<ItemScore> turns;
      for (int k = 0; k < 400; ++k) turns.push_back({pool_id(k % 2, s.wide_ids), score()});
      records.push_back(std::move(turns));
    }
  }
  return records;
}

Tally tally_of(const PairStat& stat) {
  return {stat.count, std::bit_cast<std::uint32_t>(stat.score_sum)};
}

Row in_order(const SimList& list) {
  Row row;
  for (const SimEntry& entry : list) {
    row.emplace_back(entry.item, std::bit_cast<std::uint32_t>(entry.score));
  }
  return row;
}

struct Reference {
  Tallies tallies;
  Rows rows;
};

Reference run_reference(const Records& records, float threshold1, float threshold2) {
  // The reference takes whole records: a token above neither threshold
  // takes part in no pair, so the fast code's dropping it must not matter.
  ReferencePairStats stats;
  for (const auto& record : records)
    reference_accumulate_pairs(record, threshold1, threshold2, stats);
  Reference result;
  for (const auto& [key, stat] : stats.pairs) {
    result.tallies[{stats.items.ids[key >> 32], stats.items.ids[key & 0xffffffffu]}] =
        tally_of(stat);
  }
  for (const auto& [item, list] : reference_score_pairs(stats)) {
    result.rows.emplace_back(item, in_order(list));
  }
  return result;
}

struct Hold {
  std::size_t budget;
  bool fold_every_batch;
  std::uint32_t count_limit = kTallyCountLimit;
  std::size_t dense_items = 0;  // held from the first record
};

PairStats run_lean(const Records& records, float threshold1, float threshold2, Hold hold) {
  PairStats stats = make_pair_stats(threshold1, threshold2, hold.budget);
  stats.options.fold_every_batch = hold.fold_every_batch;
  stats.options.tally_count_limit = hold.count_limit;
  stats.options.dense_items = hold.dense_items;
  std::vector<ItemScore> kept;
  for (const auto& record : records) {
    kept = record;
    drop_unkept_items(kept, threshold1, threshold2);
    accumulate_pairs(kept, stats);
  }
  return stats;
}

// Checks a best-`limit` row against the full row it was cut from: its
// head, entry for entry, so that which of equal scores at the cut are kept
// is the lowest ids too.
void expect_head_of(const SimList& cut, const Row& full, std::size_t limit, ItemId item) {
  const Row head(full.begin(),
                 full.begin() + static_cast<std::ptrdiff_t>(std::min(limit, full.size())));
  ASSERT_EQ(in_order(cut), head) << item;
}

const std::vector<float> kSpecial = {0.5f, 0.25f, 0.0f, 0.75f, 0.3f};

std::vector<Scenario> scenarios() {
  return {
      {"equal_thresholds", 1, 400, 40, 12, 0.0, 0.5f, 0.5f, kSpecial, 0.0f, 1.0f},
      {"repeats_threshold1_below", 2, 400, 25, 14, 0.3, 0.25f, 0.5f, kSpecial, 0.0f, 1.0f},
      {"repeats_threshold1_above", 3, 400, 25, 14, 0.3, 0.5f, 0.25f, kSpecial, 0.0f, 1.0f},
      {"negative_thresholds",
       4,
       300,
       30,
       10,
       0.1,
       -0.25f,
       -0.5f,
       {-0.25f, -0.5f, 0.0f, -0.0f, -1.0f, 0.25f},
       -1.0f,
       1.0f},
      {"zero_scores", 5, 300, 20, 10, 0.1, -1.0f, -1.0f, {0.0f, -0.0f}, -0.5f, 0.5f},
      {"wide_ids", 6, 400, 50, 12, 0.1, 0.3f, 0.3f, kSpecial, 0.0f, 1.0f, true},
      // Records of well over 64 distinct kept items, some of them repeated,
      // where only some tokens are sources, or only some neighbours.
      {"long_records_threshold1_below", 11, 16, 800, 250, 0.1, 0.3f, 0.6f, kSpecial, 0.0f, 1.0f},
      {"long_records_threshold1_above", 12, 16, 800, 250, 0.1, 0.6f, 0.3f, kSpecial, 0.0f, 1.0f},
      {"over_300_neighbours", 7, 500, 900, 20, 0.02, 0.1f, 0.2f, kSpecial, 0.0f, 1.0f, false, true},
      {"infinities_and_nan",
       9,
       300,
       20,
       10,
       0.1,
       -3.4e38f,
       -3.4e38f,
       {INFINITY, 3e38f, -3e38f, NAN, -NAN, 0.5f},
       -1.0f,
       1.0f},
      {"long_repeats", 8, 300, 30, 8, 0.05, 0.25f, 0.5f, kSpecial, 0.0f, 1.0f, true, false, true},
      {"alike_repeats",
       10,
       200,
       30,
       8,
       0.05,
       0.0f,
       0.0f,
       {1.0f, 2.0f, 0.5f, 3.0f, 0.75f, 16777216.0f, 33554432.0f, 3e7f, 1e-45f, 1e-40f, 6e37f},
       0.0f,
       1.0f,
       false,
       false,
       false,
       true},
      {"alike_repeats_of_either_sign",
       11,
       200,
       30,
       8,
       0.05,
       -4.0f,
       -4.0f,
       {1.0f, -1.0f, -0.5f, 3.0f, -3.0f, -16777216.0f, 33554432.0f, -0.0f, 0.0f, INFINITY},
       -1.0f,
       1.0f,
       false,
       false,
       false,
       true},
  };
}

// The tallies, the full rows and the rows cut at 300 and at 5 of `stats`
// against the reference's. A row limit of 5 gathers 64 entries at most
// before cutting to the best 5, so most rows are cut while they are
// gathered, ties at the cut included.
void expect_reference_rows(const PairStats& stats, const Reference& reference) {
  Tallies tallies;
  tally_pairs(stats, [&tallies](ItemId source, ItemId neighbour, const PairStat& stat) {
    EXPECT_TRUE(tallies.emplace(std::make_pair(source, neighbour), tally_of(stat)).second);
  });
  EXPECT_EQ(tallies, reference.tallies);

  Rows rows;
  score_pairs(stats, SIZE_MAX,
              [&rows](ItemId item, SimList& list) { rows.emplace_back(item, in_order(list)); });
  EXPECT_EQ(rows, reference.rows);

  for (std::size_t limit : {std::size_t{max_sim_list_len}, std::size_t{5}}) {
    std::size_t k = 0;
    score_pairs(stats, limit, [&](ItemId item, SimList& list) {
      ASSERT_LT(k, reference.rows.size());
      ASSERT_EQ(item, reference.rows[k].first);
      expect_head_of(list, reference.rows[k].second, limit, item);
      ++k;
    });
    EXPECT_EQ(k, reference.rows.size()) << limit;
  }
}

TEST(CotallyDifferential, MatchesTheReferenceBitForBit) {
  std::int64_t folds = 0, batches_kept = 0, dense_runs = 0, dense_then_held = 0, renumbered = 0;
  for (const Scenario& s : scenarios()) {
    Records records = make_records(s);
    Reference reference = run_reference(records, s.threshold1, s.threshold2);
    ASSERT_FALSE(reference.tallies.empty()) << s.name;
    // The default budget never folds here; tiny ones fold after every
    // record or every few, or try to and mostly decline. Tiny count limits
    // make tallies carry their counts all the time. Dense rows take every
    // scenario's catalogue whole, or its first few items and then hand
    // over to holding; a count limit of 1000 is reached part way through
    // the dense rows, after records that repeat an item were added
    // without checks.
    for (Hold hold :
         {Hold{kDefaultTokenBudget, false}, Hold{1, true}, Hold{5, true}, Hold{1, false},
          Hold{64, false}, Hold{kDefaultTokenBudget, false, 1}, Hold{3, true, 5},
          Hold{kDefaultTokenBudget, false, kTallyCountLimit, kDenseItems},
          Hold{kDefaultTokenBudget, false, 1, kDenseItems},
          Hold{kDefaultTokenBudget, false, 1000, kDenseItems}, Hold{64, false, kTallyCountLimit, 8},
          Hold{3, true, 5, 16}}) {
      SCOPED_TRACE(s.name + " budget " + std::to_string(hold.budget) +
                   (hold.fold_every_batch ? " folding every batch" : "") + " count limit " +
                   std::to_string(hold.count_limit) + " dense items " +
                   std::to_string(hold.dense_items));
      PairStats stats = run_lean(records, s.threshold1, s.threshold2, hold);
      folds += stats.folds;
      batches_kept += stats.batches_kept;
      dense_runs += !stats.holding;
      dense_then_held += stats.holding && hold.dense_items > 0;
      // First as the records numbered the items, then renumbered in id
      // order as the end of the intake leaves them: the same bits.
      expect_reference_rows(stats, reference);
      const bool first_sight_order =
          !std::is_sorted(stats.items.ids.begin(), stats.items.ids.end());
      release_intake_room(stats);
      ASSERT_TRUE(std::is_sorted(stats.items.ids.begin(), stats.items.ids.end()));
      renumbered += first_sight_order;
      expect_reference_rows(stats, reference);
    }
  }
  EXPECT_GT(folds, 3000);
  EXPECT_GT(batches_kept, 50);
  EXPECT_GT(dense_runs, 10);
  EXPECT_GT(dense_then_held, 10);
  EXPECT_GT(renumbered, 100);
}

TEST(CotallyDifferential, KeptSourcesGetTheReferenceRowsAndTheOthersNone) {
  // As a shard keeps its sources: some items alone, numbered by the
  // records, and one more numbered after the last record.
  auto keeps = [](ItemId item) { return item % 3 == 1; };
  for (const Scenario& s : scenarios()) {
    const Records records = make_records(s);
    const Reference reference = run_reference(records, s.threshold1, s.threshold2);
    Tallies expected_tallies;
    for (const auto& [pair, tally] : reference.tallies) {
      if (keeps(pair.first)) expected_tallies.emplace(pair, tally);
    }
    Rows expected_rows;
    for (const auto& row : reference.rows) {
      if (keeps(row.first)) expected_rows.push_back(row);
    }
    ASSERT_FALSE(expected_rows.empty()) << s.name;
    for (Hold hold : {Hold{kDefaultTokenBudget, false}, Hold{5, true}, Hold{64, false},
                      Hold{kDefaultTokenBudget, false, kTallyCountLimit, kDenseItems}}) {
      SCOPED_TRACE(s.name + " budget " + std::to_string(hold.budget) + " dense items " +
                   std::to_string(hold.dense_items));
      PairStats stats = make_pair_stats(s.threshold1, s.threshold2, hold.budget);
      stats.options.fold_every_batch = hold.fold_every_batch;
      stats.options.dense_items = hold.dense_items;
      stats.sources.keeps = keeps;
      std::vector<ItemScore> kept;
      for (const auto& record : records) {
        kept = record;
        drop_unkept_items(kept, s.threshold1, s.threshold2);
        accumulate_pairs(kept, stats);
      }
      find_or_add(stats.items, ItemId{3} * 1000003 + 1);
      release_intake_room(stats);
      Tallies tallies;
      tally_pairs(stats, [&tallies](ItemId source, ItemId neighbour, const PairStat& stat) {
        tallies.emplace(std::make_pair(source, neighbour), tally_of(stat));
      });
      EXPECT_EQ(tallies, expected_tallies);
      Rows rows;
      score_pairs(
          stats, SIZE_MAX,
          [&rows](ItemId item, SimList& list) { rows.emplace_back(item, in_order(list)); }, 3);
      EXPECT_EQ(rows, expected_rows);
    }
  }
}

// The text of the written lines, read back from a temporary file.
std::string written_lines(const PairStats& stats, SimListLenHistogram& histogram, int threads) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  SimRowWriter writer{histogram, nullptr, fileno(file)};
  write_scored_lines(stats, writer, threads);
  std::string text;
  std::rewind(file);
  char buffer[1 << 16];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

TEST(CotallyDifferential, WrittenLinesAreTheScoredRows) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    PairStats stats = run_lean(make_records(s), s.threshold1, s.threshold2, {5, true});
    // On several threads the costliest sources (the hub's among them) are
    // ranked ahead of their turn.
    auto scored_lines = [&stats](SimListLenHistogram& histogram, int threads) {
      std::string text;
      score_pairs(
          stats, max_sim_list_len,
          [&](ItemId item, SimList& list) {
            format_sim_line(text, item, list, static_cast<std::int32_t>(list.size()));
            ++histogram[static_cast<std::size_t>(list.size())];
          },
          threads);
      return text;
    };
    SimListLenHistogram expected_histogram = make_sim_list_len_histogram();
    const std::string expected = scored_lines(expected_histogram, 1);
    // As numbered by the records, then renumbered in id order.
    for (bool released : {false, true}) {
      if (released) release_intake_room(stats);
      for (int threads : {1, 3}) {
        SimListLenHistogram histogram = make_sim_list_len_histogram();
        EXPECT_EQ(written_lines(stats, histogram, threads), expected)
            << threads << " threads, released " << released;
        EXPECT_EQ(histogram, expected_histogram) << threads << " threads";
        SimListLenHistogram scored_histogram = make_sim_list_len_histogram();
        EXPECT_EQ(scored_lines(scored_histogram, threads), expected)
            << threads << " threads, released " << released;
        EXPECT_EQ(scored_histogram, expected_histogram) << threads << " threads";
      }
    }
  }
}

TEST(CotallyDifferential, ScenariosReachTheirEdges) {
  for (const Scenario& s : scenarios()) {
    Reference reference = run_reference(make_records(s), s.threshold1, s.threshold2);
    std::size_t longest = 0;
    bool zero = false;
    for (const auto& [item, row] : reference.rows) {
      longest = std::max(longest, row.size());
      for (const auto& [neighbour, bits] : row) zero |= std::bit_cast<float>(bits) == 0.0f;
    }
    if (s.hub) {
      EXPECT_GT(longest, 300u) << s.name;
    }
    if (s.name == "zero_scores") {
      EXPECT_TRUE(zero);
    }
    if (s.name == "infinities_and_nan") {
      bool nan = false, infinite = false;
      for (const auto& [item, row] : reference.rows) {
        for (const auto& [neighbour, bits] : row) {
          nan |= std::isnan(std::bit_cast<float>(bits));
          infinite |= std::isinf(std::bit_cast<float>(bits));
        }
      }
      EXPECT_TRUE(nan);
      EXPECT_TRUE(infinite);
    }
    if (s.name.starts_with("long_records")) {
      std::size_t most_kept = 0;
      for (const std::vector<ItemScore>& record : make_records(s)) {
        std::set<ItemId> kept;
        for (const ItemScore& token : record) {
          if (token.score > std::min(s.threshold1, s.threshold2)) kept.insert(token.item);
        }
        most_kept = std::max(most_kept, kept.size());
      }
      EXPECT_GT(most_kept, 96u) << s.name;
    }
    if (s.wide_ids) {
      EXPECT_TRUE(std::any_of(reference.rows.begin(), reference.rows.end(),
                              [](const auto& row) { return row.first >= ItemId{1} << 63; }));
    }
  }
}

}  // namespace
