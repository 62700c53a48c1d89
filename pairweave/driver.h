// The pairweave program: its command line, over standard input and output.
#ifndef PAIRWEAVE_DRIVER_H_
#define PAIRWEAVE_DRIVER_H_

#include "pairweave/run.h"

// Runs pairweave over standard input with `kernel` (given worker_count()
// threads) and returns the exit
// status (0, or 255 for a short command line or fewer than two items).
// Throws IoError when standard input or output fails.
int run_pairweave(int argc, char** argv, const PairweaveKernel& kernel);

#endif  // PAIRWEAVE_DRIVER_H_
