/*
 * Puts an errno value into words.
 */
#include "utils/io/io_error.h"

#include <cstring>

std::string io_error_message(const char* what, int err) {
  std::string message(what);
  message += ": ";
  // Copied at once: strerror may reuse its buffer.
  message += std::strerror(err);
  return message;
}
