#include "utils/decoded_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "utils/record_reader.h"

namespace {

// Batches in flight: enough for the reader to stay ahead while the consumer
// works through one, few enough to keep memory small.
constexpr std::size_t kBatches = 4;

struct RecordBatch {
  std::vector<ItemScore> tokens;
  std::vector<std::size_t> ends;  // record k is tokens[ends[k - 1], ends[k])
};

// What the reader thread and the consumer share, under `mutex`. Slots
// `used` to `filled` - 1 (modulo kBatches) are the consumer's; the others
// are the reader's.
struct BatchRing {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<RecordBatch, kBatches> slots;
  std::size_t filled = 0;    // batches handed to the consumer
  std::size_t used = 0;      // batches the consumer gave back
  bool finished = false;     // no batch follows the filled ones
  bool stopping = false;     // the consumer takes no more
  std::exception_ptr error;  // what ended reading, after the filled batches
};

void read_alone(RecordReader& reader, const DecodedRecordSink& sink) {
  std::string_view line;
  std::vector<ItemScore> decoded;
  while (read_record_line(reader, line)) {
    decoded.clear();
    decode_record_line(line, decoded);
    sink(decoded);
  }
}

// Refills `batch` up to the limits, with the lines that one read brings in:
// what has come is handed over before waiting for more. Returns false at
// the end of input.
bool fill_batch(RecordReader& reader, const BatchLimits& limits, RecordBatch& batch) {
  // What a huge line left behind is not kept for the lines after it.
  if (batch.tokens.capacity() > 2 * limits.tokens) std::vector<ItemScore>().swap(batch.tokens);
  batch.tokens.clear();
  batch.ends.clear();
  std::size_t bytes = 0;
  std::string_view line;
  while (bytes < limits.bytes && batch.ends.size() < limits.lines &&
         batch.tokens.size() < limits.tokens) {
    if (batch.ends.empty()) {
      if (!read_record_line(reader, line)) return false;
    } else if (!read_buffered_record_line(reader, line)) {
      return true;
    }
    decode_record_line(line, batch.tokens);
    batch.ends.push_back(batch.tokens.size());
    bytes += line.size() + 1;
  }
  return true;
}

// The reader thread: fills free slots in order until the input ends, reading
// fails or the consumer stops. The lines of a batch that were complete when
// reading failed are handed over before the failure.
void run_reader(RecordReader& reader, const BatchLimits& limits, BatchRing& ring) {
  for (bool more = true; more;) {
    RecordBatch* batch;
    {
      std::unique_lock lock(ring.mutex);
      ring.changed.wait(lock, [&] { return ring.stopping || ring.filled - ring.used < kBatches; });
      if (ring.stopping) return;
      batch = &ring.slots[ring.filled % kBatches];
    }
    std::exception_ptr error;
    try {
      more = fill_batch(reader, limits, *batch);
    } catch (const ReadCancelled&) {
      return;
    } catch (...) {
      error = std::current_exception();
      more = false;
    }
    {
      std::lock_guard lock(ring.mutex);
      if (!batch->ends.empty()) ++ring.filled;
      ring.finished = !more;
      ring.error = error;
    }
    ring.changed.notify_all();
  }
}

// Hands every batch's records to `sink` in order; rethrows the reader's
// failure once the batches before it are done.
void consume(BatchRing& ring, const DecodedRecordSink& sink) {
  std::vector<ItemScore> decoded;
  for (;;) {
    RecordBatch* batch;
    {
      std::unique_lock lock(ring.mutex);
      ring.changed.wait(lock, [&] { return ring.finished || ring.filled != ring.used; });
      if (ring.filled == ring.used) {
        if (ring.error) std::rethrow_exception(ring.error);
        return;
      }
      batch = &ring.slots[ring.used % kBatches];
    }
    if (batch->ends.size() == 1) {
      // A batch of one line, perhaps a huge one, is handed over without a
      // copy (less what a failed next line may have left after it).
      decoded.swap(batch->tokens);
      decoded.resize(batch->ends[0]);
      sink(decoded);
    } else {
      std::size_t begin = 0;
      for (std::size_t end : batch->ends) {
        decoded.assign(batch->tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                       batch->tokens.begin() + static_cast<std::ptrdiff_t>(end));
        sink(decoded);
        begin = end;
      }
    }
    {
      std::lock_guard lock(ring.mutex);
      ++ring.used;
    }
    ring.changed.notify_all();
  }
}

// The pipe that cancels the reader thread's waits for input; closed last.
struct CancelPipe {
  int fds[2] = {-1, -1};

  ~CancelPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Stops the reader thread and waits for it, however the consumer ends: the
// thread may wait for a free slot or for input, and the pipe wakes the latter.
struct ReaderThread {
  BatchRing& ring;
  int cancel_fd;
  std::thread thread;

  ~ReaderThread() {
    {
      std::lock_guard lock(ring.mutex);
      ring.stopping = true;
    }
    ring.changed.notify_all();
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(cancel_fd, &wake, 1);
    thread.join();
  }
};

}  // namespace

void for_each_decoded_record_ahead(int fd, const BatchLimits& limits,
                                   const DecodedRecordSink& sink) {
  RecordReader reader = make_record_reader(fd);
  // A closed input stays with the reading here, which reports it: the pipe
  // would take its number.
  CancelPipe cancel;
  if (::fcntl(fd, F_GETFD) == -1 || ::pipe(cancel.fds) != 0) {
    read_alone(reader, sink);
    return;
  }
  reader.cancel_fd = cancel.fds[0];
  BatchRing ring;
  std::thread thread;
  try {
    thread = std::thread(run_reader, std::ref(reader), std::cref(limits), std::ref(ring));
  } catch (const std::system_error&) {
    // No thread to be had (a process or memory limit): the work is the same.
    reader.cancel_fd = -1;
    read_alone(reader, sink);
    return;
  }
  ReaderThread reader_thread{ring, cancel.fds[1], std::move(thread)};
  consume(ring, sink);
}

void for_each_decoded_record(int fd, int threads, const DecodedRecordSink& sink) {
  if (threads > 1) {
    for_each_decoded_record_ahead(fd, BatchLimits{}, sink);
    return;
  }
  RecordReader reader = make_record_reader(fd);
  read_alone(reader, sink);
}
