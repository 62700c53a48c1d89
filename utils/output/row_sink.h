// Where a run's similarity rows go: lines through a writer, or rows handed
// over one at a time (to arrays, to a shard's partial files).
#ifndef UTILS_OUTPUT_ROW_SINK_H_
#define UTILS_OUTPUT_ROW_SINK_H_

#include <functional>

#include "utils/output/sim_writer.h"
#include "utils/types.h"

struct RowSink {
  // When set, the rows are written as lines through it, sorted and laid out
  // on the run's threads and counted in its histogram.
  SimRowWriter* writer = nullptr;
  // Otherwise every row with an entry is handed here, ascending by id, best
  // first and cut to max_sim_list_len, one call at a time; it may take the
  // list.
  std::function<void(ItemId item, SimList& list)> row;
};

#endif  // UTILS_OUTPUT_ROW_SINK_H_
