// The cotally run: command line, phases and messages, around an engine
// that accumulates the records and writes the lines.
#ifndef COTALLY_DRIVER_H_
#define COTALLY_DRIVER_H_

#include <functional>
#include <vector>

#include "cotally/cotally.h"
#include "utils/output/sim_writer.h"
#include "utils/types.h"

// What the driver feeds records to: `add_record` takes each record's kept
// tokens in input order; `write_rows`, called once at the end, writes every
// similarity line through the writer (write_sim_row or write_sim_lines) in
// ascending item order.
struct CotallyEngine {
  std::function<void(const std::vector<ItemScore>& kept)> add_record;
  std::function<void(SimRowWriter& writer)> write_rows;
};

// Builds the engine; `threads` is the worker count of the run.
using CotallyEngineFactory = CotallyEngine (*)(float threshold1, float threshold2, int threads);

// cotally's own engine: PairStats, with the records accumulated on a
// thread of their own while the next are read when `threads` is above 1.
CotallyEngine make_cotally_engine(float threshold1, float threshold2, int threads);

// Runs cotally over standard input with the engine `make_engine` builds and
// returns the exit status (0, or 255 for a short command line). Throws
// IoError when standard input or output fails, and what the engine throws.
int run_cotally(int argc, char** argv, CotallyEngineFactory make_engine);

// run_cotally with make_cotally_engine: the program.
int run_cotally(int argc, char** argv);

#endif  // COTALLY_DRIVER_H_
