// How many worker threads the heavy phases use, and running work in shares
// over them.
#ifndef UTILS_CONCURRENCY_WORKERS_H_
#define UTILS_CONCURRENCY_WORKERS_H_

#include <algorithm>
#include <cstddef>

#include "utils/concurrency/threads.h"

// OMP_NUM_THREADS when it holds a positive integer (at most 1024),
// otherwise the number of cores this process may run on; at least 1.
int worker_count();

// With more than four threads, has the allocator give freed memory back to
// the system soon rather than keep it in each thread's heap, so that a run
// on many threads peaks near the memory of one; with up to four, changes
// nothing.
void return_freed_memory_with_threads(int threads);

// Runs work(begin, end) over consecutive shares of [0, count), one share to
// a thread on up to `threads` threads, the calling thread taking the first.
// When fewer threads can be started, [0, count) is cut into as many shares
// as there are threads. Rethrows the first failure once every share has
// stopped.
template <typename Work>
void run_in_shares(std::size_t count, int threads, Work work) {
  const std::size_t wanted = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count));
  run_on_threads(static_cast<int>(wanted), [&](int t, int shares) {
    const auto share = static_cast<std::size_t>(t);
    const auto cut = static_cast<std::size_t>(shares);
    work(count * share / cut, count * (share + 1) / cut);
  });
}

// Runs work(k) for every k in [0, count), each on a thread of its own as
// far as threads can be started, the rest in turn on the threads that
// were; each k stays one unit of work whatever the thread count.
template <typename Work>
void run_each(std::size_t count, Work work) {
  run_in_shares(count, static_cast<int>(count), [&work](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) work(k);
  });
}

#endif  // UTILS_CONCURRENCY_WORKERS_H_
