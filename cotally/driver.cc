#include "cotally/driver.h"

#include <cstdlib>
#include <string>

#include "utils/concurrency/workers.h"
#include "utils/io/io_error.h"
#include "utils/io/write_all.h"
#include "utils/output/sim_stats.h"
#include "utils/records/decoded_records.h"
#include "utils/run_log.h"

namespace {

// The comparator the writer hands cotally's entries to.
bool compare_entries(const SimEntry& a, const SimEntry& b) {
  return compare_pairs({static_cast<std::int32_t>(a.item), a.score},
                       {static_cast<std::int32_t>(b.item), b.score});
}

}  // namespace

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
  // The threads that decode also drop the tokens that are not kept.
  for_each_decoded_record(
      0, threads, [&](const std::vector<ItemScore>& kept) { engine.add_record(kept); },
      [threshold1, threshold2](std::vector<ItemScore>& tokens) {
        drop_unkept_items(tokens, threshold1, threshold2);
      });
  // Rows are written as they are scored, so no full matrix is ever held.
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  SimRowWriter writer{histogram, compare_entries};
  engine.write_rows(writer);
  log_sim_rows_finished();
  print_sim_stats(histogram, " print staits info of sim matrix... ");
  return 0;
}
