// The failure handling both programs' main functions share.
#ifndef UTILS_GUARDED_MAIN_H_
#define UTILS_GUARDED_MAIN_H_

// Runs `body` and returns its status. Any exception ends the run with one
// line on standard error and status 1: a failed read or write (IoError) and
// a passed limit (LimitError) by their message, exhausted memory as "out of
// memory", any other std::exception by its what(), anything else as
// "unknown failure". SIGPIPE and SIGXFSZ are ignored so that a closed pipe
// and a file at its size limit are reported like any other write error;
// SIGINT, SIGTERM and SIGHUP end the run between whole writes
// (catch_stopping_signals).
int run_guarded(int (*body)(int, char**), int argc, char** argv);

#endif  // UTILS_GUARDED_MAIN_H_
