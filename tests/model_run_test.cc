// The run entries of both models: the same rows whatever the source of the
// records, the sink of the rows and the threads, and the report only when
// asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cotally/run.h"
#include "pairweave/run.h"
#include "tests/memory_file.h"
#include "utils/output/sim_stats.h"
#include "utils/records/record_line.h"

namespace {

struct Records {
  std::string text;                             // as record lines
  std::vector<std::vector<ItemScore>> decoded;  // the same, decoded
};

// Users of a few of `items` sparse ids each, some repeated, with scores
// that read back exactly; a few popular items so that pairs pile up.
Records random_records(std::uint64_t seed, int users, int items) {
  std::mt19937_64 random(seed);
  const float scores[] = {0.25f, 0.5f, 1.0f, 2.0f, 0.0f};
  Records records;
  std::vector<ItemScore> decoded;
  for (int u = 0; u < users; ++u) {
    std::string line = "{";
    const int length = 1 + static_cast<int>(random() % 8);
    for (int t = 0; t < length; ++t) {
      const ItemId item = random() % 3 == 0 ? random() % 5 : 1000 + 17 * (random() % items);
      if (t > 0) line += ',';
      line += '"' + std::to_string(item) + "\":" + std::to_string(scores[random() % 5]);
    }
    line += "}";
    records.text += line + "\n";
    decoded.clear();
    decode_record_line(line, decoded);
    records.decoded.push_back(decoded);
  }
  return records;
}

std::string read_back(int fd) {
  std::string text;
  char buffer[1 << 14];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The lines a run writes through a writer to a memory file.
template <typename Run>
std::string written_lines(const Run& run_to) {
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  const int out = memory_file("");
  SimRowWriter writer{histogram, compare_pairs2, out};
  run_to(RowSink{&writer, {}});
  std::string text = read_back(out);
  close(out);
  return text;
}

// The lines of the rows a run hands over one at a time, ids ascending.
template <typename Run>
std::string handed_lines(const Run& run_to) {
  std::string text;
  ItemId last = 0;
  bool first = true;
  run_to(RowSink{nullptr, [&](ItemId item, SimList& list) {
                   EXPECT_TRUE(first || item > last) << item << " after " << last;
                   EXPECT_FALSE(list.empty());
                   EXPECT_LE(list.size(), static_cast<std::size_t>(max_sim_list_len));
                   first = false;
                   last = item;
                   format_sim_line(text, item, list, static_cast<std::int32_t>(list.size()));
                 }});
  return text;
}

TEST(ModelRun, PairweaveRowsAreTheSameFromEverySourceToEverySink) {
  const Records records = random_records(3, 700, 300);
  PairweaveRun run;
  run.alpha = 1.0f;
  run.threshold = 0.3f;
  std::string expected;
  for (int threads : {1, 3}) {
    run.threads = threads;
    const int in = memory_file(records.text);
    const std::string from_fd = written_lines([&](const RowSink& sink) {
      EXPECT_EQ(run_pairweave_model(run, descriptor_source(in, threads), sink), 0);
    });
    close(in);
    const std::string from_vector = handed_lines([&](const RowSink& sink) {
      EXPECT_EQ(run_pairweave_model(run, vector_source(records.decoded), sink), 0);
    });
    if (expected.empty()) expected = from_fd;
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(from_fd, expected) << threads << " threads";
    EXPECT_EQ(from_vector, expected) << threads << " threads";
  }
}

TEST(ModelRun, PairweaveWithFewerThanTwoItemsEndsWith255AndNoRow) {
  const std::vector<std::vector<ItemScore>> records = {{{7, 1.0f}, {7, 1.0f}}, {{7, 0.5f}}};
  for (int threads : {1, 3}) {
    PairweaveRun run;
    run.threads = threads;
    int rows = 0;
    const RowSink sink{nullptr, [&rows](ItemId, SimList&) { ++rows; }};
    EXPECT_EQ(run_pairweave_model(run, vector_source(records), sink), 255);
    EXPECT_EQ(rows, 0);
  }
}

// The kept tokens of every record, numbered by their place among the
// records' ids, ascending (as a shard's routed records come).
std::vector<std::vector<HeldToken>> numbered_records(const Records& records, const CotallyRun& run,
                                                     std::vector<ItemId>& numbering) {
  numbering.clear();
  for (const auto& record : records.decoded) {
    for (const ItemScore& token : record) numbering.push_back(token.item);
  }
  std::sort(numbering.begin(), numbering.end());
  numbering.erase(std::unique(numbering.begin(), numbering.end()), numbering.end());
  std::vector<std::vector<HeldToken>> numbered;
  for (std::vector<ItemScore> kept : records.decoded) {
    drop_unkept_items(kept, run.threshold1, run.threshold2);
    auto& record = numbered.emplace_back();
    for (const ItemScore& token : kept) {
      const auto number = std::lower_bound(numbering.begin(), numbering.end(), token.item);
      record.push_back({static_cast<std::uint32_t>(number - numbering.begin()), token.score});
    }
  }
  return numbered;
}

TEST(ModelRun, CotallyRowsAreTheSameFromEverySourceToEverySink) {
  // Past the dense catalogue, with folds tried early and on every path of
  // the intake: the decoding threads, a thread of its own, the caller's.
  const Records records = random_records(5, 900, 400);
  for (std::size_t budget : {kDefaultTokenBudget, std::size_t{64}}) {
    CotallyRun run;
    run.threshold1 = 0.4f;
    run.threshold2 = 0.2f;
    run.token_budget = budget;
    std::vector<ItemId> numbering;
    const std::vector<std::vector<HeldToken>> numbered = numbered_records(records, run, numbering);
    const NumberedRecords routed = [&numbered](const auto& visit) {
      for (const auto& record : numbered) visit(record);
    };
    std::string expected;
    for (int threads : {1, 3}) {
      run.threads = threads;
      const std::string label =
          std::to_string(threads) + " threads, budget " + std::to_string(budget);
      const int in = memory_file(records.text);
      const std::string from_fd = written_lines([&](const RowSink& sink) {
        run_cotally_model(run, descriptor_source(in, threads), sink);
      });
      close(in);
      const std::string from_vector = handed_lines([&](const RowSink& sink) {
        run_cotally_model(run, vector_source(records.decoded), sink);
      });
      const std::string from_numbered = written_lines(
          [&](const RowSink& sink) { run_cotally_numbered(run, numbering, routed, sink); });
      if (expected.empty()) expected = from_fd;
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(from_fd, expected) << label;
      EXPECT_EQ(from_vector, expected) << label;
      EXPECT_EQ(from_numbered, expected) << label;
    }
  }
}

TEST(ModelRun, TheReportIsWrittenOnlyWhenAsked) {
  const Records records = random_records(9, 50, 20);
  for (bool report : {false, true}) {
    testing::internal::CaptureStderr();
    PairweaveRun pairweave;
    pairweave.report = report;
    written_lines([&](const RowSink& sink) {
      run_pairweave_model(pairweave, vector_source(records.decoded), sink);
    });
    CotallyRun cotally;
    cotally.report = report;
    written_lines([&](const RowSink& sink) {
      run_cotally_model(cotally, vector_source(records.decoded), sink);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    if (!report) {
      EXPECT_EQ(err, "");
      continue;
    }
    for (const char* line :
         {" alpha 0", " users num: ", " sort finished", " print stats info of sim matrix... ",
          " threshold1 0", " print staits info of sim matrix... "}) {
      EXPECT_NE(err.find(line), std::string::npos) << line;
    }
  }
}

// A row sink's rows are checked for an interrupt one by one: what the
// check throws ends the run there.
TEST(ModelRun, AnInterruptCheckStopsCotallyAmongItsRows) {
  const Records records = random_records(11, 300, 100);
  CotallyRun run;
  int rows = 0;
  run.interrupt_check = [&rows] {
    if (rows == 3) throw std::runtime_error("stop");
  };
  const RowSink sink{nullptr, [&rows](ItemId, SimList&) { ++rows; }};
  EXPECT_THROW(run_cotally_model(run, vector_source(records.decoded), sink), std::runtime_error);
  EXPECT_EQ(rows, 3);
}

}  // namespace
