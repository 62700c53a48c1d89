// Differential fuzzer of the record reader. Arbitrary bytes go through the
// project's reader (over a pipe fed in small chunks, and over a memory file
// read at once) and its decoder, every processor variant of the decoder
// this machine runs, and through the plain reference of decode_check.h;
// any difference, and any sanitizer report, is a finding.
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fuzz/decode_check.h"
#include "utils/io/line_reader.h"

namespace {

using decode_check::compare_line;
using decode_check::finding;
using decode_check::reference_lines;

// A reader of `fd` whose buffer comes from the previous input: a fresh
// 512 KiB buffer per input would cost more than the rest of the run, and
// stale bytes in it can only make a wrong read easier to see.
RecordReader& reader_of(int fd) {
  static RecordReader reader = make_record_reader(-1);
  std::vector<char> buffer = std::move(reader.buffer);
  reader = RecordReader{};  // the state of a new reader, as make_record_reader leaves it
  reader.fd = fd;
  reader.buffer = std::move(buffer);
  return reader;
}

// The next line, taken without a read whenever one is buffered, as the
// reader thread does within a batch.
bool next_line(RecordReader& reader, std::string_view& line) {
  return read_buffered_record_line(reader, line) || read_record_line(reader, line);
}

// Reads every line from `fd` and compares it as soon as it is handed out,
// since a line is valid only until the next read.
void compare_reader(int fd, const std::vector<std::string>& expected) {
  RecordReader& reader = reader_of(fd);
  std::string_view line;
  std::size_t count = 0;
  while (next_line(reader, line)) {
    if (count == expected.size()) finding("extra line", std::string(line));
    compare_line(line, expected[count++]);
  }
  if (count != expected.size()) finding("missing line", expected[count]);
  if (next_line(reader, line)) finding("line after the end", std::string(line));
}

// Feeds `data` into a pipe in chunks of 1 to 4096 bytes (each written at
// once), waiting until the reader has taken each, so that every read sees
// exactly one chunk and a run can be repeated.
void compare_over_pipe(const std::string& data, const std::vector<std::string>& expected) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::thread writer([&] {
    std::uint64_t state = data.size() * 0x9e3779b97f4a7c15ULL + 1;
    std::size_t done = 0;
    while (done < data.size()) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::size_t chunk = (state >> 33) % 4096 + 1;
      if (state >> 62 == 0) chunk = (state >> 40) % 8 + 1;  // often tiny
      if (chunk > data.size() - done) chunk = data.size() - done;
      int pending = 1;
      while (ioctl(fds[1], FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
      ssize_t put = write(fds[1], data.data() + done, chunk);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    close(fds[1]);
  });
  compare_reader(fds[0], expected);
  writer.join();
  close(fds[0]);
}

void compare_over_memory_file(const std::string& data, const std::vector<std::string>& expected) {
  int fd = memfd_create("records", 0);
  if (fd < 0) std::abort();
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::abort();
  }
  lseek(fd, 0, SEEK_SET);
  compare_reader(fd, expected);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string data(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> expected = reference_lines(data);
  compare_over_pipe(data, expected);
  compare_over_memory_file(data, expected);
  return 0;
}
