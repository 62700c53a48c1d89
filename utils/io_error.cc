#include "utils/io_error.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

std::string io_error_message(const char* what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return message;
}

void wait_for(int fd, short events, const char* what) {
  pollfd ready{fd, events, 0};
  // An error or hang-up shows up in the read or write that follows.
  while (poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) throw IoError(io_error_message(what, errno));
  }
}
