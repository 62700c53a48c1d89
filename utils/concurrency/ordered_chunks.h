// Work cut into numbered chunks, done by several threads and committed in
// chunk order by one thread at a time.
#ifndef UTILS_CONCURRENCY_ORDERED_CHUNKS_H_
#define UTILS_CONCURRENCY_ORDERED_CHUNKS_H_

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/concurrency/threads.h"

// Runs make_worker() once per thread (at most `threads`, at least 1, fewer
// when no more can be started) and worker(chunk) for every chunk in
// [0, chunks), each on one thread, which returns its Result; commit(result)
// is then called for the chunks in ascending order, one call at a time, on
// whichever thread finds the next chunk done. At most `ahead` chunks (at
// least 1) are done and not yet committed. An exception from any of them
// stops all and is rethrown.
template <typename Result, typename MakeWorker, typename Commit>
void run_ordered_chunks(std::size_t chunks, int threads, std::size_t ahead, MakeWorker make_worker,
                        Commit commit) {
  struct Queue {
    std::mutex lock;
    std::mutex committing;  // held by the thread committing chunks
    std::condition_variable moved;
    std::size_t next = 0;       // next chunk to do
    std::size_t committed = 0;  // chunks committed
    std::vector<Result> results;
    std::vector<char> ready;
    bool failed = false;
    std::exception_ptr error;
  } queue;
  queue.results.resize(chunks);
  queue.ready.assign(chunks, 0);
  ahead = ahead < 1 ? 1 : ahead;
  std::size_t workers = threads < 1 ? 1 : static_cast<std::size_t>(threads);
  if (workers > chunks) workers = chunks < 1 ? 1 : chunks;

  auto work = [&] {
    try {
      auto worker = make_worker();
      for (;;) {
        std::size_t chunk;
        {
          std::unique_lock<std::mutex> hold(queue.lock);
          queue.moved.wait(hold, [&] {
            return queue.failed || queue.next >= chunks || queue.next < queue.committed + ahead;
          });
          if (queue.failed || queue.next >= chunks) return;
          chunk = queue.next++;
        }
        Result done = worker(chunk);
        {
          std::lock_guard<std::mutex> hold(queue.lock);
          queue.results[chunk] = std::move(done);
          queue.ready[chunk] = 1;
        }
        // The others go on with their chunks meanwhile.
        std::unique_lock<std::mutex> committing(queue.committing, std::try_to_lock);
        while (committing.owns_lock()) {
          Result next;
          {
            std::lock_guard<std::mutex> hold(queue.lock);
            if (!queue.failed && queue.committed < chunks && queue.ready[queue.committed]) {
              next = std::move(queue.results[queue.committed]);
              queue.results[queue.committed] = Result{};
            } else {
              committing.unlock();
              break;
            }
          }
          commit(next);
          std::lock_guard<std::mutex> hold(queue.lock);
          ++queue.committed;
          queue.moved.notify_all();
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(queue.lock);
      if (!queue.error) queue.error = std::current_exception();
      queue.failed = true;
      queue.moved.notify_all();
    }
  };
  // Any number of threads does all the chunks: those it gets are enough.
  run_on_threads(static_cast<int>(workers), [&work](int, int) { work(); });
  if (queue.error) std::rethrow_exception(queue.error);
}

#endif  // UTILS_CONCURRENCY_ORDERED_CHUNKS_H_
