#include "cotally/intake_pipe.h"

#include <utility>

#include "utils/concurrency/threads.h"

namespace {

// Tokens per batch: large enough that handing batches over costs little,
// small enough that the batches in flight take little room.
constexpr std::size_t kBatchTokens = std::size_t{1} << 15;

// Full batches waiting at most before the reading thread waits.
constexpr std::size_t kQueuedBatches = 4;

void accumulate_batches(IntakePipe& pipe) {
  for (;;) {
    RecordBatch batch;
    {
      std::unique_lock<std::mutex> hold(pipe.lock);
      pipe.moved.wait(hold, [&] { return !pipe.queue.empty() || pipe.closed; });
      if (pipe.queue.empty()) return;
      batch = std::move(pipe.queue.front());
      pipe.queue.erase(pipe.queue.begin());
      pipe.moved.notify_all();
    }
    for_each_record(batch, [&pipe](std::span<const ItemScore> record) {
      accumulate_pairs(record, pipe.stats);
    });
    clear_batch(batch);
    std::lock_guard<std::mutex> hold(pipe.lock);
    pipe.spare.push_back(std::move(batch));
  }
}

void rethrow_if_stopped(IntakePipe& pipe) {
  if (pipe.error) std::rethrow_exception(pipe.error);
}

// Queues the filling batch, waiting while the queue is full.
void send_batch(IntakePipe& pipe) {
  std::unique_lock<std::mutex> hold(pipe.lock);
  pipe.moved.wait(hold, [&] { return pipe.queue.size() < kQueuedBatches || pipe.stopped; });
  rethrow_if_stopped(pipe);
  pipe.queue.push_back(std::move(pipe.filling));
  pipe.filling = RecordBatch{};
  if (!pipe.spare.empty()) {
    pipe.filling = std::move(pipe.spare.back());
    pipe.spare.pop_back();
  }
  pipe.moved.notify_all();
}

}  // namespace

IntakePipe::IntakePipe(PairStats& tallies) : stats(tallies) {
  thread = try_start_thread([this] {
    try {
      accumulate_batches(*this);
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock);
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> hold(lock);
    stopped = true;
    moved.notify_all();
  });
}

IntakePipe::~IntakePipe() {
  {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
    // Batches not yet begun are dropped: the run is being abandoned.
    queue.clear();
    moved.notify_all();
  }
  if (thread.joinable()) thread.join();
}

void pipe_record(IntakePipe& pipe, const std::vector<ItemScore>& kept) {
  // Records that cannot pair are dropped here already, as accumulate_pairs
  // would drop them.
  if (kept.size() < 2) return;
  if (!pipe.thread.joinable()) {
    accumulate_pairs(kept, pipe.stats);
    return;
  }
  append_record(pipe.filling, kept);
  if (pipe.filling.tokens.size() >= kBatchTokens) send_batch(pipe);
}

void finish_intake(IntakePipe& pipe) {
  if (!pipe.thread.joinable()) return;
  if (!pipe.filling.ends.empty()) send_batch(pipe);
  std::unique_lock<std::mutex> hold(pipe.lock);
  pipe.closed = true;
  pipe.moved.notify_all();
  pipe.moved.wait(hold, [&] { return pipe.stopped; });
  rethrow_if_stopped(pipe);
  pipe.filling = {};
  pipe.spare = {};
}
