// Writing bytes to a descriptor in full.
#ifndef UTILS_IO_WRITE_ALL_H_
#define UTILS_IO_WRITE_ALL_H_

#include <string_view>

// Writes all of `text` to `fd`, retrying short writes and waiting while a
// non-blocking `fd` is full; throws IoError ("write error: ...") on failure,
// after cutting from a regular file what it had written of `text`.
void write_all(int fd, std::string_view text);

// write_all for text made of whole lines: on failure only the part of a line
// at the end of what was written is cut, so the whole lines written stay.
void write_all_whole_lines(int fd, std::string_view text);

#endif  // UTILS_IO_WRITE_ALL_H_
