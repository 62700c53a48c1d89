#include "cotally/driver.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "cotally/batch_intake.h"
#include "cotally/cotally.h"
#include "utils/concurrency/workers.h"
#include "utils/io/io_error.h"
#include "utils/io/write_all.h"
#include "utils/output/sim_stats.h"
#include "utils/records/decoded_records.h"
#include "utils/run_log.h"

namespace {

// Deciding a fold stalls the intake; a few threads take most of that wait
// away, and more would keep their scratch in memory to no gain.
constexpr int kFoldThreads = 4;

// The writer's order: compare_pairs, which looks at scores alone, on the
// entries as (low 32 bits of the id, score). cotally's engine ranks its rows
// itself (write_scored_lines) and never sorts with it; the plain reference
// (tests/reference/), which runs through this driver, writes its lists with
// write_sim_row, which sorts them with it.
bool compare_entries(const SimEntry& a, const SimEntry& b) {
  return compare_pairs({static_cast<std::int32_t>(a.item), a.score},
                       {static_cast<std::int32_t>(b.item), b.score});
}

}  // namespace

CotallyEngine make_cotally_engine(float threshold1, float threshold2, int threads) {
  auto stats = std::make_shared<PairStats>(make_pair_stats(threshold1, threshold2));
  if (threads == 1) {
    return {[=](int fd) {
              // The thread that reads also drops the tokens that are not kept.
              for_each_decoded_record(
                  fd, 1,
                  [&](const std::vector<ItemScore>& kept) { accumulate_pairs(kept, *stats); },
                  [threshold1, threshold2](std::vector<ItemScore>& tokens) {
                    drop_unkept_items(tokens, threshold1, threshold2);
                  });
            },
            [=](SimRowWriter& writer) {
              release_intake_room(*stats);
              write_scored_lines(*stats, writer, threads);
            }};
  }
  stats->options.threads = std::min(threads, kFoldThreads);
  return {[=](int fd) { accumulate_decoded_records(fd, threads, *stats); },
          [=](SimRowWriter& writer) {
            release_intake_room(*stats);
            write_scored_lines(*stats, writer, threads);
          }};
}

int run_cotally(int argc, char** argv) { return run_cotally(argc, argv, make_cotally_engine); }

int run_cotally(int argc, char** argv, CotallyEngineFactory make_engine) {
  if (argc < 4) {
    std::string usage = "usage ";
    usage += argc > 0 && argv[0] ? argv[0] : "";
    usage += " threshold1 threshold2 show_progress(0/1)\n";
    try {
      write_all(1, usage);
    } catch (const IoError&) {
      // Nothing else may be written; the status already says it failed.
    }
    return 255;
  }
  float threshold1 = static_cast<float>(std::strtod(argv[1], nullptr));
  float threshold2 = static_cast<float>(std::strtod(argv[2], nullptr));

  log_line(" start... ");
  log_value(" threshold1 ", threshold1);
  log_value(" threshold2 ", threshold2);

  const int threads = worker_count();
  return_freed_memory_with_threads(threads);
  CotallyEngine engine = make_engine(threshold1, threshold2, threads);
  engine.read_records(0);
  // Rows are written as they are scored, so no full matrix is ever held.
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  SimRowWriter writer{histogram, compare_entries};
  engine.write_rows(writer);
  log_sim_rows_finished();
  print_sim_stats(histogram, " print staits info of sim matrix... ");
  return 0;
}
