// cotally: co-occurrence counts and score sums of ordered item pairs.
#include "cotally/driver.h"
#include "utils/guarded_main.h"

int main(int argc, char** argv) { return run_guarded(run_cotally, argc, argv); }
