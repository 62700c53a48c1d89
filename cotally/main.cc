// cotally: co-occurrence counts and score sums of ordered item pairs.
#include <memory>

#include "cotally/cotally.h"
#include "cotally/driver.h"
#include "utils/guarded_main.h"

namespace {

CotallyEngine make_engine(float threshold1, float threshold2) {
  auto stats = std::make_shared<PairStats>();
  return {[=](const std::vector<ItemScore>& kept) {
            accumulate_pairs(kept, threshold1, threshold2, *stats);
          },
          [=] { return score_pairs(*stats); }};
}

int run(int argc, char** argv) { return run_cotally(argc, argv, make_engine); }

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
