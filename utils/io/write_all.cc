#include "utils/io/write_all.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "utils/io/io_error.h"
#include "utils/io/stopping_signal.h"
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

// Where `text` may stop once `done` bytes of it are written: there, when
// it ends a line (or nothing was written), else past the next newline.
std::size_t end_of_line(std::string_view text, std::size_t done) {
  if (done == 0 || text[done - 1] == '\n') return done;
  std::size_t newline = text.find('\n', done);
  return newline == std::string_view::npos ? text.size() : newline + 1;
}

// Writes all of `text`; on a failure takes back what was written of it,
// or, with `whole_lines`, only the part of a line at its end. With
// `whole_lines`, a stopping signal cuts the text at the end of the line
// being written, so that a slow reader does not hold the process up.
void write_text(int fd, std::string_view text, bool whole_lines) {
  std::size_t end = text.size();
  std::size_t done = 0;
  while (done < end) {
    if (whole_lines && stopping_signal_came()) {
      end = end_of_line(text, done);
      if (done == end) break;
    }
    ssize_t put = ::write(fd, text.data() + done, end - done);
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

void write_all(int fd, std::string_view text) {
  const UncutWrite uncut;
  write_text(fd, text, false);
}

void write_all_whole_lines(int fd, std::string_view text) {
  const UncutWrite uncut;
  write_text(fd, text, true);
}

void write_all_to_own_pipe(int fd, std::string_view text) { write_text(fd, text, false); }
