// One pairweave run, whoever starts it: the records of a source retained
// and indexed, the items ordered, the pairs scored and the rows handed to a
// sink, with the program's report on standard error when asked for.
#ifndef PAIRWEAVE_RUN_H_
#define PAIRWEAVE_RUN_H_

#include <cstdint>
#include <functional>

#include "pairweave/pairweave.h"
#include "utils/output/row_sink.h"
#include "utils/records/record_source.h"

// Scores the ordered model's first n items on `threads` threads, as
// compute_sim_matrix does (a shard scores its share, the tests the plain
// kernel).
using PairweaveKernel =
    std::function<SimMatrix(const PairweaveModel& model, float alpha, std::int32_t show_progress,
                            std::int32_t n, int threads)>;

struct PairweaveRun {
  float alpha = 0;
  float threshold = 0;
  std::int32_t show_progress = 0;
  int threads = 1;
  bool report = false;     // the program's lines on standard error
  PairweaveKernel kernel;  // empty: compute_sim_matrix
  // When set, called between the phases and by the scoring threads; what
  // it throws abandons the run.
  std::function<void()> interrupt_check;
};

// The model of every record of `source`, retained by run.threshold, its
// user lists sorted and its items ordered (sort_user_lists, order_items),
// logging the sizes and the sort when run.report is set.
PairweaveModel build_pairweave_model(const PairweaveRun& run, const RecordSource& source);

// The whole run: returns 0, or 255 when fewer than two items are retained
// (no row reaches the sink then). Rows come ascending by id, best first by
// compare_pairs2; to a writer on run.threads threads. Throws what the
// source, the kernel and the sink throw.
int run_pairweave_model(const PairweaveRun& run, const RecordSource& source, const RowSink& sink);

// The report's lines, each where the run writes it: the start and the
// parameters; the items and users retained and " sort.."; " sort
// finished"; after the last line, the end of the writing and the length
// report of the lines.
void log_pairweave_start(float alpha, float threshold);
void log_pairweave_sizes(std::uint64_t items, std::uint64_t users);
void log_pairweave_sorted();
void log_pairweave_end(const SimListLenHistogram& histogram);

#endif  // PAIRWEAVE_RUN_H_
