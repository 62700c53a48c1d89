// Writing whole lines at chosen offsets of a regular file, so that several
// threads write side by side and none waits for another's turn.
#ifndef UTILS_IO_WRITE_AT_H_
#define UTILS_IO_WRITE_AT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// The offset at which text written in place to `fd` starts: its current
// offset when it is a regular file opened without O_APPEND, else -1 (a pipe
// or terminal takes bytes in order only, and an appending file takes every
// write at its end whatever the offset).
std::int64_t in_place_start(int fd);

// What write_lines_at wrote: `kept` bytes from the start of the text, all
// of it or whole lines; `error` is the errno of a failed write, else 0.
struct WrittenAt {
  std::size_t kept;
  int error;
};

// Writes `text` (whole lines) to `fd` at `offset`, retrying short writes.
// Once a stopping signal has come it stops at the end of the line being
// written; on a failure it reports the whole lines written before it. The
// caller holds an UncutWrite while the text is in flight.
WrittenAt write_lines_at(int fd, std::string_view text, std::int64_t offset);

// Ends in-place writing at `end`, the offset after the text kept: cuts the
// file there when `cut` (text past it was written and must go), and leaves
// the file offset there, where writing in order would have left it.
void end_in_place(int fd, std::int64_t end, bool cut);

#endif  // UTILS_IO_WRITE_AT_H_
