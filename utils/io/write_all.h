// Writing bytes to a descriptor in full.
#ifndef UTILS_IO_WRITE_ALL_H_
#define UTILS_IO_WRITE_ALL_H_

#include <string_view>

// Writes all of `text` to `fd`, retrying short writes and waiting while a
// non-blocking `fd` is full; throws IoError ("write error: ...") on failure,
// after cutting from a regular file what it had written of `text`. A
// stopping signal (stopping_signal.h) waits until `text` is all written.
void write_all(int fd, std::string_view text);

// write_all for text made of whole lines: on failure only the part of a line
// at the end of what was written is cut, so the whole lines written stay; a
// stopping signal waits only for the end of the line being written.
void write_all_whole_lines(int fd, std::string_view text);

// write_all for a pipe that another thread of this process reads: a
// stopping signal does not wait for it, since that reader may itself be
// held by the signal, and the pipe ends with the process.
void write_all_to_own_pipe(int fd, std::string_view text);

#endif  // UTILS_IO_WRITE_ALL_H_
