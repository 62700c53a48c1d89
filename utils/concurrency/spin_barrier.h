// A barrier for threads that meet often and briefly: it spins first, since
// the wait is usually far shorter than a sleep, then sleeps, so that a
// thread that waits long leaves its core to the late one (on a busy host,
// yielding in a loop kept the cores busy and the late thread off them).
#ifndef UTILS_CONCURRENCY_SPIN_BARRIER_H_
#define UTILS_CONCURRENCY_SPIN_BARRIER_H_

#include <atomic>

class SpinBarrier {
 public:
  // `threads` (at least 1) must be the number of threads that will meet at
  // it, those actually running and not those asked for.
  explicit SpinBarrier(int threads) : threads_(threads) {}

  // Returns once `threads` calls of this round have arrived; everything each
  // thread wrote before it arrived is then visible to all of them. The last
  // to arrive runs done() first, so that what it records is seen alike by
  // every thread of the round, and stays until the next round is complete.
  template <typename Done>
  void arrive_and_wait(Done done) {
    const unsigned round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      done();
      arrived_.store(0, std::memory_order_relaxed);
      round_.store(round + 1, std::memory_order_release);
      round_.notify_all();
      return;
    }
    for (int spins = 0; round_.load(std::memory_order_acquire) == round; ++spins) {
      if (spins > kSpinsBeforeSleep) {
        round_.wait(round, std::memory_order_acquire);
        return;
      }
    }
  }

  void arrive_and_wait() {
    arrive_and_wait([] {});
  }

 private:
  // A brief spin (some microseconds) catches a partner that is a moment
  // behind; past it the thread sleeps until the round is complete.
  static constexpr int kSpinsBeforeSleep = 4096;

  const int threads_;
  std::atomic<int> arrived_{0};
  std::atomic<unsigned> round_{0};
};

#endif  // UTILS_CONCURRENCY_SPIN_BARRIER_H_
