// The project's own limits: more users or distinct ids than its counters
// hold, or a record longer than its tallies take.
#ifndef UTILS_LIMIT_ERROR_H_
#define UTILS_LIMIT_ERROR_H_

#include <stdexcept>

// Thrown when input passes one of those limits; the message names it
// ("more than 2^31 - 1 users"), and the programs print it and exit with
// status 1.
struct LimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#endif  // UTILS_LIMIT_ERROR_H_
