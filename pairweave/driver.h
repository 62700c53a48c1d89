// The pairweave run: command line, phases and messages.
#ifndef PAIRWEAVE_DRIVER_H_
#define PAIRWEAVE_DRIVER_H_

#include "pairweave/pairweave.h"

using PairweaveKernel = SimMatrix (*)(const PairweaveModel& model, float alpha,
                                      std::int32_t show_progress, std::int32_t n, int threads);

// Runs pairweave over standard input with `kernel` (given worker_count()
// threads) and returns the exit
// status (0, or 255 for a short command line or fewer than two items).
// Throws IoError when standard input or output fails.
int run_pairweave(int argc, char** argv, PairweaveKernel kernel);

#endif  // PAIRWEAVE_DRIVER_H_
