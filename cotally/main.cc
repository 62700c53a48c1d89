// cotally: co-occurrence counts and score sums of ordered item pairs.
#include <memory>

#include "cotally/cotally.h"
#include "cotally/driver.h"
#include "utils/guarded_main.h"

namespace {

CotallyEngine make_engine(float threshold1, float threshold2) {
  auto stats = std::make_shared<PairStats>(make_pair_stats(threshold1, threshold2));
  return {[=](const std::vector<ItemScore>& kept) { accumulate_pairs(kept, *stats); },
          [=](SimRowWriter& writer) { write_scored_lines(*stats, writer, worker_count()); }};
}

int run(int argc, char** argv) { return run_cotally(argc, argv, make_engine); }

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
