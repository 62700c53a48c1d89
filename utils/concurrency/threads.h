// Starting threads when the process may not get all it asks for: a process
// or memory limit refuses a thread with std::system_error, and every output
// is the same for any thread count, so the work goes on with those it got.
#ifndef UTILS_CONCURRENCY_THREADS_H_
#define UTILS_CONCURRENCY_THREADS_H_

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Starts a thread running body(); returns a thread that is not joinable
// when none can be had, and the caller then does the work another way.
template <typename Body>
std::thread try_start_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return std::thread();
  }
}

// Runs work(t, threads) for every t in [0, threads), each on a thread of
// its own, the calling thread taking t = 0: `threads` is `wanted` (at least
// 1) or, when fewer threads can be started, the number started plus one,
// and every call learns it before it begins. Returns `threads` once all
// calls have ended; rethrows the first exception any of them threw.
template <typename Work>
int run_on_threads(int wanted, Work work) {
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    int threads = 0;  // 0 while threads are still being started
    std::exception_ptr failure;
  } gate;
  auto run = [&](int t) {
    try {
      work(t, gate.threads);
    } catch (...) {
      std::lock_guard<std::mutex> hold(gate.lock);
      if (!gate.failure) gate.failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(wanted > 1 ? wanted - 1 : 0));
  } catch (const std::bad_alloc&) {
    wanted = 1;
  }
  for (int t = 1; t < wanted; ++t) {
    std::thread thread = try_start_thread([&gate, &run, t] {
      {
        std::unique_lock<std::mutex> hold(gate.lock);
        gate.opened.wait(hold, [&gate] { return gate.threads != 0; });
      }
      run(t);
    });
    if (!thread.joinable()) break;
    pool.push_back(std::move(thread));
  }
  {
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.threads = static_cast<int>(pool.size()) + 1;
  }
  gate.opened.notify_all();
  run(0);
  for (std::thread& thread : pool) thread.join();
  if (gate.failure) std::rethrow_exception(gate.failure);
  return gate.threads;
}

#endif  // UTILS_CONCURRENCY_THREADS_H_
