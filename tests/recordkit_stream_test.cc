// A log far larger than recordkit's memory bound streams through: the
// sort spills to disk and the record lines come out as from an in-memory
// grouping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>

#include "tests/run_program.h"

namespace {

constexpr int kRows = 2'000'000;
constexpr int kUsers = 200'000;
constexpr int kItems = 20'000;

// Row k of the log, the same for every call with the same generator state.
struct LogRow {
  std::string user, item, score;
};

LogRow next_row(std::mt19937_64& random) {
  return {"user" + std::to_string(random() % kUsers), "item " + std::to_string(random() % kItems),
          std::to_string(random() % 5 + 1) + "." + std::to_string(random() % 10)};
}

TEST(RecordkitStream, GroupsALogLargerThanItsMemoryThroughTheSort) {
  const std::string dir = testing::TempDir() + "recordkit_stream_" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/sort");
  const std::string log = dir + "/log.csv";
  {
    std::ofstream out(log, std::ios::binary);
    out << "user,item,rating\n";
    std::mt19937_64 random(7);
    for (int k = 0; k < kRows; ++k) {
      LogRow row = next_row(random);
      out << row.user << ",\"" << row.item << "\"," << row.score << "\n";
    }
  }
  ProgramIo io;
  io.input_path = log;
  ProgramRun run = run_program(
      {RECORDKIT_BIN, "records", "-H", "-S", "1M", "-T", dir + "/sort", dir + "/items.dict"}, io);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto log_bytes = std::filesystem::file_size(log);
  // recordkit and its sort together: buffers and the items, not the log.
  if (!kSanitized && !running_under_wrapper()) {
    EXPECT_LT(run.peak_rss_kib * 1024, 24 << 20) << "peak RSS " << run.peak_rss_kib << " KiB";
    EXPECT_GT(log_bytes, 48u << 20);
  }

  // The same grouping in memory: users in byte order, rows in log order.
  std::unordered_map<std::string, int> ids;
  std::map<std::string, std::string> lines;
  std::string dictionary;
  std::mt19937_64 random(7);
  for (int k = 0; k < kRows; ++k) {
    LogRow row = next_row(random);
    auto [at, added] = ids.emplace(row.item, static_cast<int>(ids.size()) + 1);
    if (added) dictionary += std::to_string(at->second) + "\t" + row.item + "\n";
    std::string& line = lines[row.user];
    line += (line.empty() ? "{\"" : ",\"") + std::to_string(at->second) + "\":" + row.score;
  }
  std::string expected;
  for (const auto& [user, line] : lines) expected += line + "}\n";
  EXPECT_TRUE(run.out == expected) << "the record lines differ";
  std::ifstream in(dir + "/items.dict", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == dictionary);
  std::filesystem::remove_all(dir);
}

}  // namespace
