#include "utils/io/write_all.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "utils/io/io_error.h"
#include "utils/io/wait_for.h"

namespace {

// Takes back the last `bytes` written to `fd` when it is a regular file, so
// that a write that failed after a short one (a full disk, a size limit)
// leaves no part of a line behind.
void take_back(int fd, std::size_t bytes) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(bytes) && ftruncate(fd, end - static_cast<off_t>(bytes)) == 0) {
    lseek(fd, end - static_cast<off_t>(bytes), SEEK_SET);
  }
}

// Writes all of `text`; on a failure takes back what was written of it,
// or, with `whole_lines`, only the part of a line at its end.
void write_text(int fd, std::string_view text, bool whole_lines) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put >= 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    // Left non-blocking by whoever started us: a full pipe is a wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLOUT, "write error");
      continue;
    }
    int error = errno;
    std::size_t kept = 0;
    if (whole_lines) {
      std::size_t newline = text.substr(0, done).rfind('\n');
      kept = newline == std::string_view::npos ? 0 : newline + 1;
    }
    take_back(fd, done - kept);
    throw IoError(io_error_message("write error", error));
  }
}

}  // namespace

void write_all(int fd, std::string_view text) { write_text(fd, text, false); }

void write_all_whole_lines(int fd, std::string_view text) { write_text(fd, text, true); }
