// pairweave with the straightforward kernel, for benchmarks and
// differential tests.
#include "pairweave/driver.h"
#include "tests/reference/reference_pairweave.h"
#include "utils/guarded_main.h"

namespace {

// The straightforward kernel runs on one thread whatever it is given.
SimMatrix one_thread(const PairweaveModel& model, float alpha, std::int32_t show_progress,
                     std::int32_t n, int) {
  return reference_compute_sim_matrix(model, alpha, show_progress, n);
}

int run(int argc, char** argv) { return run_pairweave(argc, argv, one_thread); }

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
