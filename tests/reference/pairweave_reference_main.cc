// pairweave with the straightforward kernel, for benchmarks and
// differential tests.
#include "pairweave/driver.h"
#include "tests/reference/reference_pairweave.h"
#include "utils/guarded_main.h"

namespace {

int run(int argc, char** argv) { return run_pairweave(argc, argv, reference_compute_sim_matrix); }

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
