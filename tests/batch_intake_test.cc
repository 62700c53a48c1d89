// The intake shared out over the decoding threads against accumulate_pairs
// on each record in turn: the same numbers, dense tallies, held records,
// folded tallies and fold decisions, bit for bit, however the chunks fall.
#include "cotally/batch_intake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/memory_file.h"
#include "utils/records/decoded_records.h"

namespace {

// `records` lines over `items` sparse ids, popular ones more often: 0 to 30
// tokens, one record in eight repeating an item, scores 0 to 1 in steps of
// 1/16 (so some equal the thresholds), now and then an empty line.
std::string generated_records(int records, std::uint64_t items, std::uint64_t seed) {
  std::uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  std::string input;
  for (int r = 0; r < records; ++r) {
    if (next() % 50 == 0) {
      input += "\n";
      continue;
    }
    const std::uint64_t length = next() % 31;
    std::vector<std::uint64_t> line;
    for (std::uint64_t t = 0; t < length; ++t) {
      std::uint64_t item = next() % items;
      if (next() % 2 == 0) item = item % (items / 8 + 1);
      line.push_back(item);
    }
    if (length > 2 && next() % 8 == 0) line[length - 1] = line[next() % (length - 1)];
    input += '{';
    for (std::size_t t = 0; t < line.size(); ++t) {
      if (t > 0) input += ',';
      input += '"' + std::to_string(line[t] * 1000003 + 17) +
               "\":" + std::to_string(static_cast<double>(next() % 17) / 16.0);
    }
    input += "}\n";
  }
  return input;
}

struct Knobs {
  const char* name;
  float threshold1;
  float threshold2;
  std::size_t dense_items;
  std::size_t token_budget;
  bool fold_every_batch;
  std::uint32_t count_limit;
};

PairStats knobbed_stats(const Knobs& knobs, int threads) {
  PairStats stats = make_pair_stats(knobs.threshold1, knobs.threshold2, knobs.token_budget);
  stats.options.dense_items = knobs.dense_items;
  stats.options.fold_every_batch = knobs.fold_every_batch;
  stats.options.tally_count_limit = knobs.count_limit;
  stats.options.threads = threads;
  return stats;
}

PairStats plain_stats(const std::string& input, const Knobs& knobs) {
  PairStats stats = knobbed_stats(knobs, 1);
  int fd = memory_file(input);
  for_each_decoded_record(fd, 1, [&](const std::vector<ItemScore>& tokens) {
    std::vector<ItemScore> kept = tokens;
    drop_unkept_items(kept, knobs.threshold1, knobs.threshold2);
    accumulate_pairs(kept, stats);
  });
  close(fd);
  return stats;
}

// Every bit of the tallies and held data, and the counts of the decisions.
std::vector<std::uint64_t> state_words(const PairStats& stats) {
  std::vector<std::uint64_t> words{stats.holding,
                                   static_cast<std::uint64_t>(stats.folds),
                                   static_cast<std::uint64_t>(stats.batches_kept),
                                   stats.fold_budget,
                                   stats.held.records,
                                   stats.dense.width,
                                   stats.dense.count_bound};
  words.insert(words.end(), stats.items.ids.begin(), stats.items.ids.end());
  words.push_back(UINT64_MAX);
  for (const HeldToken& token : stats.held.tokens) {
    words.push_back(std::uint64_t{token.item} << 32 | std::bit_cast<std::uint32_t>(token.score));
  }
  words.push_back(UINT64_MAX);
  words.insert(words.end(), stats.held.marks.begin(), stats.held.marks.end());
  words.push_back(UINT64_MAX);
  words.insert(words.end(), stats.folded.begin.begin(), stats.folded.begin.end());
  for (const FoldedEntry& entry : stats.folded.entries) {
    words.push_back(std::uint64_t{entry.neighbour} << 32 |
                    std::bit_cast<std::uint32_t>(entry.score_sum));
    words.push_back(static_cast<std::uint64_t>(entry.count));
  }
  words.push_back(UINT64_MAX);
  for (const TallyEntry& entry : stats.dense.cells.entries) {
    words.push_back(std::uint64_t{entry.count} << 32 |
                    std::bit_cast<std::uint32_t>(entry.score_sum));
  }
  for (std::int64_t carried : stats.dense.cells.carried) {
    words.push_back(static_cast<std::uint64_t>(carried));
  }
  return words;
}

const Knobs kKnobs[] = {
    {"defaults", 0.0f, 0.0f, kDenseItems, kDefaultTokenBudget, false, kTallyCountLimit},
    {"thresholds", 0.5f, 0.25f, kDenseItems, kDefaultTokenBudget, false, kTallyCountLimit},
    // Held early, folded or kept many times over, in batches of every size.
    {"small budget", 0.25f, 0.5f, 8, 200, false, kTallyCountLimit},
    {"every batch", 0.0f, 0.5f, 8, 1500, true, kTallyCountLimit},
    // Dense counts carried past a tiny limit.
    {"carried", 0.0f, 0.0f, kDenseItems, kDefaultTokenBudget, false, 5},
};

// Every knob on `input`, through chunks of a few lines and of more, with
// decoders or the consumer alone, and on the calling thread alone.
void expect_same_tallies(const std::string& input) {
  for (const Knobs& knobs : kKnobs) {
    const std::vector<std::uint64_t> expected = state_words(plain_stats(input, knobs));
    // The last numbering starts at 16 slots: it grows while chunks look ids up.
    for (const auto& [limits, expected_ids] :
         {std::pair{BatchLimits{1 << 20, 5, 6}, kIntakeExpectedIds},
          std::pair{BatchLimits{1 << 20, 3, 3}, kIntakeExpectedIds},
          std::pair{BatchLimits{1000, 1000, 0}, kIntakeExpectedIds},
          std::pair{BatchLimits{1 << 20, 4, 3}, std::size_t{1}}}) {
      PairStats stats = knobbed_stats(knobs, 3);
      int fd = memory_file(input);
      accumulate_decoded_records_ahead(fd, limits, stats, expected_ids);
      close(fd);
      EXPECT_EQ(state_words(stats), expected)
          << knobs.name << ", " << limits.lines << " lines, " << limits.decoders << " decoders, "
          << expected_ids << " ids expected";
    }
    PairStats stats = knobbed_stats(knobs, 1);
    int fd = memory_file(input);
    accumulate_decoded_records(fd, 1, stats);
    close(fd);
    EXPECT_EQ(state_words(stats), expected) << knobs.name << ", 1 thread";
  }
}

TEST(BatchIntake, SameTalliesOnASmallCatalogue) {
  expect_same_tallies(generated_records(2000, 150, 1));
}

// Past kDenseItems: dense rows first, then held records and folds.
TEST(BatchIntake, SameTalliesOnALargerCatalogue) {
  expect_same_tallies(generated_records(3000, 1500, 2));
}

}  // namespace
