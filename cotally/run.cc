#include "cotally/run.h"

#include <algorithm>
#include <memory>

#include "cotally/batch_intake.h"
#include "cotally/intake_pipe.h"
#include "utils/output/sim_stats.h"
#include "utils/run_log.h"

namespace {

// Deciding a fold stalls the intake; a few threads take most of that wait
// away, and more would keep their scratch in memory to no gain.
constexpr int kFoldThreads = 4;

void check_interrupt(const CotallyRun& run) {
  if (run.interrupt_check) run.interrupt_check();
}

PairStats make_run_stats(const CotallyRun& run) {
  PairOptions options;
  options.threshold1 = run.threshold1;
  options.threshold2 = run.threshold2;
  options.token_budget = run.token_budget;
  options.threads = cotally_fold_threads(run.threads);
  PairStats stats = make_pair_stats(options);
  stats.sources.keeps = run.keeps_source;
  // Records that never stand twice while their vector grows.
  if (run.held_room > 0) stats.held.tokens.reserve(run.held_room);
  return stats;
}

void read_into(const CotallyRun& run, const RecordSource& source, PairStats& stats) {
  if (source.fd >= 0 && run.threads > 1) {
    accumulate_decoded_records(source.fd, run.threads, stats);
    return;
  }
  const float threshold1 = run.threshold1;
  const float threshold2 = run.threshold2;
  const DecodedRecordPrep drop = [threshold1, threshold2](std::vector<ItemScore>& tokens) {
    drop_unkept_items(tokens, threshold1, threshold2);
  };
  if (run.threads == 1 || source.threads > 1) {
    // The thread that reads also drops the tokens that are not kept.
    source.for_each([&stats](const std::vector<ItemScore>& kept) { accumulate_pairs(kept, stats); },
                    drop);
    return;
  }
  // With threads to spare the records are accumulated on a thread of their
  // own while this one forms the next. The pipe ends its thread before the
  // tallies go.
  IntakePipe pipe(stats);
  source.for_each([&pipe](const std::vector<ItemScore>& kept) { pipe_record(pipe, kept); }, drop);
  finish_intake(pipe);
}

void write_into(const CotallyRun& run, PairStats& stats, const RowSink& sink) {
  check_interrupt(run);
  release_intake_room(stats);
  check_interrupt(run);
  if (sink.writer != nullptr) {
    write_scored_lines(stats, *sink.writer, run.threads);
    return;
  }
  // Checked row by row, scoring stops within a chunk of rows.
  score_pairs(
      stats, static_cast<std::size_t>(max_sim_list_len),
      [&run, &sink](ItemId item, SimList& list) {
        check_interrupt(run);
        sink.row(item, list);
      },
      run.threads);
}

void log_end(const CotallyRun& run, const RowSink& sink) {
  if (run.report && sink.writer != nullptr) log_cotally_end(sink.writer->histogram);
}

}  // namespace

int cotally_fold_threads(int threads) { return std::clamp(threads, 1, kFoldThreads); }

void log_cotally_start(float threshold1, float threshold2) {
  log_line(" start... ");
  log_value(" threshold1 ", threshold1);
  log_value(" threshold2 ", threshold2);
}

void log_cotally_end(const SimListLenHistogram& histogram) {
  log_sim_rows_finished();
  print_sim_stats(histogram, " print staits info of sim matrix... ");
}

CotallyEngine make_cotally_engine(const CotallyRun& run) {
  auto stats = std::make_shared<PairStats>(make_run_stats(run));
  return {[run, stats](const RecordSource& source) { read_into(run, source, *stats); },
          [run, stats](const RowSink& sink) { write_into(run, *stats, sink); }};
}

int run_cotally_model(const CotallyRun& run, const RecordSource& source, const RowSink& sink,
                      const CotallyEngine& engine) {
  if (run.report) log_cotally_start(run.threshold1, run.threshold2);
  const CotallyEngine own = engine.read_records ? CotallyEngine{} : make_cotally_engine(run);
  const CotallyEngine& used = engine.read_records ? engine : own;
  used.read_records(source);
  // Rows are written as they are scored, so no full matrix is ever held.
  used.write_rows(sink);
  log_end(run, sink);
  return 0;
}

int run_cotally_numbered(const CotallyRun& run, const std::vector<ItemId>& numbering,
                         const NumberedRecords& records, const RowSink& sink) {
  if (run.report) log_cotally_start(run.threshold1, run.threshold2);
  PairStats stats = make_run_stats(run);
  // Equal scores go by id, so any numbering serves; the records' own needs
  // no lookups.
  stats.items.ids = numbering;
  records([&stats](std::span<const HeldToken> record) {
    if (record.size() < 2) return;  // pairs nothing, as accumulate_pairs says
    stats.intake.record.assign(record.begin(), record.end());
    add_numbered_record(stats, record.size(), nullptr);
  });
  write_into(run, stats, sink);
  log_end(run, sink);
  return 0;
}
