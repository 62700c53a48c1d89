// How many worker threads the heavy phases use.
#ifndef UTILS_CONCURRENCY_WORKERS_H_
#define UTILS_CONCURRENCY_WORKERS_H_

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// OMP_NUM_THREADS when it holds a positive integer (at most 1024),
// otherwise the number of cores this process may run on; at least 1.
int worker_count();

// With more than four threads, has the allocator give freed memory back to
// the system soon rather than keep it in each thread's heap, so that a run
// on many threads peaks near the memory of one; with up to four, changes
// nothing.
void return_freed_memory_with_threads(int threads);

// Runs work(begin, end) over consecutive shares of [0, count), one share to
// a thread on up to `threads` threads, the calling thread taking the first;
// a share whose thread cannot be started runs on the calling thread.
// Rethrows the first failure once every share has stopped.
template <typename Work>
void run_in_shares(std::size_t count, int threads, Work work) {
  const std::size_t shares = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count));
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto run = [&](std::size_t share) {
    try {
      work(count * share / shares, count * (share + 1) / shares);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  std::size_t started = 1;
  try {
    pool.reserve(shares - 1);
    for (; started < shares; ++started) pool.emplace_back(run, started);
  } catch (...) {
    // No more threads to be had (a process or memory limit).
  }
  run(0);
  for (std::size_t share = started; share < shares; ++share) run(share);
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

#endif  // UTILS_CONCURRENCY_WORKERS_H_
