// Input for the readers' tests: a memory file, so that no test depends on
// the filesystem.
#ifndef TESTS_MEMORY_FILE_H_
#define TESTS_MEMORY_FILE_H_

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

// A descriptor of a memory file holding `input`, at its start; the caller
// closes it.
inline int memory_file(const std::string& input) {
  int fd = memfd_create("input", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

#endif  // TESTS_MEMORY_FILE_H_
