#include "utils/io/write_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/io/stopping_signal.h"

namespace {

// Where `text` may stop once `done` bytes of it are written: there, when
// it ends a line (or nothing was written), else past the next newline.
std::size_t end_of_line(std::string_view text, std::size_t done) {
  if (done == 0 || text[done - 1] == '\n') return done;
  const std::size_t newline = text.find('\n', done);
  return newline == std::string_view::npos ? text.size() : newline + 1;
}

}  // namespace

std::int64_t in_place_start(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  // Linux places every write to an appending file at its end, pwrite's too.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return -1;
  const off_t start = lseek(fd, 0, SEEK_CUR);
  return start < 0 ? -1 : static_cast<std::int64_t>(start);
}

WrittenAt write_lines_at(int fd, std::string_view text, std::int64_t offset) {
  std::size_t end = text.size();
  std::size_t done = 0;
  while (done < end) {
    // A stop waits only for the line being written.
    if (stopping_signal_came()) {
      end = end_of_line(text, done);
      if (done == end) break;
    }
    const ssize_t put = ::pwrite(fd, text.data() + done, end - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put >= 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    const int error = errno;
    const std::size_t newline = text.substr(0, done).rfind('\n');
    return {newline == std::string_view::npos ? 0 : newline + 1, error};
  }
  return {done, 0};
}

void end_in_place(int fd, std::int64_t end, bool cut) {
  if (cut) {
    // Nothing can be done about a file that cannot be cut; the failure
    // that made the cut needed is reported anyway.
    [[maybe_unused]] int ignored = ftruncate(fd, static_cast<off_t>(end));
  }
  lseek(fd, static_cast<off_t>(end), SEEK_SET);
}
