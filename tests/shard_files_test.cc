// The sharded steps' own files: plans that give every piece of a split item
// a shard of its own, and readers of counts, plans, length counters and
// partial lists that refuse whatever a step did not write, naming the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shard/cotally_steps.h"
#include "shard/frame.h"
#include "shard/pairweave_plan.h"
#include "shard/pairweave_steps.h"
#include "shard/plan_formats.h"
#include "shard/step_frames.h"
#include "shard/steps.h"
#include "utils/output/sim_stats.h"

namespace {

namespace fs = std::filesystem;

struct Workdir {
  fs::path dir;
  Workdir() {
    std::string pattern = (fs::temp_directory_path() / "shard_files_test.XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~Workdir() { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) const {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
};

// Every owned item's pieces are on distinct shards; true when one was split.
bool expect_distinct_shards(const Plan& plan) {
  bool split = false;
  for (std::size_t k = 0; k < plan.owned.size(); ++k) {
    std::set<std::uint32_t> shards;
    for (std::uint32_t p = plan.piece_begin[k]; p < plan.piece_begin[k + 1]; ++p) {
      EXPECT_TRUE(shards.insert(plan.pieces[p].shard).second)
          << "item " << plan.owned[k] << " has two pieces on shard " << plan.pieces[p].shard;
    }
    split |= shards.size() > 1;
  }
  return split;
}

Counts pairweave_counts(const std::vector<ItemCount>& items) {
  Counts counts;
  counts.parameters.program = Program::kPairweave;
  counts.items = items;
  return counts;
}

TEST(MakePlan, PutsEveryPieceOfASplitItemOnAShardOfItsOwn) {
  // Two heavy items after a light one: on 4 shards the second heavy item's
  // two pieces once both went to the shard left least loaded, which then
  // scored only the second range and no shard the first.
  std::vector<ItemCount> items = {{1320, 19, 0, 0, 0},
                                  {1351, 17, 17, 68, 0},
                                  {1384, 18, 18, 71, 0},
                                  {1400, 2, 2, 5, 0},
                                  {1778, 17, 17, 68, 0}};
  for (ItemId id :
       {100001, 100003, 100004, 100005, 100007, 100009, 100011, 100012, 100013, 100015}) {
    items.push_back({static_cast<ItemId>(id), 1, 1, 6, 0});
  }
  EXPECT_TRUE(expect_distinct_shards(make_plan(pairweave_counts(items), 4, 1)));

  // Random costs over 2 to 8 shards.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<ItemCount> random;
    for (ItemId id = 1; id < 2 + rng() % 40; ++id) {
      const std::uint64_t active = rng() % 3 == 0 ? 0 : 1 + rng() % (rng() % 4 == 0 ? 500 : 9);
      random.push_back({id * 7, active + 1 + rng() % 20, active, active * (1 + rng() % 30), 0});
    }
    const auto shards = static_cast<std::uint32_t>(2 + rng() % 7);
    SCOPED_TRACE("round " + std::to_string(round));
    expect_distinct_shards(make_plan(pairweave_counts(random), shards, 2));
  }
}

// An item of `active` users, each holding `held` distinct items of which
// `earlier` come before it.
ItemCount uniform_item(std::uint64_t active, std::uint64_t held, std::uint64_t earlier) {
  ItemCount c{1000, active, active, active * held, 0};
  c.bucket_held[earlier_bucket(earlier)] = active * held;
  c.bucket_earlier[earlier_bucket(earlier)] = active * held * earlier;
  return c;
}

TEST(OuterItemCost, ChargesAPieceByTheUsersItKeeps) {
  // With one earlier item each, half of the earlier entries keep half of
  // the users, and a quarter of their pairs: the piece costs well under
  // half. With sixteen each, nearly every user holds one of either half,
  // so a half costs nearly the whole item (only the rows divide).
  const ItemCount few = uniform_item(10000, 2, 1);
  EXPECT_LT(outer_item_cost(few, 0.5, 0.5), 0.4 * outer_item_cost(few, 0.5));
  const ItemCount many = uniform_item(10000, 64, 16);
  EXPECT_GT(outer_item_cost(many, 0.1, 0.5), 0.9 * outer_item_cost(many, 0.1));
  EXPECT_LT(outer_item_cost(many, 0.1, 0.5), outer_item_cost(many, 0.1));
  // Counts without buckets divide as the range does.
  const ItemCount bare{1000, 100, 100, 2000, 0};
  EXPECT_LT(outer_item_cost(bare, 0.5, 0.5), 0.5 * outer_item_cost(bare, 0.5));
}

TEST(MakePlan, OwnsNothingWithoutPairweaveItems) {
  // No item at all: the search for a share has no costliest item to start from.
  for (std::uint32_t shards : {1u, 3u}) {
    const Plan plan = make_plan(pairweave_counts({}), shards, 1);
    EXPECT_TRUE(plan.owned.empty());
    EXPECT_EQ(plan.piece_begin.size(), 1u);
  }
}

TEST(MakePlan, SplitsAnItemWhosePiecesKeepNearlyAllUsersIntoMorePieces) {
  // Two items of equal cost among light ones on 8 shards: the one whose
  // halves keep nearly every user needs more pieces to fit a share, and
  // the plan's costliest shard stays near the mean either way.
  Counts counts = pairweave_counts({});
  for (ItemId id = 10; id < 410; ++id) {
    counts.items.push_back(uniform_item(40, 8, 4));
    counts.items.back().item = id;
  }
  ItemCount few = uniform_item(3000, 4, 1);
  ItemCount many = uniform_item(3000, 4, 3);
  few.item = 1000;
  many.item = 1001;
  counts.items.push_back(few);
  counts.items.push_back(many);
  const Plan plan = make_plan(counts, 8, 1);
  EXPECT_TRUE(expect_distinct_shards(plan));
  const auto parts = [&plan](ItemId item) {
    auto [first, last] = pieces_of(plan, item);
    return last - first;
  };
  EXPECT_GT(parts(1001), parts(1000));
  const std::vector<double> costs = shard_costs(counts.items, plan);
  double total = 0;
  for (double c : costs) total += c;
  EXPECT_LT(*std::max_element(costs.begin(), costs.end()), 1.2 * total / 8);
}

// A whole file of the steps: `body` between its header and trailer.
std::string framed(const char* kind, std::uint64_t version, const std::string& body) {
  return framed_text({kind, version, frame_checksum(body), {}}, body);
}

const char* const kPlanBody =
    "program pairweave\nparameters 3f800000 00000000\nshards 3\nitems 4\n"
    "users 3\nmerges 2 0 3\nowned 2\n2 1 2 0\n4 3 0 0 1 2 2 3\ninputs 1\n/data/in\n"
    "identity 9 1700000000000000001 77 0 9 00000000deadbeef\nnumbered 3\n1\n4\n9\nend\n";
const char* const kCountsBody =
    "program cotally\nparameters 3f800000 00000000\nusers 0\n"
    "files 1\n/data/in 1\nidentity 9 1700000000000000001 77 0 9 00000000deadbeef\n"
    "items 3\n1 0 0 0 0\n2 1 0 0 2 0 4 4 3 9 90\n5 1 0 0 0\n";
const std::string kPlan = framed("plan", 4, kPlanBody);
const std::string kCounts = framed("counts", 4, kCountsBody);

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

template <typename Parse>
void expect_refused(const std::string& text, Parse parse) {
  try {
    parse(text, "the-file");
    ADD_FAILURE() << "accepted:\n" << text;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("the-file: bad ", 0), 0u) << error.what();
  }
}

TEST(ParsePlan, ReadsWhatFormatPlanWroteAndRefusesAnythingElse) {
  EXPECT_EQ(format_plan(parse_plan(kPlan, "p")), kPlan);
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"shards 3", "shards 4294967299"},                   // no count cut to 32 bits
      {"2 1 2 0", "2 1 4294967298 0"},                     // nor a piece's shard
      {"3f800000 00000000", "13f800000 00000000"},         // a parameter is 32 bits
      {"end\n", "dense_end 0 0\nseen 0\nend\n"},           // the lines of a plan of before
      {"1\n4\n9\n", "1\n9\n4\n"},                          // numbered items ascend
      {"1\n4\n9\n", "1\n4\n4\n"},                          // once each
      {"numbered 3\n1\n4\n9\n", "numbered 4\n1\n4\n9\n"},  // as many as it says
      {"4 3 0 0 1 2 2 3", "4 3 0 1 1 2 2 3"},              // the first range from the lowest item
      {"4 3 0 0 1 2 2 3", "4 3 0 0 1 3 2 2"},              // ranges ascend
      {"4 3 0 0 1 2 2 3", "4 3 0 0 1 2 0 3"},              // one range of an item per shard
      {"end\n", "end\nshards 9\n"},                        // nothing after the end
      {"0 9 00000000deadbeef", "9 0 00000000deadbeef"},    // a range ends after it starts
      {"identity 9 1700000000000000001 77 0 9 00000000deadbeef\n", ""},  // each input's identity
  };
  for (const auto& [from, to] : edits) {
    expect_refused(framed("plan", 4, replaced(kPlanBody, from, to)), parse_plan);
  }
}

TEST(ParseCounts, ReadsWhatFormatCountsWroteAndRefusesAnythingElse) {
  EXPECT_EQ(format_counts(parse_counts(kCounts, "c")), kCounts);
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"3f800000 00000000", "3f800000 100000000"},
      {"users 0\n", "users 0\nmet 3\n"},  // the lines of counts of before
      {"5 1 0 0 0\n", "5 1 0 0 0\n6 1 0 0 0 7\n"},
      {"2 0 4 4 3 9 90", "2 3 9 90 0 4 4"},   // buckets ascend
      {"2 0 4 4 3 9 90", "2 0 4 4 12 9 90"},  // and stay below kEarlierBuckets
      {"1 0 0 0 0\n", "1 0 0 0 13 0 1 1\n"},
      {"1 0 0 0 0\n", "1 0 0 0 1 0 0 0\n"},  // an empty bucket is never written
  };
  for (const auto& [from, to] : edits) {
    expect_refused(framed("counts", 4, replaced(kCountsBody, from, to)), parse_counts);
  }
}

// The lines for_each_file_line gives of `path` in [begin, end), or the
// error's message.
std::vector<std::string> lines_in(const std::string& path, std::uint64_t begin, std::uint64_t end) {
  std::vector<std::string> lines;
  try {
    for_each_file_line(
        path, [&lines](std::string_view line) { lines.emplace_back(line); }, ByteRange{begin, end});
  } catch (const std::runtime_error& error) {
    lines = {error.what()};
  }
  return lines;
}

TEST(FileRanges, TakeTheLinesThatStartInThemEachOnce) {
  Workdir work;
  // Lines start at bytes 0, 3, 7, 8 and 22; "\r" stays in its line.
  const std::string text = "ab\ncd\r\n\n{\"5\":1,\"6\":1}\nlast";
  const std::string path = work.file("input", text);
  using Lines = std::vector<std::string>;
  struct Case {
    std::uint64_t begin, end;
    Lines lines;
  };
  const Case cases[] = {
      {0, 1, {"ab"}},                 // a line from its first byte on
      {1, 3, {}},                     // no line starts here
      {2, 4, {"cd\r"}},               // a cut on a newline
      {3, 8, {"cd\r", ""}},           // a cut just past one
      {8, 9, {"{\"5\":1,\"6\":1}"}},  // a line straddling the end
      {9, 22, {}},                    // inside one line
      {22, 23, {"last"}},             // the last line, no newline
      {23, 1000, {}},                 // past every line start
      {0, UINT64_MAX, {"ab", "cd\r", "", "{\"5\":1,\"6\":1}", "last"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_in(path, c.begin, c.end), c.lines) << c.begin << "-" << c.end;
  }
  // Any cuts: ranges end to end take every line once, in order.
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint64_t> cuts = {0, text.size() + rng() % 3};
    for (auto k = rng() % 5; k > 0; --k) cuts.push_back(rng() % (text.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    Lines joined;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      for (const std::string& line : lines_in(path, cuts[k], cuts[k + 1])) joined.push_back(line);
    }
    EXPECT_EQ(joined, cases[8].lines);
  }
  const std::string gzip = work.file("input.gz", std::string("\x1f\x8b", 2) + "rest");
  EXPECT_EQ(lines_in(gzip, 0, 5), Lines{gzip + ": a byte range of a gzip file"});
}

std::string hist_text(std::uint64_t job, int counters, const std::string& after) {
  std::string text;
  for (int k = 0; k < counters; ++k) text += k == 0 ? "0" : k == 1 ? " 7" : " 0";
  return framed_text({"hist", 2, job, {{"range", 0}}}, text + after);
}

TEST(ReportStep, TakesLengthCountersOnlyAsTheMergeWroteThem) {
  Workdir work;
  Counts counts;
  counts.parameters.program = Program::kCotally;
  const std::string plan_text = format_plan(make_plan(counts, 1, 1));
  const std::string plan = work.file("plan", plan_text);
  const std::uint64_t job = parse_plan(plan_text, plan).job;
  const int stderr_copy = dup(2);
  const std::string sink = (work.dir / "stderr").string();
  const int sink_fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(sink_fd, 2);
  auto report = [&](const std::string& text) {
    const std::string hist = work.file("hist", text);
    try {
      report_step(plan, {hist});
      return std::string("accepted");
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
  };
  const std::string good = report(hist_text(job, max_sim_list_len + 1, "\n"));
  const std::string bad = (work.dir / "hist").string() + ": bad hist file";
  const std::vector<std::string> refused = {
      hist_text(job, max_sim_list_len + 2, "\n"),                           // a counter too many
      hist_text(job, max_sim_list_len, "\n"),                               // one too few
      hist_text(job, max_sim_list_len + 1, " x\n"),                         // text after the last
      replaced(hist_text(job, max_sim_list_len + 1, "\n"), " 7", ",7"),     // no blank before one
      hist_text(job + 1, max_sim_list_len + 1, "\n").replace(15, 3, "2 "),  // no job
  };
  std::vector<std::string> got;
  for (const std::string& text : refused) got.push_back(report(text));
  dup2(stderr_copy, 2);
  close(stderr_copy);
  close(sink_fd);
  EXPECT_EQ(good, "accepted");
  for (const std::string& message : got) EXPECT_EQ(message.rfind(bad, 0), 0u) << message;
}

// Merges `parts` with `merge`; the lines, or the error's message.
template <typename Merge>
std::string merged(const Workdir& work, const std::vector<std::string>& parts, Merge merge) {
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    paths.push_back(work.file("part-" + std::to_string(k),
                              framed_text({"part", 1, 0, {{"shard", k}, {"range", 0}}}, parts[k])));
  }
  const std::string out = (work.dir / "out").string();
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  std::string result;
  try {
    merge(paths, part_frame(), fd, histogram);
    close(fd);
    std::ifstream file(out, std::ios::binary);
    result.assign(std::istreambuf_iterator<char>(file), {});
  } catch (const std::runtime_error& error) {
    close(fd);
    result = error.what();
  }
  return result;
}

TEST(MergeParts, RefusesPartLinesNoComputeWrote) {
  Workdir work;
  const std::string part0 = (work.dir / "part-0").string();
  const std::string part1 = (work.dir / "part-1").string();
  // pairweave: id, tab, neighbour:float bits, one entry at least.
  EXPECT_EQ(merged(work, {"5\t7:3f800000\n", "5\t6:3f800000\n"}, pairweave_merge), "5\t6:1,7:1\n");
  for (const std::string& bad : {std::string("5\t\n"), std::string("5\t7:3f800000,\n"),
                                 std::string("5\t7:3f800000,,6:0\n")}) {
    EXPECT_EQ(merged(work, {"", bad}, pairweave_merge), part1 + ": bad part file") << bad;
  }
  // cotally: final lines, each source once.
  EXPECT_EQ(merged(work, {"9\t2:1.5,3:nan\n", "4\t9:-inf\n"}, cotally_merge),
            "4\t9:-inf\n9\t2:1.5,3:nan\n");
  std::string long_line = "4\t";
  for (int k = 0; k <= max_sim_list_len; ++k) {
    if (k > 0) long_line += ',';
    long_line += std::to_string(k) + ":1";
  }
  for (const std::string& bad :
       {std::string("\n"), std::string("garbage\n"), std::string("4\t\n"), std::string("4\t5:1,\n"),
        std::string("4\t5:1\r\n"), std::string("4 5:1\n"), long_line + "\n"}) {
    EXPECT_EQ(merged(work, {"", bad}, cotally_merge), part1 + ": bad part file") << bad;
  }
  EXPECT_EQ(merged(work, {"4\t5:1\n", "4\t6:1\n"}, cotally_merge),
            part1 + ": bad part file: item 4 twice");
  EXPECT_NE(part0, part1);
}

TEST(Frame, TakesHeadersAndTrailersOnlyAsTheStepsWriteThem) {
  const FrameHeader header{"part", 1, 0x5f0c2a9e41d7b360u, {{"shard", 3}, {"range", 0}}};
  const std::string line = format_frame_header(header);
  EXPECT_EQ(line, "itemshard-part 1 job 5f0c2a9e41d7b360 shard 3 range 0\n");
  const FrameHeader read =
      parse_frame_header(line.substr(0, line.size() - 1), "part", 1, {"shard", "range"}, "f");
  EXPECT_EQ(read.job, header.job);
  EXPECT_EQ(read.place, header.place);
  const std::vector<std::string> refused = {
      "itemshard-routed 1 job 5f0c2a9e41d7b360 shard 3 range 0",  // another format
      "itemshard-part 2 job 5f0c2a9e41d7b360 shard 3 range 0",    // another version
      "itemshard-part 1 job 5F0C2A9E41D7B360 shard 3 range 0",    // hex as written
      "itemshard-part 1 job 5f0c2a9e41d7b36 shard 3 range 0",     // sixteen digits
      "itemshard-part 1 job 5f0c2a9e41d7b360 shard 03 range 0",   // no leading zero
      "itemshard-part 1 job 5f0c2a9e41d7b360 range 0 shard 3",    // keys in order
      "itemshard-part 1 job 5f0c2a9e41d7b360 shard 3",            // every key
      "itemshard-part 1 job 5f0c2a9e41d7b360 shard 3 range 0 x 1",
      "itemshard-part 1 job 5f0c2a9e41d7b360 shard 3 range 0 ",
      "itemshard-part 1 job 5f0c2a9e41d7b360 shard  3 range 0",
  };
  for (const std::string& bad : refused) {
    EXPECT_THROW(parse_frame_header(bad, "part", 1, {"shard", "range"}, "f"), std::runtime_error)
        << bad;
  }
  // The trailer counts the lines between and checksums all before it.
  const std::string text = framed_text({"hist", 2, 7, {}}, "a\nb\n");
  FrameHeader got;
  EXPECT_EQ(framed_body(text, "hist", 2, {}, "f", got), "a\nb\n");
  const std::string head = "itemshard-hist 2 job 0000000000000007\na\nb\n";
  EXPECT_EQ(text, head + format_trailer(2, frame_checksum(head)));
  for (const std::string& bad :
       {head + format_trailer(1, frame_checksum(head)),         // another count
        head + format_trailer(2, frame_checksum(head) ^ 1),     // another checksum
        head + format_trailer(2, frame_checksum(head)) + "\n",  // anything after it
        head}) {
    EXPECT_THROW(framed_body(bad, "hist", 2, {}, "f", got), std::runtime_error) << bad;
  }
}

}  // namespace
