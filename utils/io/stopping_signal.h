// Stopping signals (SIGINT, SIGTERM, SIGHUP) that end the process only
// between writes, so that a stopped run leaves whole writes behind.
#ifndef UTILS_IO_STOPPING_SIGNAL_H_
#define UTILS_IO_STOPPING_SIGNAL_H_

#include <cstdint>

// Installs the handler of the stopping signals, leaving ignored those the
// process was started ignoring. A signal ends the process at once when no
// write is in flight, otherwise when the last one in flight ends; a second
// one ends it at once. Ending is by the signal itself (default action), so
// the parent sees what killed it.
void catch_stopping_signals();

// True once a stopping signal has come: a write in flight may then stop at
// the end of a line.
bool stopping_signal_came();

// While `fd` is not -1, ending by a stopping signal first cuts the regular
// file `fd` to `end` bytes and leaves its offset there: the whole lines that
// writers placing text at offsets have written so far. Calls move the end;
// a call with fd -1 ends the cutting.
void cut_on_stop(int fd, std::int64_t end);

// Marks a write that a stopping signal must not cut, for its lifetime.
// Made after a signal came, it ends the process (or, with other writes in
// flight, waits for the last of them to end it); its end ends the process
// when a signal came meanwhile and no other write is in flight.
class UncutWrite {
 public:
  UncutWrite();
  ~UncutWrite();
  UncutWrite(const UncutWrite&) = delete;
  UncutWrite& operator=(const UncutWrite&) = delete;
};

#endif  // UTILS_IO_STOPPING_SIGNAL_H_
