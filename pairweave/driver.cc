/*
 * Reads the command line, builds the model from the decoded records, has the given kernel score
 * it, then writes the matrix and its statistics. One model passes through every phase, so the
 * order is fixed: records are added first, then the user lists are sorted and the items ordered,
 * and only then is the kernel called.
 */
#include "pairweave/driver.h"

#include <cstdlib>
#include <string>

#include "utils/concurrency/workers.h"
#include "utils/output/sim_stats.h"
#include "utils/output/threaded_writer.h"
#include "utils/records/decoded_records.h"
#include "utils/run_log.h"

int run_pairweave(int argc, char** argv, PairweaveKernel kernel) {
  if (argc < 4) {
    std::string usage = "usage ";
    // With argc 0 there is no program name, so it is left empty.
    usage += argc > 0 && argv[0] ? argv[0] : "";
    usage += " alpha threshold show_progress(0/1)\n";
    write_stderr(usage);
    return 255;
  }
  // Text that does not start with a number gives 0, and the run goes on.
  float alpha = static_cast<float>(std::strtod(argv[1], nullptr));
  float threshold = static_cast<float>(std::strtod(argv[2], nullptr));
  // Only the low 32 bits of what strtol gives count.
  auto show_progress = static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10));

  log_line(" start... ");
  log_value(" alpha ", alpha);
  log_value(" threshold ", threshold);

  const int threads = worker_count();
  return_freed_memory_with_threads(threads);
  PairweaveModel model;
  model.threshold = threshold;
  if (threads > 1) {
    // The threads that decode also keep and sort each record's items; one
    // thread alone sorts bare ids, which is quicker than whole tokens.
    for_each_decoded_record(
        0, threads,
        [&model](const std::vector<ItemScore>& retained) { add_retained_record(model, retained); },
        [threshold](std::vector<ItemScore>& tokens) { retain_items(tokens, threshold); });
  } else {
    for_each_decoded_record(0, threads, [&model](const std::vector<ItemScore>& decoded) {
      add_user_record(model, decoded);
    });
  }
  log_line(" items num: ", item_count(model));
  log_line(" users num: ", user_count(model));
  log_line(" sort..");
  sort_user_lists(model);
  log_line(" sort finished");
  // The pair-overlap kernel merges a user's repeats only where they are adjacent and searches
  // items by rank, so it needs this order.
  order_items(model);

  auto n = static_cast<std::int32_t>(item_count(model));
  // A pair needs two items: with n = 1 the run ends here, its progress logged but no matrix
  // written.
  if (n < 2) return 255;
  SimMatrix matrix = kernel(model, alpha, show_progress, n, threads);
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  write_sim_matrix_threaded(matrix, histogram, compare_pairs2, threads);
  print_sim_stats(histogram, " print stats info of sim matrix... ");
  return 0;
}
