// The cotally run: command line, phases and messages, around an engine
// that accumulates the records and writes the lines.
#ifndef COTALLY_DRIVER_H_
#define COTALLY_DRIVER_H_

#include <functional>
#include <vector>

#include "cotally/cotally.h"
#include "utils/output/sim_writer.h"
#include "utils/types.h"

// What the driver runs: `read_records` reads every record of the
// descriptor to its end and accumulates them in input order; `write_rows`,
// called once after it, writes every similarity line through the writer
// (write_sim_row or write_sim_lines) in ascending item order.
struct CotallyEngine {
  std::function<void(int fd)> read_records;
  std::function<void(SimRowWriter& writer)> write_rows;
};

// Builds the engine; `threads` is the worker count of the run.
using CotallyEngineFactory = CotallyEngine (*)(float threshold1, float threshold2, int threads);

// cotally's own engine: PairStats, the records accumulated as they are
// read on one thread, or with the work shared out over the decoding
// threads (accumulate_decoded_records) when `threads` is above 1.
CotallyEngine make_cotally_engine(float threshold1, float threshold2, int threads);

// Runs cotally over standard input with the engine `make_engine` builds and
// returns the exit status (0, or 255 for a short command line). Throws
// IoError when standard input or output fails, and what the engine throws.
int run_cotally(int argc, char** argv, CotallyEngineFactory make_engine);

// run_cotally with make_cotally_engine: the program.
int run_cotally(int argc, char** argv);

#endif  // COTALLY_DRIVER_H_
