// Reading record lines from a file descriptor and decoding their tokens.
#ifndef UTILS_RECORD_READER_H_
#define UTILS_RECORD_READER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "utils/types.h"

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

// Appends to `tokens` the non-empty pieces of `source` between any of the
// characters of `delimiters`; `tokens` is not emptied first.
void split(std::vector<std::string_view>& tokens, std::string_view source,
           std::string_view delimiters);

// Strips all leading '{' and then all trailing '}'.
std::string_view clean_record_line(std::string_view line);

// Leading unsigned decimal of [begin, end) as strtoull base 10 reads it:
// blanks skipped, optional sign (minus negates modulo 2^64), saturates at
// 2^64 - 1, 0 when there is no digit.
ItemId parse_item(const char* begin, const char* end);

// Leading number of [begin, end) exactly as strtod reads it in the C locale
// (decimal, hex, inf, nan, blanks, signs, overflow to inf); 0 when none.
double parse_score(const char* begin, const char* end);

// Cleans `line` and appends one ItemScore per comma-separated token to
// `decoded`, stopping at the first token without a colon before any NUL
// byte. Never fails: unreadable items and scores decode as 0.
void decode_record_line(std::string_view line, std::vector<ItemScore>& decoded);

// The same, and also sets `tokens` (emptied first) to the tokens that
// `split` cuts from the cleaned line.
void decode_record_line(std::string_view line, std::vector<std::string_view>& tokens,
                        std::vector<ItemScore>& decoded);

#endif  // UTILS_RECORD_READER_H_
