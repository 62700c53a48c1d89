// Seeded random record sets through both programs and through the
// straightforward reference programs: every value, every byte of standard
// error (timestamps masked) and every exit status must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/run_program.h"
#include "tests/sim_output.h"

namespace {

const std::string pairweave = PAIRWEAVE_BIN;
const std::string cotally = COTALLY_BIN;
const std::string pairweave_reference = PAIRWEAVE_REFERENCE_BIN;
const std::string cotally_reference = COTALLY_REFERENCE_BIN;

// Seeds run in shards, so that CTest can spread them over its jobs.
constexpr int kShards = 4;
constexpr int kSeedsPerShard = 60;

struct Random {
  std::mt19937_64 engine;
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }
};

// Ids at the edges that matter: 0, around 2^32 (where cotally's key halves
// end), around 2^63 (the sign bit) and 2^64 - 1.
const std::vector<unsigned long long> edge_ids = {0,
                                                  1,
                                                  2,
                                                  4294967295ULL,
                                                  4294967296ULL,
                                                  4294967297ULL,
                                                  9223372036854775807ULL,
                                                  9223372036854775808ULL,
                                                  9223372036854775809ULL,
                                                  18446744073709551615ULL};

// Scores that the thresholds below also use, so that equality is common.
const std::vector<std::string> plain_scores = {"1", "0.9", "0.75", "0.5", "0.25", "0.1",
                                               "0", "-0",  "2",    "-1",  "1e-7", "3.5"};
const std::vector<std::string> odd_scores = {"nan",   "-nan",  "inf",    "-inf",  "1e40",
                                             "-1e40", "1e-50", "0x1p-1", "0x10",  " 0.5",
                                             "+.5",   "1e39",  "3e38",   "0.9\r", "abc"};
const std::vector<std::string> thresholds = {"0.5", "0",   "-0",   "0.25", "0.1", "-1",
                                             "1",   "0.9", "-inf", "inf",  "nan", "0.75"};
const std::vector<std::string> alphas = {"1",    "0", "-0",   "-1",  "-2",  "-3",
                                         "0.5",  "2", "1e-7", "nan", "inf", "-inf",
                                         "-0.5", "3", "-2.5", "0.1", "-nan"};
const std::vector<std::string> progress_words = {"0", "1", "2", "-1", "x", "4294967296"};

std::string random_float_text(Random& random) {
  char text[32];
  std::uniform_real_distribution<double> value(-0.5, 1.5);
  std::snprintf(text, sizeof text, "%.9g", value(random.engine));
  return text;
}

std::string score_text(Random& random) {
  if (random.chance(70)) return random.pick(plain_scores);
  if (random.chance(50)) return random.pick(odd_scores);
  return random_float_text(random);
}

std::string id_text(Random& random, unsigned long long id) {
  std::string text = std::to_string(id);
  if (random.chance(5)) return text.insert(0, "00");
  if (id == 18446744073709551615ULL && random.chance(30)) return "-1";
  return text;
}

struct Token {
  unsigned long long id;
  std::string score;
};

std::string record_line(Random& random, const std::vector<Token>& tokens) {
  std::string line = "{";
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (k > 0) line += random.chance(3) ? ",," : ",";
    line.append("\"").append(id_text(random, tokens[k].id)).append("\":").append(tokens[k].score);
  }
  line += "}";
  if (random.chance(5)) line += "\r";
  return line;
}

std::vector<unsigned long long> id_pool(Random& random, std::size_t size) {
  std::vector<unsigned long long> pool;
  while (pool.size() < size) {
    unsigned long long id = random.chance(30)   ? random.pick(edge_ids)
                            : random.chance(75) ? random.below(40)
                                                : random.engine();
    if (id == 18446744073709551614ULL) continue;  // kept for the hub
    if (std::find(pool.begin(), pool.end(), id) == pool.end()) pool.push_back(id);
  }
  return pool;
}

// Ordinary records: short, skewed towards the first ids of the pool, with
// repeated items, odd scores and the occasional malformed line.
void add_plain_records(Random& random, const std::vector<unsigned long long>& pool,
                       std::vector<std::string>& lines) {
  std::size_t records = 2 + random.below(50);
  for (std::size_t r = 0; r < records; ++r) {
    if (random.chance(5)) {
      lines.push_back(random.pick(std::vector<std::string>{"", "{}", "{\"1\":1,\"2\"}", "  ",
                                                           "garbage", ",,,", "{:1,:2}"}));
      continue;
    }
    std::vector<Token> tokens;
    std::size_t length = random.below(11);
    for (std::size_t k = 0; k < length; ++k) {
      unsigned long long id = pool[random.below(random.below(pool.size()) + 1)];
      tokens.push_back({id, score_text(random)});
      if (random.chance(10)) tokens.push_back({id, score_text(random)});
    }
    lines.push_back(record_line(random, tokens));
  }
}

// A hub item held by 49 to 52 user entries, on both sides of pairweave's
// repeat rule (50 or fewer: the smaller count; 51 or more: the earlier
// item's count); hub records sometimes repeat the hub or a co-item, where
// the two rules part.
std::size_t add_hub_records(Random& random, const std::vector<unsigned long long>& pool,
                            std::vector<std::string>& lines) {
  // Not in the pool, so no other record adds to its count; it sorts after
  // almost every co-item and so takes the outer role against them.
  const unsigned long long hub = 18446744073709551614ULL;
  std::size_t target = 49 + random.below(4);
  for (std::size_t entries = 0; entries < target;) {
    std::vector<Token> tokens{{hub, "1"}};
    ++entries;
    if (entries < target && random.chance(8)) {
      tokens.push_back({hub, "0.9"});
      ++entries;
    }
    std::size_t others = 1 + random.below(3);
    for (std::size_t k = 0; k < others; ++k) {
      unsigned long long id = pool[random.below(std::min<std::size_t>(pool.size(), 6))];
      if (id == hub) continue;
      tokens.push_back({id, random.chance(80) ? "1" : "2"});
      if (random.chance(10)) tokens.push_back({id, "1"});
    }
    if (tokens.size() == 1) tokens.push_back({pool[0], "1"});
    std::shuffle(tokens.begin(), tokens.end(), random.engine);
    lines.push_back(record_line(random, tokens));
  }
  return target;
}

// A few users holding over 300 items each, most of them shared: lists longer
// than the cut, with runs of equal scores across it.
void add_wide_records(Random& random, std::vector<std::string>& lines) {
  std::vector<unsigned long long> pool = id_pool(random, 320);
  std::size_t users = 3 + random.below(2);
  for (std::size_t u = 0; u < users; ++u) {
    std::vector<Token> tokens;
    for (unsigned long long id : pool) {
      if (random.chance(95)) {
        tokens.push_back({id, random.pick(std::vector<std::string>{"1", "0.9", "2", "1"})});
      }
    }
    lines.push_back(record_line(random, tokens));
  }
}

struct Scenario {
  std::string input;
  std::vector<std::string> pairweave_args;
  std::vector<std::string> cotally_args;
  std::size_t hub_entries = 0;  // user entries of the hub item, 0: none
};

Scenario make_scenario(std::uint64_t seed) {
  Random random{std::mt19937_64(seed)};
  Scenario scenario;
  std::vector<std::string> lines;
  std::vector<unsigned long long> pool = id_pool(random, 3 + random.below(30));
  bool hub = random.chance(30);
  bool wide = !hub && random.chance(8);
  add_plain_records(random, pool, lines);
  if (hub) scenario.hub_entries = add_hub_records(random, pool, lines);
  if (wide) add_wide_records(random, lines);
  std::shuffle(lines.begin(), lines.end(), random.engine);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    scenario.input += lines[k];
    if (k + 1 < lines.size() || random.chance(50)) scenario.input += "\n";
  }
  // Hub and wide records must be retained to do their work.
  const std::vector<std::string> low = {"0.5", "0", "-1", "0.25", "0.1", "-0"};
  std::string threshold = hub || wide ? random.pick(low) : random.pick(thresholds);
  scenario.pairweave_args = {random.pick(alphas), threshold, random.pick(progress_words)};
  std::string threshold1 = hub || wide ? random.pick(low) : random.pick(thresholds);
  std::string threshold2 = random.chance(50) ? threshold1 : random.pick(thresholds);
  scenario.cotally_args = {threshold1, threshold2, random.pick(progress_words)};
  return scenario;
}

std::string describe(const std::string& binary, const std::vector<std::string>& args,
                     std::uint64_t seed) {
  std::string text = binary.substr(binary.rfind('/') + 1);
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text + " (seed " + std::to_string(seed) + ")";
}

// What the seeds reached, so that a change to the generator cannot quietly
// stop exercising a case.
struct Reach {
  int hub50 = 0, hub51 = 0;        // outer item with exactly 50, 51 entries
  int wide_ids = 0, sign_ids = 0;  // output ids at or above 2^32, 2^63
  int cut = 0;                     // lines cut at 300 entries
  int nan = 0, inf = 0;            // NaN and infinite similarities written
  int odd_alpha = 0;               // pairweave runs with alpha <= 0
  int threshold_hit = 0;           // a score in the input equal to the threshold
};

void count_output(const std::string& out, Reach& reach) {
  if (out.find("nan") != std::string::npos) ++reach.nan;
  if (out.find("inf") != std::string::npos) ++reach.inf;
  bool wide = false, sign = false, cut = false;
  std::size_t start = 0;
  for (std::size_t stop; (stop = out.find('\n', start)) != std::string::npos; start = stop + 1) {
    std::string line = out.substr(start, stop - start);
    cut = cut || std::count(line.begin(), line.end(), ',') == 299;
    for (std::size_t pos = 0; pos < line.size();) {
      std::size_t end = line.find_first_not_of("0123456789", pos);
      if (end == std::string::npos) end = line.size();
      if (end > pos && (pos == 0 || line[pos - 1] == '\t' || line[pos - 1] == ',')) {
        unsigned long long id = std::stoull(line.substr(pos, end - pos));
        wide = wide || id >= 4294967296ULL;
        sign = sign || id >= 9223372036854775808ULL;
      }
      pos = end == pos ? pos + 1 : end;
    }
  }
  reach.wide_ids += wide;
  reach.sign_ids += sign;
  reach.cut += cut;
}

// Runs `binary` and `reference` alike; returns false on the first difference.
bool same_as_reference(const std::string& binary, const std::string& reference,
                       const std::vector<std::string>& args, const std::string& input,
                       std::uint64_t seed, Reach& reach) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramIo io;
  io.input = input;
  ProgramRun run = run_program(argv, io);
  argv[0] = reference;
  ProgramRun expected = run_program(argv, io);
  std::string what = describe(binary, args, seed);
  EXPECT_EQ(sim_output_faults(run.out), "") << what;
  EXPECT_EQ(run.status, expected.status) << what;
  EXPECT_EQ(canonical_sim_output(run.out), canonical_sim_output(expected.out)) << what;
  EXPECT_EQ(mask_timestamps(run.err), mask_timestamps(expected.err)) << what;
  count_output(run.out, reach);
  return !::testing::Test::HasFailure();
}

class Differential : public ::testing::TestWithParam<int> {};

TEST_P(Differential, ProgramsMatchTheirReferences) {
  Reach reach;
  for (int k = 0; k < kSeedsPerShard; ++k) {
    std::uint64_t seed =
        static_cast<std::uint64_t>(GetParam()) * kSeedsPerShard + static_cast<std::uint64_t>(k) + 1;
    Scenario scenario = make_scenario(seed);
    reach.hub50 += scenario.hub_entries == 50;
    reach.hub51 += scenario.hub_entries == 51;
    const std::string& alpha = scenario.pairweave_args[0];
    reach.odd_alpha += alpha[0] == '-' || alpha == "0";
    const std::string& threshold = scenario.pairweave_args[1];
    reach.threshold_hit += scenario.input.find(":" + threshold + ",") != std::string::npos ||
                           scenario.input.find(":" + threshold + "}") != std::string::npos;
    ASSERT_TRUE(same_as_reference(pairweave, pairweave_reference, scenario.pairweave_args,
                                  scenario.input, seed, reach));
    ASSERT_TRUE(same_as_reference(cotally, cotally_reference, scenario.cotally_args, scenario.input,
                                  seed, reach));
  }
  std::printf(
      "reach: hub50 %d hub51 %d wide %d sign %d cut %d nan %d inf %d alpha<=0 %d "
      "threshold=score %d\n",
      reach.hub50, reach.hub51, reach.wide_ids, reach.sign_ids, reach.cut, reach.nan, reach.inf,
      reach.odd_alpha, reach.threshold_hit);
  // The seeds are fixed, so these counts are too; they only guard the reach.
  EXPECT_GE(reach.hub50, 2);
  EXPECT_GE(reach.hub51, 2);
  EXPECT_GE(reach.wide_ids, 20);
  EXPECT_GE(reach.sign_ids, 20);
  EXPECT_GE(reach.cut, 2);
  EXPECT_GE(reach.nan, 2);
  EXPECT_GE(reach.inf, 10);
  EXPECT_GE(reach.odd_alpha, 10);
  EXPECT_GE(reach.threshold_hit, 20);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::Range(0, kShards));

// Records that take pairweave's kernel down the ways the small seeds do
// not: items held by most of an outer item's hundreds of users, long
// entries (over 255 items, and a few over 65535 by repeats, whose overlaps
// pass 65535), sums large enough to reach binades where some overlaps round
// as ties, and repeats.
std::string kernel_paths_input() {
  Random random{std::mt19937_64(26)};
  std::string input;
  auto add = [&](const std::vector<unsigned long long>& items) {
    std::vector<Token> tokens;
    for (unsigned long long id : items) tokens.push_back({id, "1"});
    input += record_line(random, tokens) + "\n";
  };
  for (int u = 0; u < 500; ++u) {
    std::vector<unsigned long long> items;
    for (unsigned long long x = 1; x <= 6; ++x) {
      if (random.chance(x <= 2 ? 90 : 40)) items.push_back(x);
      if (x == 3 && random.chance(5)) items.push_back(x);
    }
    std::size_t length = random.chance(12) ? 60 + random.below(240) : 1 + random.below(12);
    for (std::size_t k = 0; k < length; ++k) items.push_back(10 + random.below(3000));
    add(items);
  }
  for (int u = 0; u < 3; ++u) {
    std::vector<unsigned long long> items = {1, 2, 3};
    items.insert(items.end(), 65534 + static_cast<std::size_t>(u), 7);
    add(items);
  }
  return input;
}

TEST(Differential, KernelPathsMatchTheReference) {
  const std::string input = kernel_paths_input();
  for (const char* alpha : {"1", "-1"}) {
    const std::vector<std::string> args = {alpha, "0", "0"};
    ProgramIo io;
    io.input = input;
    std::vector<std::string> argv{pairweave_reference};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun expected = run_program(argv, io);
    ASSERT_EQ(expected.status, 0);
    argv[0] = pairweave;
    for (const char* threads : {"1", "3"}) {
      io.environment = {std::string("OMP_NUM_THREADS=") + threads};
      const ProgramRun run = run_program(argv, io);
      const std::string what = describe(pairweave, args, 26) + " on " + threads + " threads";
      EXPECT_EQ(run.status, 0) << what;
      EXPECT_EQ(canonical_sim_output(run.out), canonical_sim_output(expected.out)) << what;
      EXPECT_EQ(mask_timestamps(run.err), mask_timestamps(expected.err)) << what;
    }
  }
}

}  // namespace
