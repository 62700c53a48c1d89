#include "cotally/driver.h"

#include <cstdlib>
#include <string>

#include "utils/concurrency/workers.h"
#include "utils/io/io_error.h"
#include "utils/io/write_all.h"
#include "utils/output/sim_stats.h"
#include "utils/run_log.h"

namespace {

// The writer's order: compare_pairs, which looks at scores alone, on the
// entries as (low 32 bits of the id, score). cotally's engine ranks its rows
// itself (write_scored_lines) and never sorts with it; the plain reference
// (tests/reference/) sets an order of its own.
bool compare_entries(const SimEntry& a, const SimEntry& b) {
  return compare_pairs({static_cast<std::int32_t>(a.item), a.score},
                       {static_cast<std::int32_t>(b.item), b.score});
}

}  // namespace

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
  CotallyRun run;
  run.threshold1 = static_cast<float>(std::strtod(argv[1], nullptr));
  run.threshold2 = static_cast<float>(std::strtod(argv[2], nullptr));
  run.threads = worker_count();
  run.report = true;
  return_freed_memory_with_threads(run.threads);
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  SimRowWriter writer{histogram, compare_entries};
  return run_cotally_model(run, descriptor_source(0, run.threads), RowSink{&writer, {}},
                           make_engine(run));
}
