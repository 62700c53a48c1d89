// What the fuzzers share: files in memory, and how a difference is told.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A file in memory holding `text`, its offset at the start; the caller
// closes it. Its name for open() is fd_path(fd).
inline int memory_file(std::string_view text) {
  int fd = memfd_create("fuzz", 0);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

inline std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Everything `fd` holds, from its start.
inline std::string file_text(int fd) {
  std::string text;
  char block[1 << 14];
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, block, sizeof block, at);
    if (got < 0) std::abort();
    if (got == 0) return text;
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
}

// Reports a difference (with the two sides, cut short) and stops, so that
// libFuzzer keeps the input.
[[noreturn]] inline void finding(std::string_view what, std::string_view got,
                                 std::string_view expected) {
  auto excerpt = [](std::string_view text) { return std::string(text.substr(0, 400)); };
  std::fprintf(stderr, "difference: %.*s\n-- got:\n%s\n-- expected:\n%s\n",
               static_cast<int>(what.size()), what.data(), excerpt(got).c_str(),
               excerpt(expected).c_str());
  std::abort();
}

inline void expect_same(std::string_view what, std::string_view got, std::string_view expected) {
  if (got != expected) finding(what, got, expected);
}

#endif  // TESTS_FUZZ_FUZZ_SUPPORT_H_
