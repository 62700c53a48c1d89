// The one failure the programs report about their streams: standard input
// or output failed.
#ifndef UTILS_IO_IO_ERROR_H_
#define UTILS_IO_IO_ERROR_H_

#include <stdexcept>
#include <string>

// Thrown by the reader and the writer; the message is complete
// ("write error: No space left on device") and the drivers print it
// and exit with status 1.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds "<what>: <strerror(err)>".
std::string io_error_message(const char* what, int err);

#endif  // UTILS_IO_IO_ERROR_H_
