// cotally: co-occurrence counts and score sums of ordered item pairs.
#include <algorithm>
#include <memory>

#include "cotally/cotally.h"
#include "cotally/driver.h"
#include "cotally/intake_pipe.h"
#include "utils/guarded_main.h"

namespace {

constexpr int kFoldThreads = 4;

CotallyEngine make_engine(float threshold1, float threshold2, int threads) {
  auto stats = std::make_shared<PairStats>(make_pair_stats(threshold1, threshold2));
  if (threads == 1) {
    return {[=](const std::vector<ItemScore>& kept) { accumulate_pairs(kept, *stats); },
            [=](SimRowWriter& writer) {
              release_intake_room(*stats);
              write_scored_lines(*stats, writer, threads);
            }};
  }
  // With threads to spare, records are accumulated while the next are read.
  // The pipe is declared last so that it ends its thread before the
  // tallies it fills are released.
  struct Piped {
    std::shared_ptr<PairStats> stats;
    IntakePipe pipe{*stats};
  };
  // Deciding a fold stalls the intake; a few threads take most of that
  // wait away, and more would keep their scratch in memory to no gain.
  stats->threads = std::min(threads, kFoldThreads);
  auto piped = std::make_shared<Piped>(stats);
  return {[=](const std::vector<ItemScore>& kept) { pipe_record(piped->pipe, kept); },
          [=](SimRowWriter& writer) {
            finish_intake(piped->pipe);
            release_intake_room(*piped->stats);
            write_scored_lines(*piped->stats, writer, threads);
          }};
}

int run(int argc, char** argv) { return run_cotally(argc, argv, make_engine); }

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
