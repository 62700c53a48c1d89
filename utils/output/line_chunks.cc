#include "utils/output/line_chunks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/concurrency/ordered_chunks.h"
#include "utils/concurrency/scratch_pool.h"
#include "utils/concurrency/threads.h"
#include "utils/io/io_error.h"
#include "utils/io/stopping_signal.h"
#include "utils/io/write_at.h"

namespace {

// What the threads writing one file in place share. Offsets are known as
// soon as the chunks before are made, so only placing a chunk (its offset
// and counts) is taken in order; the writes go side by side.
struct InPlace {
  enum State : char { kWaiting, kMade, kWritten, kCut };

  // A chunk taken and not yet behind the written prefix. The chunks in
  // flight are fewer than `ahead`, so chunk k has slot k % ahead alone.
  struct Slot {
    SimLines lines;
    std::int64_t offset = 0;
    std::size_t bytes = 0;  // of its lines
    State state = kWaiting;
    std::size_t cut_at = 0;  // written in part: the whole lines written
  };

  InPlace(int fd_, std::int64_t start, SimListLenHistogram& histogram_, std::size_t chunks_,
          std::size_t ahead_)
      : fd(fd_),
        histogram(histogram_),
        chunks(chunks_),
        ahead(ahead_),
        end(start),
        kept(start),
        slots(ahead_) {}

  Slot& slot(std::size_t chunk) { return slots[chunk % ahead]; }

  const int fd;
  SimListLenHistogram& histogram;
  const std::size_t chunks;
  const std::size_t ahead;
  std::mutex lock;
  std::condition_variable moved;
  std::size_t next = 0;     // the next chunk to make
  std::size_t placed = 0;   // chunks given their offsets
  std::size_t started = 0;  // chunks whose writes have begun
  int writers = 0;          // threads writing now
  std::size_t written = 0;  // chunks written in full, from the first on
  std::int64_t end;         // the offset after the placed chunks
  std::int64_t kept;        // the offset after the whole lines written before the first gap
  std::vector<Slot> slots;
  bool failed = false;
  std::exception_ptr error;
  ScratchPool<SimLines> spare;
};

// Notes the write of chunk k (all of it, or `done` bytes of whole lines
// before a stop or failure) and moves the written prefix on.
void note_written(InPlace& s, std::size_t k, std::size_t done) {
  InPlace::Slot& written = s.slot(k);
  if (done == written.bytes) {
    written.state = InPlace::kWritten;
  } else {
    written.state = InPlace::kCut;
    written.cut_at = done;
  }
  for (; s.written < s.placed && s.slot(s.written).state == InPlace::kWritten; ++s.written) {
    const InPlace::Slot& next = s.slot(s.written);
    s.kept = next.offset + static_cast<std::int64_t>(next.bytes);
  }
  if (s.written < s.placed && s.slot(s.written).state == InPlace::kCut) {
    s.kept = s.slot(s.written).offset + static_cast<std::int64_t>(s.slot(s.written).cut_at);
  }
  cut_on_stop(s.fd, s.kept);
}

void fail(InPlace& s, std::exception_ptr error) {
  if (!s.error) s.error = std::move(error);
  s.failed = true;
  s.moved.notify_all();
}

// Writes chunk k at its offset; false when the run has failed.
bool write_chunk(InPlace& s, std::size_t k) {
  SimLines done;
  {
    // A stopping signal ends the run here, once the prefix is noted.
    const UncutWrite uncut;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      if (s.failed) return false;
    }
    // The slot is this thread's until its write is noted.
    InPlace::Slot& slot = s.slot(k);
    const WrittenAt wrote = write_lines_at(s.fd, slot.lines.text, slot.offset);
    std::lock_guard<std::mutex> hold(s.lock);
    --s.writers;
    note_written(s, k, wrote.kept);
    if (wrote.error != 0) {
      fail(s, std::make_exception_ptr(IoError(io_error_message("write error", wrote.error))));
    }
    done = std::move(slot.lines);
    slot.lines = SimLines{};
    s.moved.notify_all();
  }
  done.text.clear();
  done.lengths.clear();
  give_scratch(s.spare, std::move(done));
  return true;
}

// Writes to one file side by side are taken one at a time by the kernel
// (the file's lock, on ext4 and tmpfs alike), and a thread waiting there
// spins: on 15 threads, unbounded writers cost L thr 0.5 some 1 s more
// system time than one or two at a time, for no gain in wall time. Two
// keep the next write ready when the one in the kernel ends.
constexpr int kMostWriters = 2;

// Writes the chunks placed and not yet begun while fewer than
// kMostWriters threads are writing; false when the run has failed.
bool write_placed(InPlace& s) {
  for (;;) {
    std::size_t k;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      if (s.failed) return false;
      if (s.started == s.placed || s.writers >= kMostWriters) return true;
      k = s.started++;
      ++s.writers;
    }
    if (!write_chunk(s, k)) return false;
  }
}

void make_and_write(InPlace& s, const LineChunkMaker& make) {
  for (;;) {
    std::size_t chunk;
    {
      std::unique_lock<std::mutex> hold(s.lock);
      s.moved.wait(hold,
                   [&s] { return s.failed || s.next >= s.chunks || s.next < s.written + s.ahead; });
      if (s.failed || s.next >= s.chunks) return;
      chunk = s.next++;
      s.slot(chunk).state = InPlace::kWaiting;
    }
    SimLines made = take_scratch(s.spare);
    make(chunk, made);
    {
      std::lock_guard<std::mutex> hold(s.lock);
      s.slot(chunk).lines = std::move(made);
      s.slot(chunk).state = InPlace::kMade;
      for (; s.placed < s.next && s.slot(s.placed).state == InPlace::kMade; ++s.placed) {
        InPlace::Slot& next = s.slot(s.placed);
        next.offset = s.end;
        next.bytes = next.lines.text.size();
        s.end += static_cast<std::int64_t>(next.bytes);
        for (std::int32_t m : next.lines.lengths) ++s.histogram[static_cast<std::size_t>(m)];
      }
    }
    if (!write_placed(s)) return;
  }
}

// One file at a time is written in place: the stop has one file to cut.
std::atomic<bool> in_place_busy{false};

void write_in_place(SimRowWriter& writer, std::int64_t start, std::size_t chunks, int threads,
                    std::size_t ahead, const std::function<LineChunkMaker()>& make_maker) {
  InPlace s(writer.fd, start, writer.histogram, chunks, std::clamp<std::size_t>(ahead, 1, chunks));
  cut_on_stop(s.fd, start);
  const int workers =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), chunks));
  run_on_threads(workers, [&](int, int) {
    try {
      const LineChunkMaker make = make_maker();
      make_and_write(s, make);
    } catch (...) {
      std::lock_guard<std::mutex> hold(s.lock);
      fail(s, std::current_exception());
    }
  });
  // Every thread has stopped: what lies past the prefix was written past a
  // gap and goes.
  end_in_place(s.fd, s.failed ? s.kept : s.end, s.failed);
  cut_on_stop(-1, 0);
  if (s.failed) std::rethrow_exception(s.error);
}

}  // namespace

void write_line_chunks(SimRowWriter& writer, std::size_t chunks, int threads, std::size_t ahead,
                       const std::function<LineChunkMaker()>& make_maker) {
  const std::int64_t start = threads > 1 && chunks > 1 ? in_place_start(writer.fd) : -1;
  if (start >= 0 && !in_place_busy.exchange(true)) {
    struct Release {
      ~Release() { in_place_busy.store(false); }
    } release;
    write_in_place(writer, start, chunks, threads, ahead, make_maker);
    return;
  }
  ScratchPool<SimLines> spare;
  auto make_worker = [&make_maker, &spare] {
    return [make = make_maker(), &spare](std::size_t chunk) {
      SimLines lines = take_scratch(spare);
      make(chunk, lines);
      return lines;
    };
  };
  run_ordered_chunks<SimLines>(chunks, threads, ahead, make_worker,
                               [&writer, &spare](SimLines& lines) {
                                 write_sim_lines(writer, lines);
                                 lines.text.clear();
                                 lines.lengths.clear();
                                 give_scratch(spare, std::move(lines));
                               });
}
