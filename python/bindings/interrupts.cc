#include "python/bindings/interrupts.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/concurrency/threads.h"

namespace py = pybind11;

namespace {

// Often enough that an interrupt is felt at once, seldom enough that the
// waiting costs nothing.
constexpr std::chrono::milliseconds kSignalPoll{50};

}  // namespace

void run_interruptible(const std::function<void(const InterruptCheck& check)>& work) {
  std::atomic<bool> stop{false};
  const InterruptCheck check = [&stop] {
    if (stop.load(std::memory_order_relaxed)) throw Interrupted();
  };
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;
  std::thread worker;
  {
    py::gil_scoped_release release;
    worker = try_start_thread([&] {
      try {
        work(check);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      ended.notify_all();
    });
    if (!worker.joinable()) {
      work(check);
      return;
    }
  }
  // Signal handlers run only on the main thread, and only with the GIL.
  std::optional<py::error_already_set> raised;
  for (;;) {
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> hold(lock);
      if (ended.wait_for(hold, kSignalPoll, [&done] { return done; })) break;
    }
    if (!raised && PyErr_CheckSignals() != 0) {
      raised.emplace();  // takes the handler's exception
      stop.store(true, std::memory_order_relaxed);
    }
  }
  {
    py::gil_scoped_release release;
    worker.join();
  }
  if (raised) throw *raised;
  if (failure) std::rethrow_exception(failure);
}
