// The failure handling both programs' main functions share.
#ifndef UTILS_GUARDED_MAIN_H_
#define UTILS_GUARDED_MAIN_H_

// Runs `body` and returns its status. A failed read or write, exhausted
// memory or a size limit ends with one line on standard error naming the
// cause and status 1. SIGPIPE and SIGXFSZ are ignored so that a closed pipe
// and a file at its size limit are reported like any other write error.
int run_guarded(int (*body)(int, char**), int argc, char** argv);

#endif  // UTILS_GUARDED_MAIN_H_
