/*
 * Reads the settings from the command line into one PairweaveRun, then hands it to the model with
 * descriptor 0 as input and a row writer as output.
 */
#include "pairweave/driver.h"

#include <cstdlib>
#include <string>

#include "utils/concurrency/workers.h"
#include "utils/output/sim_stats.h"
#include "utils/run_log.h"

int run_pairweave(int argc, char** argv, const PairweaveKernel& kernel) {
  if (argc < 4) {
    std::string usage = "usage ";
    // With argc 0 or a null argv[0], the name is left blank.
    usage += argc > 0 && argv[0] ? argv[0] : "";
    usage += " alpha threshold show_progress(0/1)\n";
    write_stderr(usage);
    return 255;
  }
  PairweaveRun run;
  // Text after the number is ignored: "0.5x" gives 0.5, and "x" gives 0.
  run.alpha = static_cast<float>(std::strtod(argv[1], nullptr));
  run.threshold = static_cast<float>(std::strtod(argv[2], nullptr));
  // Only the low 32 bits of what strtol gives count.
  run.show_progress = static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10));
  run.threads = worker_count();
  run.report = true;
  run.kernel = kernel;
  return_freed_memory_with_threads(run.threads);
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  SimRowWriter writer{histogram, compare_pairs2};
  // The sink holds the writer's address, so the writer must outlive this call.
  return run_pairweave_model(run, descriptor_source(0, run.threads), RowSink{&writer, {}});
}
