#include "utils/records/decoded_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "utils/concurrency/threads.h"
#include "utils/io/line_reader.h"
#include "utils/records/record_batch.h"
#include "utils/records/record_line.h"

namespace {

// A run of whole lines as read, each ended by a newline, and once decoded
// its records.
struct Chunk {
  std::string text;
  RecordBatch batch;
  std::exception_ptr error;  // what decoding it threw
  bool decoded = false;
};

// What the reader thread, the decoders and the consumer share, under
// `mutex`. Chunks are numbered in input order; chunk n lives in slot n
// modulo the slot count. The reader fills chunks `used` to `filled` - 1,
// decoders (and the consumer, when it would wait) take them in order from
// `claimed`, and the consumer hands them over in order from `used`.
struct ChunkRing {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Chunk> slots;
  std::size_t filled = 0;    // chunks read
  std::size_t claimed = 0;   // chunks taken to be decoded
  std::size_t used = 0;      // chunks handed over and given back
  bool finished = false;     // no chunk follows the filled ones
  bool stopping = false;     // the consumer takes no more
  std::exception_ptr error;  // what ended reading, after the filled chunks
  DecodedRecordPrep prep;    // set before the threads start
};

void read_alone(RecordReader& reader, const DecodedRecordSink& sink,
                const DecodedRecordPrep& prep) {
  std::string_view line;
  std::vector<ItemScore> decoded;
  while (read_record_line(reader, line)) {
    decoded.clear();
    decode_record_line(line, decoded);
    if (prep) prep(decoded);
    sink(decoded);
  }
}

// Refills `text` up to the limits with the lines that one read brings in:
// what has come is handed over before waiting for more. Returns false at
// the end of input.
bool fill_chunk(RecordReader& reader, const BatchLimits& limits, std::string& text) {
  // What a huge line left behind is not kept for the lines after it.
  if (text.capacity() > 2 * limits.bytes) std::string().swap(text);
  text.clear();
  std::size_t lines = 0;
  std::string_view line;
  while (text.size() < limits.bytes && lines < limits.lines) {
    if (lines == 0) {
      if (!read_record_line(reader, line)) return false;
    } else if (!read_buffered_record_line(reader, line)) {
      return true;
    }
    text.append(line);
    text.push_back('\n');
    ++lines;
  }
  return true;
}

void decode_chunk(Chunk& chunk, const DecodedRecordPrep& prep,
                  std::vector<ItemScore>& line_tokens) {
  RecordBatch& batch = chunk.batch;
  if (batch.tokens.capacity() > (std::size_t{1} << 20)) std::vector<ItemScore>().swap(batch.tokens);
  clear_batch(batch);
  try {
    const char* p = chunk.text.data();
    const char* end = p + chunk.text.size();
    while (p != end) {
      const char* newline =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const std::string_view line(p, static_cast<std::size_t>(newline - p));
      if (prep) {
        line_tokens.clear();
        decode_record_line(line, line_tokens);
        prep(line_tokens);
        append_record(batch, line_tokens);
      } else {
        decode_record_line(line, batch.tokens);
        end_record(batch);
      }
      p = newline + 1;
    }
  } catch (...) {
    chunk.error = std::current_exception();
  }
}

// Takes the next chunk to decode, decodes it and marks it done; `lock` is
// held on entry and on return, not while decoding.
void decode_next(ChunkRing& ring, std::unique_lock<std::mutex>& lock,
                 std::vector<ItemScore>& line_tokens) {
  Chunk& chunk = ring.slots[ring.claimed++ % ring.slots.size()];
  lock.unlock();
  decode_chunk(chunk, ring.prep, line_tokens);
  lock.lock();
  chunk.decoded = true;
  ring.changed.notify_all();
}

// The reader thread: fills free slots in order until the input ends,
// reading fails or the consumer stops. The lines of a chunk that were
// complete when reading failed are handed over before the failure.
void run_reader(RecordReader& reader, const BatchLimits& limits, ChunkRing& ring) {
  for (bool more = true; more;) {
    Chunk* chunk;
    {
      std::unique_lock lock(ring.mutex);
      ring.changed.wait(
          lock, [&] { return ring.stopping || ring.filled - ring.used < ring.slots.size(); });
      if (ring.stopping) return;
      chunk = &ring.slots[ring.filled % ring.slots.size()];
    }
    std::exception_ptr error;
    try {
      more = fill_chunk(reader, limits, chunk->text);
    } catch (const ReadCancelled&) {
      return;
    } catch (...) {
      error = std::current_exception();
      more = false;
    }
    {
      std::lock_guard lock(ring.mutex);
      if (!chunk->text.empty()) {
        chunk->decoded = false;
        chunk->error = nullptr;
        ++ring.filled;
      }
      ring.finished = !more;
      ring.error = error;
    }
    ring.changed.notify_all();
  }
}

// A decoder thread: decodes chunks in order as they are read.
void run_decoder(ChunkRing& ring) {
  std::vector<ItemScore> line_tokens;
  std::unique_lock lock(ring.mutex);
  for (;;) {
    ring.changed.wait(lock,
                      [&] { return ring.stopping || ring.claimed < ring.filled || ring.finished; });
    if (ring.stopping || ring.claimed == ring.filled) return;
    decode_next(ring, lock, line_tokens);
  }
}

// Hands every chunk's records to `sink` in order, decoding a chunk itself
// rather than waiting for it when no decoder has taken it yet; rethrows
// the reader's failure once the chunks before it are done.
void consume(ChunkRing& ring, const DecodedRecordSink& sink) {
  std::vector<ItemScore> decoded;
  std::vector<ItemScore> line_tokens;
  for (;;) {
    Chunk* chunk;
    {
      std::unique_lock lock(ring.mutex);
      for (;;) {
        ring.changed.wait(lock, [&] { return ring.finished || ring.filled != ring.used; });
        if (ring.filled == ring.used) {
          if (ring.error) std::rethrow_exception(ring.error);
          return;
        }
        chunk = &ring.slots[ring.used % ring.slots.size()];
        if (chunk->decoded) break;
        if (ring.claimed == ring.used) {
          decode_next(ring, lock, line_tokens);
        } else {
          ring.changed.wait(lock, [&] { return chunk->decoded; });
        }
      }
    }
    RecordBatch& batch = chunk->batch;
    if (batch.ends.size() == 1) {
      // A chunk of one line, perhaps a huge one, is handed over without a
      // copy (less what a failed next line may have left after it).
      decoded.swap(batch.tokens);
      decoded.resize(batch.ends[0]);
      sink(decoded);
    } else {
      for_each_record(batch, [&](std::span<const ItemScore> record) {
        decoded.assign(record.begin(), record.end());
        sink(decoded);
      });
    }
    // The lines decoded before a failure have been handed over.
    if (chunk->error) std::rethrow_exception(chunk->error);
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

// Stops the reader and decoder threads and waits for them, however the
// consumer ends: they may wait for a free slot, for a chunk or for input,
// and the pipe wakes the last.
struct ReaderThreads {
  ChunkRing& ring;
  int cancel_fd;
  std::vector<std::thread> threads;

  ~ReaderThreads() {
    {
      std::lock_guard lock(ring.mutex);
      ring.stopping = true;
    }
    ring.changed.notify_all();
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(cancel_fd, &wake, 1);
    for (std::thread& thread : threads) thread.join();
  }
};

}  // namespace

void for_each_decoded_record_ahead(int fd, const BatchLimits& limits, const DecodedRecordSink& sink,
                                   const DecodedRecordPrep& prep) {
  RecordReader reader = make_record_reader(fd);
  // A closed input stays with the reading here, which reports it: the pipe
  // would take its number.
  CancelPipe cancel;
  if (::fcntl(fd, F_GETFD) == -1 || ::pipe(cancel.fds) != 0) {
    read_alone(reader, sink, prep);
    return;
  }
  reader.cancel_fd = cancel.fds[0];
  ChunkRing ring;
  ring.prep = prep;
  const std::size_t decoders = static_cast<std::size_t>(std::max(limits.decoders, 0));
  // Room for every decoder to work while as many chunks wait, and for the
  // reader to be ahead.
  ring.slots.resize(2 * decoders + 2);
  // Room first: a started thread must never be dropped unjoined.
  ReaderThreads threads{ring, cancel.fds[1], {}};
  threads.threads.reserve(decoders + 1);
  std::thread thread = try_start_thread([&] { run_reader(reader, limits, ring); });
  if (!thread.joinable()) {
    // No thread to be had (a process or memory limit): the work is the same.
    reader.cancel_fd = -1;
    read_alone(reader, sink, prep);
    return;
  }
  threads.threads.push_back(std::move(thread));
  for (std::size_t d = 0; d < decoders; ++d) {
    std::thread decoder = try_start_thread([&ring] { run_decoder(ring); });
    // Fewer decoders: the consumer decodes what none has taken.
    if (!decoder.joinable()) break;
    threads.threads.push_back(std::move(decoder));
  }
  consume(ring, sink);
}

void for_each_decoded_record(int fd, int threads, const DecodedRecordSink& sink,
                             const DecodedRecordPrep& prep) {
  if (threads > 1) {
    BatchLimits limits;
    // One thread reads and one consumes; the rest, up to a few, decode.
    limits.decoders = std::clamp(threads - 2, 1, kMostDecoders);
    for_each_decoded_record_ahead(fd, limits, sink, prep);
    return;
  }
  RecordReader reader = make_record_reader(fd);
  read_alone(reader, sink, prep);
}
