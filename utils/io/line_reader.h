// Reading record lines from a file descriptor.
#ifndef UTILS_IO_LINE_READER_H_
#define UTILS_IO_LINE_READER_H_

#include <cstddef>
#include <string_view>
#include <vector>

// Block reader over a file descriptor; lines are handed out as views into
// its buffer, so a line costs no copy unless it straddles two blocks.
struct RecordReader {
  int fd = 0;
  std::vector<char> buffer;
  std::size_t begin = 0;    // first unconsumed byte
  std::size_t end = 0;      // one past the last byte read
  std::size_t scanned = 0;  // bytes from `begin` known to hold no newline
  bool at_eof = false;
  // When not -1, a descriptor that becomes readable to cancel a waiting read.
  int cancel_fd = -1;
};

// Thrown by read_record_line when the reader's cancel descriptor became
// readable while it waited for input.
struct ReadCancelled {};

// A reader of `fd` with a 256 KiB block.
RecordReader make_record_reader(int fd);

// Sets `line` to the next line without its newline (a carriage return stays)
// and returns true; returns false at end of input. `line` is valid until the
// next call. A final line without newline is returned like any other.
// Throws IoError ("read error: ...") when the descriptor cannot be read, and
// ReadCancelled (see cancel_fd).
bool read_record_line(RecordReader& reader, std::string_view& line);

// Like read_record_line, but never reads: returns false when the lines
// already read in are used up (at end of input as well).
bool read_buffered_record_line(RecordReader& reader, std::string_view& line);

// Sets `bytes` to every byte read in and not yet handed out, reading a
// block when there is none, and consumes them; returns false at end of
// input. For parsers of their own line syntax: no line is ever held whole.
bool read_record_bytes(RecordReader& reader, std::string_view& bytes);

#endif  // UTILS_IO_LINE_READER_H_
