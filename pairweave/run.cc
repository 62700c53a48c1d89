/*
 * Carries a run from records to rows: the source's records fill a model, its items are put in id
 * order, a kernel scores the pairs, and the matrix goes to a threaded writer or row by row to a
 * callback. Each phase needs the one before it finished, and report lines are logged between them
 * only when asked for.
 */
#include "pairweave/run.h"

#include "utils/output/sim_stats.h"
#include "utils/output/threaded_writer.h"
#include "utils/run_log.h"

void log_pairweave_start(float alpha, float threshold) {
  log_line(" start... ");
  log_value(" alpha ", alpha);
  log_value(" threshold ", threshold);
}

void log_pairweave_sizes(std::uint64_t items, std::uint64_t users) {
  log_line(" items num: ", items);
  log_line(" users num: ", users);
  log_line(" sort..");
}

void log_pairweave_sorted() { log_line(" sort finished"); }

void log_pairweave_end(const SimListLenHistogram& histogram) {
  log_sim_rows_finished();
  print_sim_stats(histogram, " print stats info of sim matrix... ");
}

namespace {

void check_interrupt(const PairweaveRun& run) {
  if (run.interrupt_check) run.interrupt_check();
}

}  // namespace

PairweaveModel build_pairweave_model(const PairweaveRun& run, const RecordSource& source) {
  PairweaveModel model;
  model.threshold = run.threshold;
  model.interrupt_check = run.interrupt_check;
  // Prepared records must already be cut by the threshold and sorted by item, since
  // add_retained_record checks neither.
  if (source.prepared) {
    source.for_each(
        [&model](const std::vector<ItemScore>& retained) { add_retained_record(model, retained); },
        {});
  } else if (source.threads > 1) {
    // The threads that decode also keep and sort each record's items; one
    // thread alone sorts bare ids, which is quicker than whole tokens.
    const float threshold = run.threshold;
    // Users are numbered in the order add_retained_record is called, and it changes the model
    // without a lock, so these calls must come one at a time.
    source.for_each(
        [&model](const std::vector<ItemScore>& retained) { add_retained_record(model, retained); },
        [threshold](std::vector<ItemScore>& tokens) { retain_items(tokens, threshold); });
  } else {
    source.for_each(
        [&model](const std::vector<ItemScore>& decoded) { add_user_record(model, decoded); }, {});
  }
  if (run.report) log_pairweave_sizes(item_count(model), user_count(model));
  // Must come before order_items, which sorts the item_sequence filled here and takes its item
  // count from it.
  sort_user_lists(model);
  if (run.report) log_pairweave_sorted();
  check_interrupt(run);
  order_items(model, run.threads);
  check_interrupt(run);
  return model;
}

int run_pairweave_model(const PairweaveRun& run, const RecordSource& source, const RowSink& sink) {
  if (run.report) log_pairweave_start(run.alpha, run.threshold);
  const PairweaveModel model = build_pairweave_model(run, source);
  const auto n = static_cast<std::int32_t>(item_count(model));
  // A single item has no pair to score; the start, size and sort lines are already logged by then.
  if (n < 2) return 255;
  SimMatrix matrix = run.kernel
                         ? run.kernel(model, run.alpha, run.show_progress, n, run.threads)
                         : compute_sim_matrix(model, run.alpha, run.show_progress, n, run.threads);
  if (sink.writer != nullptr) {
    write_sim_rows_threaded(matrix, sink.writer->histogram, compare_pairs2, run.threads,
                            sink.writer->fd);
    if (run.report) log_pairweave_end(sink.writer->histogram);
    return 0;
  }
  for (auto& [item, list] : matrix) {
    if (list.empty()) continue;
    sink.row(item, list);
    // Frees each row once delivered, so the matrix shrinks as the sink proceeds.
    SimList().swap(list);
  }
  return 0;
}
