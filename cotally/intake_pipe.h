// Accumulating records on a thread of their own while the next ones are
// read and decoded: the records reach accumulate_pairs in input order, so
// the tallies are the same as when the reading thread adds them itself,
// which it does when no thread can be had.
#ifndef COTALLY_INTAKE_PIPE_H_
#define COTALLY_INTAKE_PIPE_H_

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cotally/cotally.h"
#include "utils/records/record_batch.h"

struct IntakePipe {
  PairStats& stats;
  RecordBatch filling;             // the batch the reading thread fills
  std::vector<RecordBatch> queue;  // full batches waiting, oldest first
  std::vector<RecordBatch> spare;  // emptied batches, kept for their room
  std::mutex lock;
  std::condition_variable moved;
  bool closed = false;       // no more batches will come
  bool stopped = false;      // the accumulating thread has ended
  std::exception_ptr error;  // what ended it early, if anything
  std::thread thread;        // not joinable when none could be started

  explicit IntakePipe(PairStats& tallies);
  // Ends the accumulating thread, whatever it was doing.
  ~IntakePipe();
  IntakePipe(const IntakePipe&) = delete;
  IntakePipe& operator=(const IntakePipe&) = delete;
};

// Hands the kept tokens of the next record to the accumulating thread, or
// accumulates them here when there is none. Rethrows what ended that
// thread early (an allocation failure, a record too long), if anything did.
void pipe_record(IntakePipe& pipe, const std::vector<ItemScore>& kept);

// Waits until every record piped so far has been accumulated; rethrows as
// pipe_record does. No record may be piped afterwards.
void finish_intake(IntakePipe& pipe);

#endif  // COTALLY_INTAKE_PIPE_H_
