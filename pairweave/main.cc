// pairweave: item-to-item similarity through pairs of users who retained both.
#include "pairweave/driver.h"
#include "utils/guarded_main.h"

namespace {

int run(int argc, char** argv) { return run_pairweave(argc, argv, compute_sim_matrix); }

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
