// itemshard end to end: the steps of a sharded run, run as a driver would
// run them, give a single run's standard output byte for byte and its
// standard error apart from timestamps, for any number of shards.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/run_program.h"

namespace {

namespace fs = std::filesystem;

// Generates awkward records from a seed, feeds them to the single program and to the chain of
// itemshard steps, and compares the two results. run_sharded drives the chain: count per input,
// one plan, route per input, compute per shard, merge per range, one report, each reading files
// that earlier steps left in one directory. The refusal tests keep such a directory in a KeptJob
// and hand one step at a time a foreign, cut or altered file. Scores are held as text so that
// spellings such as "nan" reach the programs unchanged.
struct Token {
  std::uint64_t item;
  std::string score;
};
using Record = std::vector<Token>;

// Tokens {5, "0.5"} and {6, "nan"} become {"5":0.5,"6":nan} and a newline. A length above 1 means
// that a token already follows the brace, so a comma is due.
std::string record_line(const Record& record) {
  std::string line = "{";
  for (const Token& token : record) {
    if (line.size() > 1) line += ',';
    line += '"' + std::to_string(token.item) + "\":" + token.score;
  }
  return line + "}\n";
}

// An outer item of many pairs, after all its neighbours: split over shards.
constexpr std::uint64_t kHot = (std::uint64_t{1} << 63) - 1;
// Neither this id nor the next lies in a range that make_records draws from, so their entry counts
// come from the one loop that adds them.
constexpr std::uint64_t kFifty = 900;  // outer items of 50 and 51 entries, with repeats
constexpr std::uint64_t kFiftyOne = 901;

// Records that reach what the steps must keep exactly: ids small, at and
// above 2^32 and 2^63 and the largest; repeated items; NaN and infinite
// token scores; outer items of 50 and 51 users; a hot item with far more
// than 300 neighbours of equal scores, and random records beside them.
std::vector<Record> make_records(std::uint32_t seed) {
  // One generator feeds all the draws and the final shuffle, so adding or moving a draw changes
  // every record made after it. The number of records is fixed at 2600 + 46 + 600 = 3246.
  std::mt19937_64 rng(seed);
  // random_item adds 0 to 39 to a base. The second range therefore crosses 2^32, the third begins
  // one above kHot, and the last ends at UINT64_MAX - 1, so the sum does not wrap.
  const std::vector<std::uint64_t> bases = {100, (std::uint64_t{1} << 32) - 3,
                                            std::uint64_t{1} << 63, UINT64_MAX - 40};
  auto random_item = [&] { return bases[rng() % bases.size()] + rng() % 40; };
  const std::vector<std::string> odd_scores = {"nan", "inf", "-inf", "-0.5", "0", "1e-40"};
  auto random_score = [&]() -> std::string {
    // About one score in 25 is an odd one. The others have six decimals: a draw of 375 gives
    // "0.375000".
    if (rng() % 25 == 0) return odd_scores[rng() % odd_scores.size()];
    return std::to_string(static_cast<double>(rng() % 1000) / 1000.0);
  };
  std::vector<Record> records;
  // Pairs of records {hot, j}: equal scores of hot with j across its cut.
  for (std::uint64_t j = 1000; j < 1000 + 1300; ++j) {
    // Both orders are needed: the hot item stands first in 1300 records and second in 1300 others,
    // with the same 1300 neighbours.
    records.push_back(Record{Token{kHot, "0.75"}, Token{j, "0.75"}});
    records.push_back(Record{Token{j, "0.75"}, Token{kHot, "0.75"}});
  }
  // The repeat rule goes by the outer item's entries, repeats counted:
  // 50 of kFifty (45 users, 5 holding it twice), 51 of kFiftyOne (46, 5).
  for (int u = 0; u < 46; ++u) {
    // The first entry of kFiftyOne, present for all 46 users. The second token becomes record[1]
    // below, and kHot ties these records to the hot item.
    Record record{{kFiftyOne, "0.75"}, {100 + rng() % 40, "0.75"}, {kHot, "0.25"}};
    if (u < 45) record.push_back({kFifty, "0.875"});
    if (u < 5) record.push_back({kFiftyOne, "0.625"});
    // Users 5 to 9 hold kFifty twice and users 0 to 4 hold kFiftyOne twice, so no record repeats
    // both. User 45 has no kFifty at all, which keeps that item at 45 + 5 = 50 entries.
    if (u >= 5 && u < 10) record.push_back({kFifty, "0.625"});
    if (u % 4 == 0) record.push_back(record[1]);  // a repeated earlier item
    records.push_back(record);
  }
  for (int r = 0; r < 600; ++r) {
    Record record;
    const std::size_t size = 1 + rng() % 9;
    // One to nine tokens, so some records have a single token and can form no pair. The ids may
    // also coincide by chance, on top of the repeat added below.
    for (std::size_t k = 0; k < size; ++k) record.push_back({random_item(), random_score()});
    if (rng() % 5 == 0) record.push_back(record.front());  // a repeat
    records.push_back(record);
  }
  // Spreads the hot item's records over the whole list, so that tests which split the list give
  // each input file a share of them.
  std::shuffle(records.begin(), records.end(), rng);
  return records;
}

struct Workdir {
  fs::path dir;
  // Each Workdir gets a fresh directory, so tests running at the same time do not meet. Hand it on
  // by reference: a copy's destructor would remove the directory while the original still uses it.
  Workdir() {
    std::string pattern = (fs::temp_directory_path() / "itemshard_test.XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~Workdir() { fs::remove_all(dir); }
};

void write_text(const fs::path& path, const std::string& text, bool gzip) {
  if (gzip) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    // gzwrite takes an unsigned length and returns an int, so the text has to stay below 2 GiB. A
    // failed ASSERT leaves only this function, and the caller carries on.
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    // Closing flushes the last block and writes the gzip trailer; without it the file would be a
    // stream cut short.
    gzclose(gz);
  } else {
    std::ofstream(path, std::ios::binary) << text;
  }
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, not as an error, so a caller that needs
  // the file to exist has to check for content.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The lines of a step's own file between its header and its trailer.
std::string body_of(const std::string& text) {
  const std::size_t header_end = text.find('\n');
  // Starting at size - 2 steps over the newline that ends the trailer. In "h\na\nb\nt\n" the
  // search begins at 6 and finds 5, and the body is "a\nb\n", with its last newline. With no
  // newline at all, the text returned is one that no real body equals, so comparisons fail and
  // show it.
  const std::size_t trailer = text.rfind('\n', text.size() - 2);
  if (header_end == std::string::npos || trailer == std::string::npos) return "no frame: " + text;
  return text.substr(header_end + 1, trailer - header_end);
}

// The records of a routed file, each (token count, then its tokens' bytes)
// as one string, read past its blocks' heads and checksums; a token takes
// `token_bytes` (cotally's 8, pairweave's 4).
std::vector<std::string> routed_records_of(const std::string& text, std::size_t token_bytes) {
  // body_of suits binary blocks too: the header ends at the first newline and the trailer line
  // holds none before its end, so newline bytes inside the blocks do not mislead it.
  const std::string body = body_of(text);
  std::vector<std::string> records;
  auto u32 = [&body](std::size_t at) {
    std::uint32_t value;
    // Records lie at any offset, so the number is copied out instead of being read through a
    // pointer that might be misaligned.
    std::memcpy(&value, body.data() + at, 4);
    return value;
  };
  // The body ends with the newline after the blocks.
  for (std::size_t at = 0; at + 1 < body.size();) {
    const std::uint32_t count = u32(at);
    // A block's head is two 32-bit numbers. The first is the record count just read; the second is
    // the block's token count, which is not needed here.
    at += 8;
    for (std::uint32_t r = 0; r < count; ++r) {
      // The leading count takes 4 bytes: a record of three tokens is 4 + 8 * 3 = 28 bytes for
      // cotally and 4 + 4 * 3 = 16 for pairweave.
      const std::size_t bytes = 4 + token_bytes * std::size_t{u32(at)};
      records.push_back(body.substr(at, bytes));
      at += bytes;
    }
    // Steps over the block's 8-byte checksum to the next block's head.
    at += 8;
  }
  return records;
}

ProgramRun shard(const std::vector<std::string>& args) {
  // The binary's path goes first, as run_program expects, and the step's name and options follow.
  // Standard input is empty, so the steps get their data through files alone.
  std::vector<std::string> argv{ITEMSHARD_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, ProgramIo{});
}

// Runs every step, as a driver would, and checks each one's status.
struct Sharded {
  std::string out;     // the merged lines of ranges 0 .. M-1, concatenated
  std::string report;  // the report step's standard error
  // The plan's and the report's statuses are handed back instead of being checked in run_sharded,
  // because a job with too few items expects 255 from both. -1 means that the step has not run.
  int plan_status = -1;
  int report_status = -1;
  // The text of the plan file, in which tests look up how many pieces an item was split into.
  std::string plan;
};

// `compute_options` go to every compute step; count and route take input
// f's byte range ranges[f] ("A-B") when it is given.
Sharded run_sharded(const fs::path& dir, const std::vector<std::string>& command,
                    std::uint32_t shards, std::uint32_t merges,
                    const std::vector<std::string>& files,
                    const std::vector<std::string>& compute_options = {},
                    const std::vector<std::string>& ranges = {}) {
  Sharded result;
  // Count and route both take their words from here, so an input is routed over exactly the range
  // it was counted over. An absent or empty range means the whole file.
  auto input_words = [&](std::size_t f) {
    std::vector<std::string> words;
    if (f < ranges.size() && !ranges[f].empty()) words = {"--bytes", ranges[f]};
    words.push_back(files[f]);
    return words;
  };
  std::vector<std::string> plan_args{"plan",
                                     "--shards",
                                     std::to_string(shards),
                                     "--merges",
                                     std::to_string(merges),
                                     "-o",
                                     (dir / "plan").string()};
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string counts = (dir / ("counts-" + std::to_string(f))).string();
    std::vector<std::string> args{"count"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"-o", counts});
    const std::vector<std::string> input = input_words(f);
    args.insert(args.end(), input.begin(), input.end());
    // EXPECT and not ASSERT: ASSERT returns without a value and cannot stand in a function that
    // returns a Sharded. The later steps therefore run even after a failed one.
    EXPECT_EQ(shard(args).status, 0) << "count " << files[f];
    // The order of the counts files numbers the inputs: the file given f-th here is input f for
    // compute as well.
    plan_args.push_back(counts);
  }
  // The plan needs the counts of all inputs, and every later step reads the plan, so nothing can
  // be routed before this.
  ProgramRun planned = shard(plan_args);
  result.plan_status = planned.status;
  result.plan = read_text(dir / "plan");
  for (std::size_t f = 0; f < files.size(); ++f) {
    const fs::path routed = dir / ("routed-" + std::to_string(f));
    // The step gets an existing directory and writes one file shard-k per shard into it.
    fs::create_directory(routed);
    std::vector<std::string> args{"route", (dir / "plan").string(), "-o", routed.string()};
    const std::vector<std::string> input = input_words(f);
    args.insert(args.end(), input.begin(), input.end());
    EXPECT_EQ(shard(args).status, 0) << "route " << files[f];
  }
  for (std::uint32_t k = 0; k < shards; ++k) {
    const fs::path parts = dir / ("parts-" + std::to_string(k));
    fs::create_directory(parts);
    std::vector<std::string> args{"compute", (dir / "plan").string(), std::to_string(k), "-o",
                                  parts.string()};
    args.insert(args.end(), compute_options.begin(), compute_options.end());
    // One routed file per input, in input order. Compute refuses them in another order, as the
    // test with files of another job shows.
    for (std::size_t f = 0; f < files.size(); ++f) {
      args.push_back(
          (dir / ("routed-" + std::to_string(f)) / ("shard-" + std::to_string(k))).string());
    }
    EXPECT_EQ(shard(args).status, 0) << "compute " << k;
  }
  std::vector<std::string> report_args{"report", (dir / "plan").string()};
  for (std::uint32_t r = 0; r < merges; ++r) {
    const std::string out = (dir / ("out-" + std::to_string(r))).string();
    std::vector<std::string> args{"merge", (dir / "plan").string(), std::to_string(r), "-o", out};
    // Merge r needs part r of every shard. With 2 shards and 3 merges, merge 1 reads
    // parts-0/part-1 and parts-1/part-1.
    for (std::uint32_t k = 0; k < shards; ++k) {
      args.push_back(
          (dir / ("parts-" + std::to_string(k)) / ("part-" + std::to_string(r))).string());
    }
    EXPECT_EQ(shard(args).status, 0) << "merge " << r;
    // Appending in range order is what makes the whole equal to the single run's output; the
    // ranges follow one another in it.
    result.out += read_text(out);
    // Merge leaves this file beside its output, and the report is made from the plan and one such
    // file per range.
    report_args.push_back(out + ".hist");
  }
  ProgramRun report = shard(report_args);
  result.report = report.err;
  result.report_status = report.status;
  return result;
}

// The parameters stay text so that the single program and itemshard receive the same words, "nan"
// and "0.5x" among them.
struct Case {
  const char* program;
  const char* p1;
  const char* p2;
  std::uint32_t seed;
  const char* reached;  // a score text the single run's lines hold
};

// A case as a failure shows it.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.program << ' ' << c.p1 << ' ' << c.p2 << ", seed " << c.seed;
}

// A case's name in the test list: its program and seed (each case has a
// seed of its own), the same in every run.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // GoogleTest allows letters, digits and underscores in these names and wants each one unique, so
  // parameters such as "-2" or "0.3" cannot be part of them.
  return std::string(info.param.program) + "_seed" + std::to_string(info.param.seed);
}

// The parameterised tests register under "Cases/ShardedRun", so the plain TESTs further down can
// use the name ShardedRun without this fixture.
class ShardedRun : public ::testing::TestWithParam<Case> {};

TEST_P(ShardedRun, GivesTheSingleRunsBytesForEveryShardCount) {
  const Case& c = GetParam();
  const std::vector<Record> records = make_records(c.seed);
  Workdir work;
  // Three input files, the second gzip-compressed; a single run reads them
  // one after another.
  std::vector<std::string> files;
  std::string whole;
  // With 3246 records the cuts are 0, 1082, 2164 and 3246, so each file takes 1082 records.
  const std::size_t cuts[] = {0, records.size() / 3, records.size() * 2 / 3, records.size()};
  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (std::size_t r = cuts[f]; r < cuts[f + 1]; ++r) text += record_line(records[r]);
    // The single run's input is built from the same pieces in the same order as the files, because
    // the steps number their inputs in that order.
    whole += text;
    const fs::path path = work.dir / (f == 1 ? "input-1.gz" : "input-" + std::to_string(f));
    write_text(path, text, f == 1);
    files.push_back(path.string());
  }
  const std::string binary = std::string(c.program) == "pairweave" ? PAIRWEAVE_BIN : COTALLY_BIN;
  const ProgramRun single = run_with_input(binary, {c.p1, c.p2, "0"}, whole);
  ASSERT_EQ(single.status, 0);
  // Makes sure the seed really produces the kind of score the case is for; otherwise equal outputs
  // would say nothing about infinite or NaN scores.
  ASSERT_NE(single.out.find(c.reached), std::string::npos);
  // Pairs of shards and merges, with fewer, as many and more merges than shards. The directory
  // below is named by the shard count alone, so two layouts with the same count would share their
  // files.
  const std::pair<std::uint32_t, std::uint32_t> layouts[] = {
      {1, 1}, {2, 3}, {3, 2}, {7, 7}, {16, 5}};
  for (const auto& [shards, merges] : layouts) {
    SCOPED_TRACE(std::to_string(shards) + " shards, " + std::to_string(merges) + " merges");
    const fs::path dir = work.dir / ("run-" + std::to_string(shards));
    fs::create_directory(dir);
    const Sharded run = run_sharded(dir, {c.program, c.p1, c.p2}, shards, merges, files);
    EXPECT_EQ(run.plan_status, 0);
    EXPECT_EQ(run.report_status, 0);
    // EXPECT_TRUE on the comparison keeps a failure from printing both outputs, which EXPECT_EQ
    // would do.
    EXPECT_TRUE(run.out == single.out) << "the merged lines differ";
    EXPECT_EQ(mask_timestamps(run.report), mask_timestamps(single.err));
    if (std::string(c.program) == "pairweave" && shards > 1) {
      // The hot item is split: its line in the plan names several pieces.
      const std::size_t line = run.plan.find("\n" + std::to_string(kHot) + " ");
      ASSERT_NE(line, std::string::npos);
      // The offset passes the newline, the item's 19 digits and the blank, 21 characters in all,
      // and stoul reads the number of pieces that follows.
      EXPECT_GT(std::stoul(run.plan.substr(line + std::to_string(kHot).size() + 2)), 1u);
    }
  }
}

// cotally shards tally their sources in passes; pairweave's run in one.
class ShardedPasses : public ::testing::TestWithParam<Case> {};

// The pass size may change how a shard does its work but not a byte of the result. The single run
// always uses the cotally binary, so the cases given to this suite must be cotally's.
TEST_P(ShardedPasses, GiveTheSingleRunsBytes) {
  const Case& c = GetParam();
  const std::vector<Record> records = make_records(c.seed);
  Workdir work;
  std::string whole;
  for (const Record& record : records) whole += record_line(record);
  const fs::path input = work.dir / "input";
  write_text(input, whole, false);
  const ProgramRun single = run_with_input(COTALLY_BIN, {c.p1, c.p2, "0"}, whole);
  ASSERT_EQ(single.status, 0);
  // Passes of 300 tokens: the hot item and the commonest others a pass
  // each, the rest in many blocks; of 3000: the hot item alone and a few
  // blocks.
  for (const char* pass_tokens : {"300", "3000"}) {
    SCOPED_TRACE(std::string("passes of ") + pass_tokens + " tokens");
    const fs::path dir = work.dir / ("run-" + std::string(pass_tokens));
    fs::create_directory(dir);
    const Sharded run = run_sharded(dir, {c.program, c.p1, c.p2}, 3, 2, {input.string()},
                                    {"--pass-tokens", pass_tokens});
    EXPECT_EQ(run.report_status, 0);
    EXPECT_TRUE(run.out == single.out) << "the merged lines differ";
    EXPECT_EQ(mask_timestamps(run.report), mask_timestamps(single.err));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShardedRun,
                         ::testing::Values(Case{"pairweave", "1", "0", 1, ":"},
                                           Case{"pairweave", "-2", "0.3", 2, ":inf"},
                                           Case{"pairweave", "nan", "0", 7, ":nan"},
                                           Case{"pairweave", "0.5", "0.5x", 3, ":"},
                                           Case{"cotally", "0", "0", 4, ":inf"},
                                           Case{"cotally", "0.5", "0.25", 5, ":"},
                                           Case{"cotally", "-inf", "-1", 6, ":-"}),
                         case_name);

// The three cotally cases of ShardedRun again, with the same seeds and so the same records. The
// `reached` text is not looked for here; ShardedRun checks it for these cases.
INSTANTIATE_TEST_SUITE_P(Cases, ShardedPasses,
                         ::testing::Values(Case{"cotally", "0", "0", 4, ":inf"},
                                           Case{"cotally", "0.5", "0.25", 5, ":"},
                                           Case{"cotally", "-inf", "-1", 6, ":-"}),
                         case_name);

TEST(ShardedRun, GivesTheSingleRunsBytesWhenASplitItemMeetsTheLeastLoadedShardTwice) {
  // On 4 shards item 1778's two pieces once went to one shard, which kept
  // only the second range: the pairs of 1778 with 1320 and 1351 were lost.
  Workdir work;
  std::string first;
  for (int k = 0; k < 17; ++k)
    first += "{\"1320\":0.75,\"1351\":0.875,\"1778\":0.875,\"1384\":0.75}\n";
  std::string second =
      "{\"1384\":0.75,\"1400\":0.75,\"1320\":0.75}\n{\"1400\":0.75,\"1320\":0.75}\n";
  // Two records of eight items each, 100000 to 100007 and 100008 to 100015, which occur in no
  // other record. Their scores repeat 0.75, 0.5, 0.25, 1.
  for (int base : {100000, 100008}) {
    second += "{";
    for (int k = 0; k < 8; ++k) {
      second += (k > 0 ? ",\"" : "\"") + std::to_string(base + k) + "\":" +
                (k % 4 == 0   ? "0.75"
                 : k % 4 == 1 ? "0.5"
                 : k % 4 == 2 ? "0.25"
                              : "1");
    }
    second += "}\n";
  }
  const std::vector<std::string> files = {(work.dir / "input-0").string(),
                                          (work.dir / "input-1.gz").string()};
  write_text(files[0], first, false);
  write_text(files[1], second, true);
  const ProgramRun single = run_with_input(PAIRWEAVE_BIN, {"1", "0.3", "0"}, first + second);
  ASSERT_EQ(single.status, 0);
  // Pins the line at stake: 1778 with all three neighbours, 1320 and 1351 among them, at equal
  // scores. The comparison below then shows whether the sharded run keeps them.
  ASSERT_NE(single.out.find("1778\t1320:27.2,1351:27.2,1384:27.2\n"), std::string::npos);
  const Sharded run = run_sharded(work.dir, {"pairweave", "1", "0.3"}, 4, 1, files);
  EXPECT_EQ(run.report_status, 0);
  // This output is small, so a failure prints it whole.
  EXPECT_TRUE(run.out == single.out) << run.out;
  EXPECT_EQ(mask_timestamps(run.report), mask_timestamps(single.err));
}

// One plain file cut into byte ranges, counted and routed apart: cuts on a
// newline, just past one, inside a line, twice inside one line (a range with
// no line start) and past the end; CRLF lines and a last line without newline.
TEST(ShardedRun, GivesTheSingleRunsBytesFromByteRangesOfOneFile) {
  const std::vector<Record> records = make_records(9);
  std::string text;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::string line = record_line(records[r]);
    // Leaves out the newline that record_line adds, so that every third line can end in CRLF
    // instead.
    text.append(line, 0, line.size() - 1);
    text += r % 3 == 0 ? "\r\n" : "\n";
  }
  // The last record has index 3245, and 3245 % 3 is 2, so its ending is a bare newline and one
  // character removes all of it.
  text.pop_back();
  const std::size_t newline = text.find('\n', text.size() / 5);
  // Four past a newline is the fourth character of the next line. That line has to run beyond
  // inside + 20, so that range 4, from inside + 2 to inside + 20, holds no line start.
  const std::size_t inside = text.find('\n', text.size() / 2) + 4;
  const std::vector<std::size_t> cuts = {0,          newline,     newline + 1,    inside,
                                         inside + 2, inside + 20, text.size() - 3};
  std::vector<std::string> ranges;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    // Each range ends where the next begins, so no byte is left out or taken twice. The last one
    // reaches 1000 bytes past the end of the file.
    const std::size_t end = k + 1 < cuts.size() ? cuts[k + 1] : text.size() + 1000;
    ranges.push_back(std::to_string(cuts[k]) + "-" + std::to_string(end));
  }
  Workdir work;
  const std::string file = (work.dir / "input").string();
  write_text(file, text, false);
  // The same path seven times: run_sharded treats every range as an input of its own, with its own
  // counts and routed directory.
  const std::vector<std::string> pieces(ranges.size(), file);
  for (const Case& c : {Case{"pairweave", "1", "0", 0, ":"}, Case{"cotally", "0", "0", 0, ":"}}) {
    SCOPED_TRACE(c.program);
    const std::string binary = std::string(c.program) == "pairweave" ? PAIRWEAVE_BIN : COTALLY_BIN;
    const ProgramRun single = run_with_input(binary, {c.p1, c.p2, "0"}, text);
    ASSERT_EQ(single.status, 0);
    const fs::path whole = work.dir / (std::string(c.program) + "-whole");
    const fs::path cut = work.dir / (std::string(c.program) + "-cut");
    fs::create_directory(whole);
    fs::create_directory(cut);
    // Only the files of this run are used: its routed-0 is what the joined pieces are compared
    // with below.
    run_sharded(whole, {c.program, c.p1, c.p2}, 5, 2, {file});
    const Sharded run = run_sharded(cut, {c.program, c.p1, c.p2}, 5, 2, pieces, {}, ranges);
    EXPECT_TRUE(run.out == single.out) << "the merged lines differ";
    EXPECT_EQ(mask_timestamps(run.report), mask_timestamps(single.err));
    // A shard's routed pieces, in range order, are the whole file's routed
    // records.
    const std::size_t token_bytes = std::string(c.program) == "pairweave" ? 4 : 8;
    for (int k = 0; k < 5; ++k) {
      const std::string name = "shard-" + std::to_string(k);
      std::vector<std::string> joined;
      for (std::size_t f = 0; f < ranges.size(); ++f) {
        const std::string piece_text = read_text(cut / ("routed-" + std::to_string(f)) / name);
        // The loop owns the returned vector, so its strings can be moved out instead of copied.
        for (std::string& record : routed_records_of(piece_text, token_bytes))
          joined.push_back(std::move(record));
      }
      const std::string whole_text = read_text(whole / "routed-0" / name);
      EXPECT_TRUE(joined == routed_records_of(whole_text, token_bytes)) << name;
      // Two empty lists would be equal as well, so each shard must have been given some records.
      EXPECT_FALSE(joined.empty()) << name;
    }
    // The range inside one line took no record.
    EXPECT_EQ(body_of(read_text(cut / "routed-4" / "shard-0")), "\n");
  }
}

TEST(ShardedRun, GivesTheSingleRunsBytesWhenEachPieceKeepsNearlyEveryUser) {
  // Every user of the costly item 5000 holds eight of the 200 items
  // before it, so a piece keeps nearly all its users and costs nearly the
  // whole item: the plan splits it all the same, as far as the shards
  // allow, and lays the pieces onto shards out of range order.
  Workdir work;
  std::mt19937_64 rng(11);
  std::string text;
  for (int u = 0; u < 8000; ++u) {
    text += "{\"5000\":0.5";
    for (int k = 0; k < 8; ++k) {
      // Eight draws from items 4000 to 4199, which may repeat, with scores from 0.5 to 7.5.
      text += ",\"" + std::to_string(4000 + rng() % 200) + "\":" + std::to_string(rng() % 8) + ".5";
    }
    text += "}\n";
  }
  for (int r = 0; r < 200; ++r) {
    // Light records among items 0 to 59, none of which ever meets item 5000.
    text += "{\"" + std::to_string(rng() % 60) + "\":1,\"" + std::to_string(rng() % 60) + "\":2}\n";
  }
  const fs::path input = work.dir / "input";
  write_text(input, text, false);
  const ProgramRun single = run_with_input(PAIRWEAVE_BIN, {"1", "0", "0"}, text);
  ASSERT_EQ(single.status, 0);
  for (std::uint32_t shards : {3u, 8u}) {
    SCOPED_TRACE(std::to_string(shards) + " shards");
    const fs::path dir = work.dir / ("run-" + std::to_string(shards));
    fs::create_directory(dir);
    const Sharded run = run_sharded(dir, {"pairweave", "1", "0"}, shards, 2, {input.string()});
    EXPECT_EQ(run.report_status, 0);
    EXPECT_TRUE(run.out == single.out) << "the merged lines differ";
    EXPECT_EQ(mask_timestamps(run.report), mask_timestamps(single.err));
    const std::size_t line = run.plan.find("\n5000 ");
    ASSERT_NE(line, std::string::npos);
    // "\n5000 " has 6 characters, so the number read is the one after the item: its pieces.
    EXPECT_GT(std::stoul(run.plan.substr(line + 6)), 1u);
  }
}

TEST(ShardedRunErrors, FewerThanTwoItemsEndWith255AtPlanAndReport) {
  Workdir work;
  const fs::path input = work.dir / "input";
  // No record joins two different items: the first repeats 5, the second holds 6 alone. Count,
  // route, compute and merge must still end with 0, as run_sharded expects, while plan and report
  // take the single run's 255.
  write_text(input, "{\"5\":1,\"5\":2}\n{\"6\":1}\n", false);
  const ProgramRun single = run_with_input(PAIRWEAVE_BIN, {"1", "0", "0"}, read_text(input));
  ASSERT_EQ(single.status, 255);
  const Sharded run = run_sharded(work.dir, {"pairweave", "1", "0"}, 3, 2, {input.string()});
  EXPECT_EQ(run.plan_status, 255);
  EXPECT_EQ(run.report_status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(mask_timestamps(run.report), mask_timestamps(single.err));
}

TEST(ShardedRunErrors, AFailedStepSaysWhichFileInOneLine) {
  Workdir work;
  const std::string missing = (work.dir / "missing").string();
  const std::string directory = work.dir.string();
  const std::string counts = (work.dir / "counts").string();
  const std::string bad_plan = (work.dir / "bad-plan").string();
  const std::string gzip = (work.dir / "input.gz").string();
  write_text(gzip, "{\"5\":1,\"6\":1}\n", true);
  write_text(bad_plan, "itemshard-plan 1\nprogram pairweave\nparameters zz\n", false);
  struct Failure {
    std::vector<std::string> args;
    std::string named;
  };
  // Each row names the one path to be blamed. In the route and compute rows the input is a
  // directory, which is no good either, but the plan is what has to be named, and in one line.
  const Failure failures[] = {
      {{"count", "pairweave", "1", "0", "-o", counts, missing}, missing},
      {{"count", "cotally", "0", "0", "-o", counts, directory}, directory},
      {{"route", bad_plan, "-o", directory, directory}, bad_plan},
      {{"compute", missing, "0", "-o", directory, directory}, missing},
      {{"count", "cotally", "0", "0", "-o", counts, "--bytes", "0-9", gzip}, gzip},
      {{"count", "pairweave", "1", "0", "-o", counts, "--bytes", "0-9", directory}, directory},
  };
  for (const Failure& f : failures) {
    const ProgramRun run = shard(f.args);
    EXPECT_EQ(run.status, 1) << f.args[0];
    EXPECT_NE(run.err.find(f.named), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(counts));
  }
  // Mistakes in the command line end with 2, not 1. The plan and input files named here are
  // unusable too, so a 2 also shows that the arguments are judged before the files.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"merge", bad_plan, "0", "--pass-tokens", "5", "-o", counts, missing},
        {"compute", bad_plan, "0", "--pass-tokens", "0", "-o", counts, missing},
        {"count", "other", "1", "0", "-o", counts, missing},
        {"plan", "--shards", "0", "-o", counts, missing},
        {"count", "cotally", "0", "0", "-o", counts, "--bytes", "9-5", missing},
        {"count", "cotally", "0", "0", "-o", counts, "--bytes", "5", missing},
        {"merge", bad_plan, "0", "-o", counts, "--bytes", "0-9", missing},
        {"merge", bad_plan, "x", "-o", counts, missing}}) {
    EXPECT_EQ(shard(args).status, 2);
  }
}

// A step that refuses: status 1, and one line naming `named`.
void expect_refusal(const std::vector<std::string>& args, const std::string& named,
                    const std::string& what = "") {
  const ProgramRun run = shard(args);
  // These are EXPECTs, so a wrong refusal is recorded and the caller's loop still goes through its
  // remaining cases.
  EXPECT_EQ(run.status, 1) << args[0] << " " << named << " " << what << ": " << run.err;
  EXPECT_NE(run.err.find(named), std::string::npos) << what << ": " << run.err;
  EXPECT_NE(run.err.find(what), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// Replaces what the file held before, so one path can serve for every damaged version in turn.
void copy_text(const fs::path& to, const std::string& text) { write_text(to, text, false); }

// The ways a file is cut or corrupted between two steps, each applied to
// `text` (a header, whole lines and a trailer).
std::vector<std::pair<std::string, std::string>> damaged(const std::string& text) {
  std::vector<std::size_t> starts = {0};  // where each line starts
  // Stops before the last character, so the final newline starts no line. "h\na\nb\nt\n" gives
  // starts 0, 2, 4 and 6: four lines, the middle one at 4 and the trailer at 6.
  for (std::size_t k = 0; k + 1 < text.size(); ++k) {
    if (text[k] == '\n') starts.push_back(k + 1);
  }
  const std::size_t lines = starts.size();
  const std::size_t middle = starts[lines / 2];
  std::string zeros = text;
  zeros.insert(middle, 4096, '\0');
  std::string digit = text;
  // A digit of the line before the trailer (the only body line, at least).
  const std::size_t last_body = starts[lines - 2];
  const std::size_t at = digit.find_first_of("0123456789", last_body);
  // The replacement always differs from the digit that was there: 1 turns into 2, any other digit
  // into 1.
  digit[at] = digit[at] == '1' ? '2' : '1';
  std::string dropped = text;
  // Header and trailer both stay in place and every remaining line is whole, so the file still
  // looks complete at either end.
  dropped.erase(last_body, starts[lines - 1] - last_body);
  // The cut inside a line takes away the last two characters of the middle line, its newline and
  // everything after it. "Its last lines missing" removes the trailer alone, leaving the body
  // whole.
  return {
      {"cut at a line boundary", text.substr(0, middle)},
      {"cut inside a line", text.substr(0, text.find('\n', middle) - 2)},
      {"4 KiB of zeros inside", zeros},
      {"its last lines missing", text.substr(0, starts[lines - 1])},
      {"a line dropped before its end", dropped},
      {"one digit changed", digit},
      {"a line after its end", text + "5\t6:1\n"},
  };
}

// A job's files kept, to give its steps files of another job, or damaged ones.
struct KeptJob {
  // Owns the directory, so the job's files last as long as the KeptJob does. The paths given below
  // repeat the names run_sharded uses and must change together with them.
  Workdir work;
  std::vector<std::string> files;
  std::string plan;
  fs::path dir() const { return work.dir; }
  std::string routed(std::size_t f, std::uint32_t k) const {
    return (work.dir / ("routed-" + std::to_string(f)) / ("shard-" + std::to_string(k))).string();
  }
  // The shard comes first and the merge range second: part(1, 0) is parts-1/part-0.
  std::string part(std::uint32_t k, std::uint32_t r) const {
    return (work.dir / ("parts-" + std::to_string(k)) / ("part-" + std::to_string(r))).string();
  }
  std::string hist(std::uint32_t r) const {
    return (work.dir / ("out-" + std::to_string(r) + ".hist")).string();
  }
  std::string counts(std::size_t f) const {
    return (work.dir / ("counts-" + std::to_string(f))).string();
  }
};

// `program` (pairweave 1 0, cotally 0 0) over two small files on 3 shards
// and 2 merge ranges.
void run_kept(KeptJob& job, std::uint32_t seed, const std::string& program = "pairweave") {
  const std::vector<Record> records = make_records(seed);
  for (int f = 0; f < 2; ++f) {
    std::string text;
    // Even-numbered records go to input 0 and odd-numbered ones to input 1, 1623 each.
    for (std::size_t r = f; r < records.size(); r += 2) text += record_line(records[r]);
    job.files.push_back((job.dir() / ("input-" + std::to_string(f))).string());
    write_text(job.files.back(), text, false);
  }
  job.plan = (job.dir() / "plan").string();
  const Sharded run =
      run_sharded(job.dir(), {program, program == "pairweave" ? "1" : "0", "0"}, 3, 2, job.files);
  // A failure here ends run_kept alone; the calling test goes on with whatever files exist.
  ASSERT_EQ(run.report_status, 0);
}

TEST(ShardedRunRefusals, StepsRefuseFilesOfAnotherJobNamingThem) {
  KeptJob job;
  KeptJob other;
  // Both jobs have the same program, parameters and layout and differ in their records and
  // directories. Their files are thus alike in form, and a step has to tell them apart by what
  // they say of their job.
  run_kept(job, 21);
  run_kept(other, 22);
  const fs::path out = job.dir() / "refused";
  fs::create_directory(out);
  const std::string lines = (out / "lines").string();
  // The same counts planned otherwise: on 2 shards, and for cotally.
  const std::string two = (job.dir() / "plan-2").string();
  ASSERT_EQ(shard({"plan", "--shards", "2", "-o", two, job.counts(0), job.counts(1)}).status, 0);
  const std::string cotally_counts = (job.dir() / "cotally-counts").string();
  const std::string cotally = (job.dir() / "plan-cotally").string();
  // Counted over one file only, so that the cotally plan expects one input and the compute below
  // fails on the file's kind, not on the number of files.
  ASSERT_EQ(shard({"count", "cotally", "0", "0", "-o", cotally_counts, job.files[0]}).status, 0);
  ASSERT_EQ(shard({"plan", "--shards", "3", "-o", cotally, cotally_counts}).status, 0);
  auto compute = [&](const std::string& plan, const std::vector<std::string>& routed) {
    std::vector<std::string> args{"compute", plan, "0", "-o", out.string()};
    args.insert(args.end(), routed.begin(), routed.end());
    return args;
  };
  auto merge = [&](const std::vector<std::string>& parts) {
    std::vector<std::string> args{"merge", job.plan, "0", "-o", lines};
    args.insert(args.end(), parts.begin(), parts.end());
    return args;
  };
  const std::string r0 = job.routed(0, 0);
  const std::string r1 = job.routed(1, 0);
  struct Refusal {
    std::vector<std::string> args;
    std::string named;
    std::string what;
  };
  // Each row is wrong in one respect, so the message can be tied to it. The merge with shard 0's
  // part twice, for example, still has three parts, so their number cannot be the reason for the
  // refusal.
  const Refusal refusals[] = {
      // pairweave's route compares real paths as cotally's does.
      {{"route", job.plan, "-o", out.string(), other.files[0]}, other.files[0], "not an input"},
      {compute(two, {r0, r1}), r0, "another plan"},
      {compute(cotally, {r0}), r0, "bad records file"},
      {compute(job.plan, {r1, r0}), r1, "given as input 0"},
      {compute(job.plan, {job.routed(0, 1), job.routed(1, 1)}), job.routed(0, 1), "shard 1"},
      {compute(job.plan, {r0}), job.plan, "1 routed files given for its 2 inputs"},
      {compute(job.plan, {r0, other.routed(1, 0)}), other.routed(1, 0), "another plan"},
      {merge({job.part(0, 0), other.part(1, 0), job.part(2, 0)}), other.part(1, 0), "another plan"},
      {merge({job.part(0, 0), job.part(1, 0)}), job.plan, "2 parts given for its 3 shards"},
      {merge({job.part(0, 0), job.part(1, 0), job.part(0, 0)}), job.part(0, 0), "second"},
      {merge({job.part(0, 0), job.part(1, 1), job.part(2, 0)}), job.part(1, 1), "range 1"},
      {{"report", job.plan, job.hist(0)}, job.plan, "no file of range 1"},
      {{"report", job.plan, job.hist(0), other.hist(1)}, other.hist(1), "another plan"},
      {{"report", job.plan, job.hist(0), job.hist(0)}, job.hist(0), "second"},
  };
  for (const Refusal& r : refusals) expect_refusal(r.args, r.named, r.what);
  // Nothing written where a step was refused.
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(ShardedRunRefusals, StepsRefuseTheirFilesCutOrCorrupted) {
  KeptJob job;
  run_kept(job, 23);
  const fs::path out = job.dir() / "refused";
  fs::create_directory(out);
  const std::string bad = (job.dir() / "bad").string();
  // `args` builds a command with `bad` in the place of `file` and the job's whole files everywhere
  // else, so any refusal must be due to `bad`.
  struct Reader {
    std::string file;                                // a file of the job
    std::function<std::vector<std::string>()> args;  // the step reading `bad` for it
  };
  const Reader readers[] = {
      {job.counts(1),
       [&] {
         return std::vector<std::string>{
             "plan", "--shards", "3", "-o", (out / "plan").string(), job.counts(0), bad};
       }},
      {job.plan,
       [&] {
         return std::vector<std::string>{"route", bad, "-o", out.string(), job.files[0]};
       }},
      {job.routed(1, 2),
       [&] {
         return std::vector<std::string>{"compute",    job.plan,         "2", "-o",
                                         out.string(), job.routed(0, 2), bad};
       }},
      {job.part(1, 0),
       [&] {
         return std::vector<std::string>{
             "merge",        job.plan, "0",           "-o", (out / "lines").string(),
             job.part(0, 0), bad,      job.part(2, 0)};
       }},
      {job.hist(1),
       [&] {
         return std::vector<std::string>{"report", job.plan, job.hist(0), bad};
       }},
  };
  for (const Reader& reader : readers) {
    // Five kinds of file with seven kinds of damage each, 35 refusals in all. A routed file has a
    // binary body, so its "lines" there end wherever a newline byte happens to be; the next test
    // aims at its fields.
    for (const auto& [how, text] : damaged(read_text(reader.file))) {
      SCOPED_TRACE(reader.file + ", " + how);
      copy_text(bad, text);
      expect_refusal(reader.args(), bad);
    }
  }
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(ShardedRunRefusals, ComputeRefusesRoutedRecordsCutOrCorrupted) {
  struct Kind {
    const char* program;
    const char* refusal;
    std::size_t token_bytes;
  };
  for (const Kind& kind :
       {Kind{"cotally", "bad records file", 8}, Kind{"pairweave", "bad users file", 4}}) {
    SCOPED_TRACE(kind.program);
    KeptJob job;
    run_kept(job, 25, kind.program);
    const fs::path out = job.dir() / "refused";
    fs::create_directory(out);
    const std::string bad = (job.dir() / "bad").string();
    const std::string text = read_text(job.routed(1, 2));
    // The header's length, which is where the first block's head begins. `trailer` below is the
    // start of the end line.
    const std::size_t blocks = text.find('\n') + 1;
    const std::size_t trailer = text.rfind('\n', text.size() - 2) + 1;
    // The offsets used below reach 20 bytes into the blocks, so there must be enough of them.
    ASSERT_GT(trailer, blocks + 40) << "no records to damage";
    auto flipped = [&text](std::size_t at) {
      std::string damaged = text;
      // Flipping one bit always changes the byte: a value of 5 becomes 21. The size stays the
      // same, so the length of the file cannot give the damage away.
      damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
      return damaged;
    };
    std::string zeros = text;
    zeros.insert(blocks + 16, 4096, '\0');
    // The first record's head, then its first token: its item number and,
    // for cotally, its score.
    const std::size_t first_token = blocks + 12;
    std::vector<std::pair<std::string, std::string>> cases = {
        {"cut after its header", text.substr(0, blocks)},
        {"cut inside a block", text.substr(0, blocks + 20)},
        {"cut before its end line", text.substr(0, trailer)},
        {"its end line cut", text.substr(0, text.size() - 3)},
        {"a block's record count changed", flipped(blocks)},
        {"a block's token count changed", flipped(blocks + 4)},
        {"a record's token count changed", flipped(blocks + 8)},
        {"an item number changed", flipped(first_token)},
        {"a block's checksum changed", flipped(trailer - 3)},
        {"4 KiB of zeros inside", zeros},
        {"bytes after its end", text + "5\t6:1\n"},
    };
    // A cotally token is a 4-byte item number and a 4-byte score. A pairweave token is 4 bytes in
    // all, so it has no score to change.
    if (kind.token_bytes == 8) cases.emplace_back("a score changed", flipped(first_token + 4));
    for (const auto& [how, damaged] : cases) {
      SCOPED_TRACE(how);
      copy_text(bad, damaged);
      expect_refusal({"compute", job.plan, "2", "-o", out.string(), job.routed(0, 2), bad}, bad,
                     kind.refusal);
    }
    EXPECT_TRUE(fs::is_empty(out));
  }
}

TEST(ShardedRunRefusals, RouteRefusesAnInputThatChangedSinceItWasCounted) {
  Workdir work;
  const std::vector<Record> records = make_records(24);
  std::string text;
  for (const Record& record : records) text += record_line(record);
  const std::string input = (work.dir / "input").string();
  const std::string counts = (work.dir / "counts").string();
  const std::string plan = (work.dir / "plan").string();
  const std::string routed = (work.dir / "routed").string();
  fs::create_directory(routed);
  // Counts the input once per range and plans from those counts; an empty range stands for the
  // whole file. It always counts for pairweave, whatever the loop below is at.
  auto count_and_plan = [&](const std::vector<std::string>& ranges) {
    std::vector<std::string> plan_args{"plan", "--shards", "2", "-o", plan};
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      const std::string c = counts + std::to_string(k);
      std::vector<std::string> args{"count", "pairweave", "1", "0", "-o", c};
      if (!ranges[k].empty()) args.insert(args.end(), {"--bytes", ranges[k]});
      args.push_back(input);
      ASSERT_EQ(shard(args).status, 0);
      plan_args.push_back(c);
    }
    ASSERT_EQ(shard(plan_args).status, 0);
  };
  const std::string changed = "changed since it was counted";
  for (const char* program : {"pairweave", "cotally"}) {
    SCOPED_TRACE(program);
    // Lines appended after the count.
    write_text(input, text, false);
    const ProgramRun counted = shard({"count", program, "1", "0", "-o", counts + "0", input});
    ASSERT_EQ(counted.status, 0);
    ASSERT_EQ(shard({"plan", "--shards", "2", "-o", plan, counts + "0"}).status, 0);
    // The temporary stream closes at the end of the statement, so the added line is in the file
    // before route starts.
    std::ofstream(input, std::ios::app) << record_line(records[0]);
    expect_refusal({"route", plan, "-o", routed, input}, input, changed);
  }
  // One digit changed, the size and the time of the file as they were.
  write_text(input, text, false);
  count_and_plan({""});
  const auto time = fs::last_write_time(input);
  std::string edited = text;
  // A nonzero digit turned into 0 is certain to be a change and keeps the length.
  edited[edited.find_first_of("123456789", text.size() / 2)] = '0';
  write_text(input, edited, false);
  // Has to come after the write, which sets a new time. With size and time as they were, route can
  // notice the edit only from what it reads.
  fs::last_write_time(input, time);
  expect_refusal({"route", plan, "-o", routed, input}, input, changed);
  // Cut short while the routes of its byte ranges wait.
  const std::string half = std::to_string(text.size() / 2);
  write_text(input, text, false);
  count_and_plan({"0-" + half, half + "-" + std::to_string(text.size())});
  ASSERT_EQ(shard({"route", plan, "-o", routed, "--bytes", "0-" + half, input}).status, 0);
  // The first range, up to one half, is untouched and already routed. The second loses everything
  // from three quarters on.
  fs::resize_file(input, text.size() * 3 / 4);
  expect_refusal(
      {"route", plan, "-o", routed, "--bytes", half + "-" + std::to_string(text.size()), input},
      input, changed);
  // Ranges counted of two versions of the file: refused at the plan.
  write_text(input, text, false);
  ASSERT_EQ(
      shard({"count", "pairweave", "1", "0", "-o", counts + "0", "--bytes", "0-" + half, input})
          .status,
      0);
  std::ofstream(input, std::ios::app) << record_line(records[0]);
  // Counted after the append, with an end far past the file's, so this range takes in the new
  // line. The first range was counted before it, and plan blames the second counts file.
  ASSERT_EQ(shard({"count", "pairweave", "1", "0", "-o", counts + "1", "--bytes",
                   half + "-" + std::to_string(text.size() * 2), input})
                .status,
            0);
  expect_refusal({"plan", "--shards", "2", "-o", plan, counts + "0", counts + "1"}, counts + "1",
                 "changed between its counts");
}

TEST(ShardedRunRefusals, CountsPastTheBoundAreRefusedWithIt) {
  Workdir work;
  const std::string plan = (work.dir / "plan").string();
  for (const char* option : {"--shards", "--merges"}) {
    std::vector<std::string> args{"plan", "--shards", "2", "-o", plan, "counts"};
    // The large value goes in ahead of the valid options. For --shards a good value follows it,
    // and the large one must be refused all the same. The file "counts" is never made, so the 2
    // does not depend on reading it.
    args.insert(args.begin() + 1, {option, "2000000"});
    const ProgramRun run = shard(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string("itemshard: ") + option + " 2000000: at most 1048576\n");
  }
}

}  // namespace
