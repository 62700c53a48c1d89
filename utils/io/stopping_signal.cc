#include "utils/io/stopping_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

// Both sides use sequentially consistent operations, Dekker-style: a writer
// counts itself in and then looks for a signal, the handler records the
// signal and then looks for writers, so at least one of them sees the other.
std::atomic<int> came_signal{0};
std::atomic<int> writes_in_flight{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

constexpr int kStoppingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The file cut_on_stop names, and its end.
std::atomic<int> cut_fd{-1};
std::atomic<std::int64_t> cut_end{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "the handler needs lock-free atomics");

// Async-signal-safe: the default action, unblocked (the handler runs with
// its signal blocked), raised again.
[[noreturn]] void end_by(int signal) {
  // Writes placed past a gap, or cut short, go: the file keeps the whole
  // lines of its written prefix, as a writer in order would leave it.
  const int fd = cut_fd.load();
  if (fd >= 0) {
    const auto end = static_cast<off_t>(cut_end.load());
    ftruncate(fd, end);
    lseek(fd, end, SEEK_SET);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action of these ends us
}

void on_stopping_signal(int signal) {
  if (came_signal.exchange(signal) != 0) end_by(signal);
  if (writes_in_flight.load() == 0) end_by(signal);
}

}  // namespace

void catch_stopping_signals() {
  for (int signal : kStoppingSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stopping_signal;
    // The rest of the process goes on while a write finishes: its reads and
    // waits must not fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

void cut_on_stop(int fd, std::int64_t end) {
  cut_end.store(end);
  cut_fd.store(fd);
}

bool stopping_signal_came() { return came_signal.load() != 0; }

UncutWrite::UncutWrite() {
  writes_in_flight.fetch_add(1);
  const int signal = came_signal.load();
  if (signal == 0) return;
  if (writes_in_flight.fetch_sub(1) == 1) end_by(signal);
  // A write still in flight ends the process when it is done.
  for (;;) pause();
}

UncutWrite::~UncutWrite() {
  if (writes_in_flight.fetch_sub(1) == 1) {
    const int signal = came_signal.load();
    if (signal != 0) end_by(signal);
  }
}
