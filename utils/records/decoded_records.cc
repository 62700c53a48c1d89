#include "utils/records/decoded_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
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
  std::exception_ptr error;  // what decoding it or a stage threw
  bool decoded = false;
};

// What the reader thread, the decoders and the consumer share, under
// `mutex`. Chunks are numbered in input order; chunk n lives in slot n
// modulo the slot count. The reader fills chunks `used` to `filled` - 1,
// decoders (and the consumer, when it would wait) take them in order from
// `claimed`, and the consumer hands them over in order from `used`. Each
// kind of wait has a condition of its own: with many decoders, one for all
// woke every thread at every change only to send most back to sleep.
struct ChunkRing {
  std::mutex mutex;
  std::condition_variable room;  // the reader's: a slot is free
  std::condition_variable work;  // the decoders': a chunk to take
  std::condition_variable done;  // the consumer's: a chunk read or decoded
  std::vector<Chunk> slots;
  // Chunk n's turn is waited for on turn_waits[n % slots.size()].
  std::unique_ptr<std::condition_variable[]> turn_waits;
  std::size_t filled = 0;    // chunks read
  std::size_t claimed = 0;   // chunks taken to be decoded
  std::size_t used = 0;      // chunks handed over and given back
  bool finished = false;     // no chunk follows the filled ones
  bool stopping = false;     // the consumer takes no more
  std::exception_ptr error;  // what ended reading, after the filled chunks
  DecodedRecordPrep prep;    // set before the threads start
  // Chunk mode, when set: every chunk goes through the stages, and
  // `turns` chunks have had their turn (a failed one ends the turns).
  const ChunkStages* stages = nullptr;
  std::size_t turns = 0;
  bool turn_failed = false;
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

// Runs one stage on `chunk` unless it has failed already, noting what the
// stage throws.
void run_stage(const std::function<void(std::size_t, RecordBatch&)>& stage, Chunk& chunk,
               std::size_t slot) {
  if (chunk.error || !stage) return;
  try {
    stage(slot, chunk.batch);
  } catch (...) {
    chunk.error = std::current_exception();
  }
}

// The stages of chunk `number`, decoded, on this thread; its turn comes
// once the chunk before it has had its own. The ring is not locked on entry.
void run_stages(ChunkRing& ring, Chunk& chunk, std::size_t number) {
  const ChunkStages& stages = *ring.stages;
  const std::size_t slot = number % ring.slots.size();
  run_stage(stages.before_turn, chunk, slot);
  bool go;
  {
    std::unique_lock lock(ring.mutex);
    ring.turn_waits[slot].wait(lock, [&] { return ring.turns == number || ring.stopping; });
    // A stopped consumer takes this chunk no more.
    if (ring.turns != number) return;
    go = !ring.turn_failed;
  }
  if (go) run_stage(stages.in_turn, chunk, slot);
  {
    std::lock_guard lock(ring.mutex);
    go = go && !chunk.error;
    ring.turn_failed = !go;
    ++ring.turns;
  }
  ring.turn_waits[(number + 1) % ring.slots.size()].notify_one();
  if (go) run_stage(stages.after_turn, chunk, slot);
}

// Takes the next chunk to decode, decodes it and marks it done; `lock` is
// held on entry and on return, not while decoding.
void decode_next(ChunkRing& ring, std::unique_lock<std::mutex>& lock,
                 std::vector<ItemScore>& line_tokens) {
  const std::size_t number = ring.claimed++;
  Chunk& chunk = ring.slots[number % ring.slots.size()];
  lock.unlock();
  decode_chunk(chunk, ring.prep, line_tokens);
  if (ring.stages != nullptr) run_stages(ring, chunk, number);
  lock.lock();
  chunk.decoded = true;
  ring.done.notify_one();
}

// The reader thread: fills free slots in order until the input ends,
// reading fails or the consumer stops. The lines of a chunk that were
// complete when reading failed are handed over before the failure.
void run_reader(RecordReader& reader, const BatchLimits& limits, ChunkRing& ring) {
  for (bool more = true; more;) {
    Chunk* chunk;
    {
      std::unique_lock lock(ring.mutex);
      ring.room.wait(lock,
                     [&] { return ring.stopping || ring.filled - ring.used < ring.slots.size(); });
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
    if (more) {
      ring.work.notify_one();
    } else {
      ring.work.notify_all();
    }
    ring.done.notify_one();
  }
}

// A decoder thread: decodes chunks in order as they are read.
void run_decoder(ChunkRing& ring) {
  std::vector<ItemScore> line_tokens;
  std::unique_lock lock(ring.mutex);
  for (;;) {
    ring.work.wait(lock,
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
        ring.done.wait(lock, [&] { return ring.finished || ring.filled != ring.used; });
        if (ring.filled == ring.used) {
          if (ring.error) std::rethrow_exception(ring.error);
          return;
        }
        chunk = &ring.slots[ring.used % ring.slots.size()];
        if (chunk->decoded) break;
        if (ring.claimed == ring.used) {
          decode_next(ring, lock, line_tokens);
        } else {
          ring.done.wait(lock, [&] { return chunk->decoded; });
        }
      }
    }
    RecordBatch& batch = chunk->batch;
    if (ring.stages != nullptr) {
      if (chunk->error) std::rethrow_exception(chunk->error);
      ring.stages->consume(ring.used % ring.slots.size(), batch);
    } else if (batch.ends.size() == 1) {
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
    ring.room.notify_one();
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
    ring.room.notify_all();
    ring.work.notify_all();
    ring.done.notify_all();
    for (std::size_t k = 0; k < ring.slots.size(); ++k) ring.turn_waits[k].notify_all();
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(cancel_fd, &wake, 1);
    for (std::thread& thread : threads) thread.join();
  }
};

// Chunk mode on the calling thread alone: each chunk read, decoded, put
// through the stages and consumed before the next is read.
void chunks_alone(RecordReader& reader, const BatchLimits& limits, const ChunkStages& stages,
                  const DecodedRecordPrep& prep) {
  if (stages.start) stages.start(1);
  Chunk chunk;
  std::vector<ItemScore> line_tokens;
  for (bool more = true; more;) {
    std::exception_ptr error;
    try {
      more = fill_chunk(reader, limits, chunk.text);
    } catch (...) {
      error = std::current_exception();
      more = false;
    }
    if (!chunk.text.empty()) {
      chunk.error = nullptr;
      decode_chunk(chunk, prep, line_tokens);
      run_stage(stages.before_turn, chunk, 0);
      run_stage(stages.in_turn, chunk, 0);
      run_stage(stages.after_turn, chunk, 0);
      if (chunk.error) std::rethrow_exception(chunk.error);
      stages.consume(0, chunk.batch);
      chunk.text.clear();
    }
    if (error) std::rethrow_exception(error);
  }
}

// Both modes' reading ahead: records to `sink`, or chunks through `stages`
// when it is set.
void read_ahead(int fd, const BatchLimits& limits, const DecodedRecordSink& sink,
                const ChunkStages* stages, const DecodedRecordPrep& prep) {
  RecordReader reader = make_record_reader(fd);
  auto alone = [&] {
    if (stages != nullptr) {
      chunks_alone(reader, limits, *stages, prep);
    } else {
      read_alone(reader, sink, prep);
    }
  };
  // A closed input stays with the reading here, which reports it: the pipe
  // would take its number.
  CancelPipe cancel;
  if (::fcntl(fd, F_GETFD) == -1 || ::pipe(cancel.fds) != 0) {
    alone();
    return;
  }
  reader.cancel_fd = cancel.fds[0];
  ChunkRing ring;
  ring.prep = prep;
  ring.stages = stages;
  const std::size_t decoders = static_cast<std::size_t>(std::max(limits.decoders, 0));
  // Room for every decoder to work while as many chunks wait, and for the
  // reader to be ahead.
  ring.slots.resize(2 * decoders + 2);
  ring.turn_waits = std::make_unique<std::condition_variable[]>(ring.slots.size());
  if (stages != nullptr && stages->start) stages->start(ring.slots.size());
  // Room first: a started thread must never be dropped unjoined.
  ReaderThreads threads{ring, cancel.fds[1], {}};
  threads.threads.reserve(decoders + 1);
  std::thread thread = try_start_thread([&] { run_reader(reader, limits, ring); });
  if (!thread.joinable()) {
    // No thread to be had (a process or memory limit): the work is the same.
    reader.cancel_fd = -1;
    alone();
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

}  // namespace

void for_each_decoded_record_ahead(int fd, const BatchLimits& limits, const DecodedRecordSink& sink,
                                   const DecodedRecordPrep& prep) {
  read_ahead(fd, limits, sink, nullptr, prep);
}

void for_each_decoded_chunk_ahead(int fd, const BatchLimits& limits, const ChunkStages& stages,
                                  const DecodedRecordPrep& prep) {
  read_ahead(fd, limits, {}, &stages, prep);
}

void for_each_decoded_chunk(int fd, int threads, const ChunkStages& stages,
                            const DecodedRecordPrep& prep) {
  BatchLimits limits;
  if (threads > 1) {
    // One thread reads and one consumes; the rest decode and do the stages.
    limits.decoders = std::max(threads - 2, 1);
    for_each_decoded_chunk_ahead(fd, limits, stages, prep);
    return;
  }
  RecordReader reader = make_record_reader(fd);
  chunks_alone(reader, limits, stages, prep);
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
