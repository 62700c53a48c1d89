#include "utils/io/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/io/io_error.h"
#include "utils/io/wait_for.h"

namespace {

constexpr std::size_t kBlockSize = std::size_t{256} * 1024;

// Makes room for at least one more block after `end`, keeping unconsumed
// bytes; the buffer doubles only when a single line outgrows it.
void make_room(RecordReader& reader) {
  std::size_t pending = reader.end - reader.begin;
  if (reader.begin > 0) {
    std::memmove(reader.buffer.data(), reader.buffer.data() + reader.begin, pending);
    reader.begin = 0;
    reader.end = pending;
  }
  if (reader.buffer.size() - reader.end < kBlockSize) {
    reader.buffer.resize(reader.buffer.size() * 2);
  }
}

// Waits until the input can be read, or throws ReadCancelled once the
// reader's cancel descriptor can: a read must not block a run that ends.
void wait_readable_or_cancelled(const RecordReader& reader) {
  pollfd ready[2] = {{reader.fd, POLLIN, 0}, {reader.cancel_fd, POLLIN, 0}};
  while (poll(ready, 2, -1) < 0) {
    if (errno != EINTR) throw IoError(io_error_message("read error", errno));
  }
  if (ready[1].revents != 0) throw ReadCancelled{};
}

// Reads once; returns false at end of input.
bool read_block(RecordReader& reader) {
  make_room(reader);
  for (;;) {
    if (reader.cancel_fd >= 0) wait_readable_or_cancelled(reader);
    ssize_t got =
        ::read(reader.fd, reader.buffer.data() + reader.end, reader.buffer.size() - reader.end);
    if (got > 0) {
      reader.end += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) return false;
    // Left non-blocking by whoever started us: an empty pipe is a wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (reader.cancel_fd < 0) wait_for(reader.fd, POLLIN, "read error");
    } else if (errno != EINTR) {
      throw IoError(io_error_message("read error", errno));
    }
  }
}

}  // namespace

RecordReader make_record_reader(int fd) {
  RecordReader reader;
  reader.fd = fd;
  reader.buffer.resize(2 * kBlockSize);
  return reader;
}

namespace {

// Hands out the next line when the buffer holds all of it; otherwise
// remembers how far it looked, so that no byte is searched twice.
bool take_buffered_line(RecordReader& reader, std::string_view& line) {
  const char* start = reader.buffer.data() + reader.begin;
  std::size_t pending = reader.end - reader.begin;
  if (const void* newline = std::memchr(start + reader.scanned, '\n', pending - reader.scanned)) {
    std::size_t length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    line = std::string_view(start, length);
    reader.begin += length + 1;
    reader.scanned = 0;
    return true;
  }
  reader.scanned = pending;
  return false;
}

// At end of input: the last line when it had no newline.
bool take_last_line(RecordReader& reader, std::string_view& line) {
  if (reader.begin == reader.end) return false;
  line = std::string_view(reader.buffer.data() + reader.begin, reader.end - reader.begin);
  reader.begin = reader.end;
  reader.scanned = 0;
  return true;
}

}  // namespace

bool read_record_line(RecordReader& reader, std::string_view& line) {
  for (;;) {
    if (take_buffered_line(reader, line)) return true;
    if (reader.at_eof || !read_block(reader)) {
      reader.at_eof = true;
      return take_last_line(reader, line);
    }
  }
}

bool read_buffered_record_line(RecordReader& reader, std::string_view& line) {
  if (take_buffered_line(reader, line)) return true;
  return reader.at_eof && take_last_line(reader, line);
}

bool read_record_bytes(RecordReader& reader, std::string_view& bytes) {
  if (reader.begin == reader.end) {
    if (reader.at_eof || !read_block(reader)) {
      reader.at_eof = true;
      return false;
    }
  }
  bytes = std::string_view(reader.buffer.data() + reader.begin, reader.end - reader.begin);
  reader.begin = reader.end;
  reader.scanned = 0;
  return true;
}
