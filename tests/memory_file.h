// Input for the readers' tests: a memory file, so that no test depends on
// the filesystem, and what one reader alone makes of it.
#ifndef TESTS_MEMORY_FILE_H_
#define TESTS_MEMORY_FILE_H_

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/token_text.h"
#include "utils/records/decoded_records.h"

// A descriptor of a memory file holding `input`, at its start; the caller
// closes it.
inline int memory_file(const std::string& input) {
  int fd = memfd_create("input", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The records of `input` as one reader alone hands them out, described.
inline std::vector<std::string> read_alone(const std::string& input) {
  int fd = memory_file(input);
  std::vector<std::string> records;
  for_each_decoded_record(fd, 1,
                          [&](const std::vector<ItemScore>& d) { records.push_back(describe(d)); });
  close(fd);
  return records;
}

#endif  // TESTS_MEMORY_FILE_H_
