// Scratch handed from thread to thread: a block given back keeps its room,
// so that the next taker fills it without asking the allocator (with many
// threads, a large block freed is unmapped and every page faulted in again).
#ifndef UTILS_CONCURRENCY_SCRATCH_POOL_H_
#define UTILS_CONCURRENCY_SCRATCH_POOL_H_

#include <mutex>
#include <utility>
#include <vector>

template <typename T>
struct ScratchPool {
  std::mutex lock;
  std::vector<T> spare;
};

// A block given back earlier, or a new one when none is spare.
template <typename T>
T take_scratch(ScratchPool<T>& pool) {
  std::lock_guard<std::mutex> hold(pool.lock);
  if (pool.spare.empty()) return T{};
  T block = std::move(pool.spare.back());
  pool.spare.pop_back();
  return block;
}

// Keeps `block` (emptied by the caller, its room kept) for the next taker.
template <typename T>
void give_scratch(ScratchPool<T>& pool, T block) {
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.spare.push_back(std::move(block));
}

#endif  // UTILS_CONCURRENCY_SCRATCH_POOL_H_
