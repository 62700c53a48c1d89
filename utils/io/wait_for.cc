#include "utils/io/wait_for.h"

#include <poll.h>

#include <cerrno>

#include "utils/io/io_error.h"

void wait_for(int fd, short events, const char* what) {
  pollfd ready{fd, events, 0};
  // An error or hang-up shows up in the read or write that follows.
  while (poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) throw IoError(io_error_message(what, errno));
  }
}
