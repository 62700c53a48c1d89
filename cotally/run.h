// One cotally run, whoever starts it: the records of a source accumulated
// on the run's threads, the pairs scored and the rows handed to a sink,
// with the program's report on standard error when asked for.
#ifndef COTALLY_RUN_H_
#define COTALLY_RUN_H_

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "cotally/cotally.h"
#include "utils/output/row_sink.h"
#include "utils/records/record_source.h"

struct CotallyRun {
  float threshold1 = 0;
  float threshold2 = 0;
  int threads = 1;
  bool report = false;  // the program's lines on standard error
  std::size_t token_budget = kDefaultTokenBudget;
  std::size_t held_room = 0;  // tokens of held records to make room for at once
  // When set, only the sources it keeps are tallied and scored (a shard's).
  std::function<bool(ItemId)> keeps_source;
  // When set, called between the phases and before each row reaches a
  // sink's `row`; what it throws abandons the run.
  std::function<void()> interrupt_check;
};

// The threads that deciding a fold uses in a run on `threads` threads.
int cotally_fold_threads(int threads);

// What a run feeds its records into and takes its rows from: the model
// (make_cotally_engine) or, in the tests, a plain one. `read_records`
// takes every record of the source; `write_rows`, called once after it,
// hands every row to the sink.
struct CotallyEngine {
  std::function<void(const RecordSource& source)> read_records;
  std::function<void(const RowSink& sink)> write_rows;
};

// The model's engine for `run`: with threads to spare, a descriptor's
// records are accumulated on its decoding threads (batch_intake), other
// sources' on a thread of their own (intake_pipe); rows to a writer are
// laid out on the run's threads (write_scored_lines).
CotallyEngine make_cotally_engine(const CotallyRun& run);

// The whole run with `engine` (the model's when empty): returns 0. Rows
// come ascending by id, each best first, equal scores by ascending id.
// Throws what the source, the model and the sink throw.
int run_cotally_model(const CotallyRun& run, const RecordSource& source, const RowSink& sink,
                      const CotallyEngine& engine = {});

// Records whose tokens are numbered already, each call of `visit` one
// record (a shard's routed records).
using NumberedRecords =
    std::function<void(const std::function<void(std::span<const HeldToken>)>& visit)>;

// The run over `records`, numbered as `numbering` (every item they hold,
// ascending) numbers the items, so that no id is looked up; records of
// fewer than two tokens add nothing. Rows as run_cotally_model.
int run_cotally_numbered(const CotallyRun& run, const std::vector<ItemId>& numbering,
                         const NumberedRecords& records, const RowSink& sink);

// The report's lines: the start and the thresholds; after the last line,
// the end of the writing and the length report of the lines.
void log_cotally_start(float threshold1, float threshold2);
void log_cotally_end(const SimListLenHistogram& histogram);

#endif  // COTALLY_RUN_H_
