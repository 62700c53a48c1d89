// cotally with the straightforward accumulation, for benchmarks and
// differential tests.
#include <memory>

#include "cotally/driver.h"
#include "tests/reference/reference_cotally.h"
#include "utils/guarded_main.h"

namespace {

// Returns two closures that share one ReferencePairStats: the first fills it record by record, the
// second reads it, so the first has to finish before the second runs. Each holds its own
// shared_ptr, which keeps the stats alive after this function returns.
CotallyEngine make_engine(const CotallyRun& run) {
  auto stats = std::make_shared<ReferencePairStats>();
  // Copied out so that the closures capture two floats and not a whole CotallyRun.
  const float threshold1 = run.threshold1;
  const float threshold2 = run.threshold2;
  return {[=](const RecordSource& source) {
            source.for_each(
                [&](const std::vector<ItemScore>& kept) {
                  reference_accumulate_pairs(kept, threshold1, threshold2, *stats);
                },
                [=](std::vector<ItemScore>& tokens) {
                  drop_unkept_items(tokens, threshold1, threshold2);
                });
          },
          [=](const RowSink& sink) {
            // Rows in the reference's own order, equal scores by id.
            SimRowWriter& writer = *sink.writer;
            // Set before the first row is written, to the comparison that reference_score_pairs
            // sorts each list by.
            writer.order = reference_goes_first;
            SimMatrix matrix = reference_score_pairs(*stats);
            for (auto& [item, list] : matrix) write_sim_row(writer, item, list);
          }};
}

int run(int argc, char** argv) { return run_cotally(argc, argv, make_engine); }

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
