// Long calls that Ctrl-C can stop: the work runs on a thread of its own
// with the GIL released while the caller's thread, which alone may run the
// signal handlers, looks at them a few times a second.
#ifndef PYTHON_BINDINGS_INTERRUPTS_H_
#define PYTHON_BINDINGS_INTERRUPTS_H_

#include <atomic>
#include <functional>
#include <stdexcept>

// Thrown by an interrupt check once the caller has asked the work to stop.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Called often by the long loops, from any of their threads; throws
// Interrupted once the work is to stop.
using InterruptCheck = std::function<void()>;

// Runs work(check) with the GIL released on a thread of its own (on this
// one, uninterruptibly, when no thread can be had). Called with the GIL
// held; every 50 ms it runs the signal handlers, and once one raises
// (KeyboardInterrupt on SIGINT) `check` throws, the work is waited for and
// the handler's exception is raised. Otherwise rethrows what the work threw.
void run_interruptible(const std::function<void(const InterruptCheck& check)>& work);

#endif  // PYTHON_BINDINGS_INTERRUPTS_H_
