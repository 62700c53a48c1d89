// The cotally program: its command line, over standard input and output.
#ifndef COTALLY_DRIVER_H_
#define COTALLY_DRIVER_H_

#include "cotally/run.h"

// Builds the engine of a run (the plain one of the tests in place of the
// model's).
using CotallyEngineFactory = CotallyEngine (*)(const CotallyRun& run);

// Runs cotally over standard input with the engine `make_engine` builds and
// returns the exit status (0, or 255 for a short command line). Throws
// IoError when standard input or output fails, and what the engine throws.
int run_cotally(int argc, char** argv, CotallyEngineFactory make_engine);

// run_cotally with make_cotally_engine: the program.
int run_cotally(int argc, char** argv);

#endif  // COTALLY_DRIVER_H_
