#include "utils/records/decoded_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/memory_file.h"
#include "tests/token_text.h"
#include "utils/io/io_error.h"

namespace {

std::vector<std::string> read_ahead(const std::string& input, const BatchLimits& limits) {
  int fd = memory_file(input);
  std::vector<std::string> records;
  for_each_decoded_record_ahead(
      fd, limits, [&](const std::vector<ItemScore>& d) { records.push_back(describe(d)); });
  close(fd);
  return records;
}

// Token by token, not by operator+, which GCC 12 warns about wrongly here.
void append_token(std::string& text, long item, const char* score) {
  text += '"';
  text += std::to_string(item);
  text += "\":";
  text += score;
}

std::string numbered_lines(int count) {
  std::string input;
  for (int k = 0; k < count; ++k) {
    input += '{';
    append_token(input, k, "0.5");
    for (int t = 0; t < k % 7; ++t) {
      input += ',';
      append_token(input, k * 10 + t, "0.25");
    }
    input += "}\n";
  }
  return input;
}

TEST(DecodedRecords, AheadHandsOverTheSameRecordsInOrder) {
  const std::string input = numbered_lines(20000) + "\n\n{}\n{\"9\":1}";
  const std::vector<std::string> expected = read_alone(input);
  ASSERT_EQ(expected.size(), 20004u);
  EXPECT_EQ(expected.back(), describe({{9, 1.0f}}));  // the last line has no newline
  // Chunks ended by each limit in turn, the tightest ones included, and
  // decoded by no decoder (the consumer alone), one or several.
  for (const BatchLimits& limits :
       {BatchLimits{}, BatchLimits{1, 4096, 1}, BatchLimits{1 << 20, 3, 1},
        BatchLimits{1 << 20, 4096, 3}, BatchLimits{1000, 1000, 0}, BatchLimits{1000, 7, 5}}) {
    EXPECT_EQ(read_ahead(input, limits), expected) << limits.bytes << " bytes, " << limits.lines
                                                   << " lines, " << limits.decoders << " decoders";
  }
}

TEST(DecodedRecords, PreparedRecordsComeInOrderWhoeverPreparesThem) {
  // Keeps the tokens scoring above 0.3, last first: each record changes in
  // length and order, so a record prepared twice, or handed to the wrong
  // place, shows.
  const DecodedRecordPrep prep = [](std::vector<ItemScore>& tokens) {
    std::erase_if(tokens, [](const ItemScore& token) { return !(token.score > 0.3f); });
    std::reverse(tokens.begin(), tokens.end());
  };
  const std::string input = numbered_lines(20000) + "{\"1\":0.9,\"2\":0.1,\"3\":0.8}";
  std::vector<std::string> expected;
  {
    int fd = memory_file(input);
    for_each_decoded_record(
        fd, 1, [&](const std::vector<ItemScore>& d) { expected.push_back(describe(d)); }, prep);
    close(fd);
  }
  ASSERT_EQ(expected.size(), 20001u);
  EXPECT_EQ(expected.back(), describe({{3, 0.8f}, {1, 0.9f}}));
  for (const BatchLimits& limits :
       {BatchLimits{}, BatchLimits{1000, 7, 5}, BatchLimits{1000, 1000, 0}}) {
    int fd = memory_file(input);
    std::vector<std::string> records;
    for_each_decoded_record_ahead(
        fd, limits, [&](const std::vector<ItemScore>& d) { records.push_back(describe(d)); }, prep);
    close(fd);
    EXPECT_EQ(records, expected) << limits.decoders << " decoders";
  }
}

TEST(DecodedRecords, EmptyInputHasNoRecord) {
  EXPECT_TRUE(read_alone("").empty());
  EXPECT_TRUE(read_ahead("", BatchLimits{}).empty());
  EXPECT_EQ(read_ahead("\n", BatchLimits{}), std::vector<std::string>{""});
}

TEST(DecodedRecords, HugeLineBetweenSmallOnes) {
  std::string huge = "{";
  for (int t = 0; t < 300000; ++t) {
    append_token(huge, t, "1");
    huge += ',';
  }
  huge += "\"7\":2}";
  const std::string input = numbered_lines(50) + huge + "\n" + numbered_lines(50);
  const std::vector<std::string> expected = read_alone(input);
  ASSERT_EQ(expected.size(), 101u);
  EXPECT_EQ(read_ahead(input, BatchLimits{4096, 10, 2}), expected);
}

TEST(DecodedRecords, ClosedInputIsReported) {
  // Closed, the descriptor's number is the first a new pipe would take.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  try {
    for_each_decoded_record_ahead(fds[0], BatchLimits{}, [](const std::vector<ItemScore>&) {});
    ADD_FAILURE() << "no error";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "read error: Bad file descriptor");
  }
  close(fds[1]);
}

TEST(DecodedRecords, ReadErrorComesAfterTheRecordsBeforeIt) {
  for (int threads : {1, 4}) {
    int unreadable = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(unreadable, 0);
    int calls = 0;
    try {
      for_each_decoded_record(unreadable, threads, [&](const std::vector<ItemScore>&) { ++calls; });
      ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
      EXPECT_STREQ(error.what(), "read error: Is a directory");
    }
    close(unreadable);
    EXPECT_EQ(calls, 0);
  }
}

// Reads from a pipe that fail part way: once the sink has seen 4 records,
// the descriptor is pointed at a directory and the pipe's writer closes, so
// the reader thread's next read fails in the middle of its third chunk.
TEST(DecodedRecords, ReadErrorPartWayStillHandsOverWhatCameFirst) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string first = numbered_lines(10);
  ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::vector<std::string> records;
  bool swapped = false;
  try {
    for_each_decoded_record_ahead(fds[0], BatchLimits{1 << 20, 4, 1},
                                  [&](const std::vector<ItemScore>& d) {
                                    records.push_back(describe(d));
                                    if (records.size() == 4 && !swapped) {
                                      // The next read meets a directory.
                                      int directory = open("/", O_RDONLY | O_DIRECTORY);
                                      dup2(directory, fds[0]);
                                      close(directory);
                                      close(fds[1]);
                                      swapped = true;
                                    }
                                  });
    ADD_FAILURE() << "no error";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "read error: Is a directory");
  }
  close(fds[0]);
  EXPECT_EQ(records, read_alone(first));
}

TEST(DecodedRecords, SinkFailureStopsAReaderThatWaitsForInput) {
  // The writing end stays open: the reader thread waits for more input
  // until it is told to stop.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = numbered_lines(3);
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  int calls = 0;
  EXPECT_THROW(for_each_decoded_record(fds[0], 4,
                                       [&](const std::vector<ItemScore>&) {
                                         if (++calls == 2) throw std::bad_alloc();
                                       }),
               std::bad_alloc);
  EXPECT_EQ(calls, 2);
  close(fds[0]);
  close(fds[1]);
}

TEST(DecodedRecords, SinkFailureStopsAReaderThatIsAhead) {
  const std::string input = numbered_lines(100000);
  int fd = memory_file(input);
  int calls = 0;
  EXPECT_THROW(for_each_decoded_record_ahead(fd, BatchLimits{1000, 10, 2},
                                             [&](const std::vector<ItemScore>&) {
                                               if (++calls == 25) throw std::runtime_error("stop");
                                             }),
               std::runtime_error);
  EXPECT_EQ(calls, 25);
  close(fd);
}

}  // namespace
