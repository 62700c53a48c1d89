// The programs' output does not depend on how many threads they use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "tests/run_program.h"

namespace {

// Records that reach every path: an item held by every user and one by
// most (scored by all threads together), items past 50 users and below
// (both sides of the repeat rule), repeated tokens, scores on both sides
// of the thresholds.
std::string mixed_records() {
  std::mt19937_64 random(77);
  std::string text;
  for (int u = 0; u < 2500; ++u) {
    text += "{\"1\":0.9";
    if (random() % 10 < 6) text += ",\"2\":0.8";
    int length = 1 + static_cast<int>(random() % 10);
    for (int t = 0; t < length; ++t) {
      unsigned long long item = 3 + (random() % 7 == 0 ? random() % 20 : random() % 400);
      std::string token = ",\"";
      token += std::to_string(item);
      token += "\":0.";
      token += std::to_string(random() % 10);
      text += token;
      if (random() % 50 == 0) text += token;
    }
    text += "}\n";
  }
  return text;
}

ProgramRun run_on_threads(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& input, int threads) {
  ProgramIo io;
  io.input = input;
  io.environment.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun run = run_program(argv, io);
  run.err = mask_timestamps(run.err);
  return run;
}

TEST(Threads, OutputIsTheSameForAnyThreadCount) {
  const std::string input = mixed_records();
  const struct {
    std::string binary;
    std::vector<std::string> args;
  } runs[] = {{PAIRWEAVE_BIN, {"1", "0.3", "1"}},
              {PAIRWEAVE_BIN, {"0.5", "0", "0"}},
              {COTALLY_BIN, {"0.3", "0.1", "0"}},
              {COTALLY_BIN, {"0", "0.5", "0"}}};
  for (const auto& r : runs) {
    ProgramRun one = run_on_threads(r.binary, r.args, input, 1);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_FALSE(one.out.empty());
    for (int threads : {2, 3, 8}) {
      ProgramRun many = run_on_threads(r.binary, r.args, input, threads);
      EXPECT_EQ(many.status, 0);
      EXPECT_EQ(many.out, one.out) << r.binary << " on " << threads << " threads";
      EXPECT_EQ(many.err, one.err) << r.binary << " on " << threads << " threads";
    }
  }
}

// Several megabytes, so that the reader thread fills many batches, with
// lines that take the plain rules among the usual ones: blanks, a carriage
// return, NULs, no colon, signs, exponents, long ids, a long line.
std::string records_with_odd_lines() {
  std::mt19937_64 random(5);
  const std::string odd[] = {"{\"1\":0.9, \"2\":0.8}",
                             "{\"1\":0.9,\"2\":0.8}\r",
                             std::string("{\"1\":0.9,\"2\0\":0.8,\"3\":0.7}", 24),
                             "{\"1\":0.9,\"2\",\"3\":0.7}",
                             "{\"1\":+0.9,\"2\":8e-1,\"3\":0x1p-1}",
                             "{\"123456789012345678\":0.9,\"2\":0.8}",
                             "",
                             "{}"};
  std::string text;
  for (int u = 0; u < 30000; ++u) {
    if (random() % 20 == 0) {
      text += odd[random() % std::size(odd)];
    } else {
      text += '{';
      int length = 1 + static_cast<int>(random() % (u % 3000 == 0 ? 1500 : 12));
      for (int t = 0; t < length; ++t) {
        if (t > 0) text += ',';
        text += '"';
        text += std::to_string(1 + random() % 5000);
        text += "\":0.";
        text += std::to_string(random() % 1000000);
      }
      text += '}';
    }
    text += '\n';
  }
  return text;
}

TEST(Threads, ReadingAheadChangesNothing) {
  const std::string input = records_with_odd_lines();
  for (const auto& [binary, args] :
       {std::pair<std::string, std::vector<std::string>>{PAIRWEAVE_BIN, {"1", "0.5", "0"}},
        {COTALLY_BIN, {"0.5", "0.3", "0"}}}) {
    ProgramRun one = run_on_threads(binary, args, input, 1);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_FALSE(one.out.empty());
    ProgramRun four = run_on_threads(binary, args, input, 4);
    EXPECT_EQ(four.status, 0);
    EXPECT_EQ(four.out, one.out) << binary;
    EXPECT_EQ(four.err, one.err) << binary;
  }
}

// What the file at `path` holds.
std::string file_text(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[1 << 16];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

// A regular file as standard output, as a shell hands it over: new, after
// text written before the program (`{ echo ...; program; } > file`),
// appending (`>>`), or over a longer file at its start (`1<>`). Each
// thread count writes the file as the pipe gets it, and leaves the offset
// (shared with the shell) where writing in order leaves it.
TEST(Threads, AFileGetsWhatAPipeGets) {
  // 4000 users holding 20 of 3000 items: megabytes of lines, in many chunks.
  std::mt19937_64 random(3);
  std::string input;
  for (int u = 0; u < 4000; ++u) {
    input += '{';
    for (int k = 0; k < 20; ++k) {
      input += (k ? ",\"" : "\"") + std::to_string(random() % 3000) + "\":0." +
               std::to_string(1 + random() % 9);
    }
    input += "}\n";
  }
  const std::string before = "lines written before\n";
  const std::string longer(3u << 20, 'x');
  const struct {
    const char* what;
    std::string held;  // in the file when the program starts
    int flags;
    bool at_end;  // the offset starts after what the file holds
  } files[] = {
      {"a new file", "", O_WRONLY | O_TRUNC, false},
      {"after text", before, O_WRONLY, true},
      {"appending", before, O_WRONLY | O_APPEND, true},
      {"over a longer file", longer, O_WRONLY, false},
  };
  const std::string path =
      std::filesystem::temp_directory_path() / ("itemsim-threads-file-" + std::to_string(getpid()));
  for (const auto& [binary, args] :
       {std::pair<std::string, std::vector<std::string>>{PAIRWEAVE_BIN, {"1", "0", "0"}},
        {COTALLY_BIN, {"0", "0", "0"}}}) {
    const ProgramRun piped = run_on_threads(binary, args, input, 1);
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_GT(piped.out.size(), 1u << 20);
    for (const auto& file : files) {
      for (int threads : {2, 8}) {
        const std::string where =
            binary + " on " + std::to_string(threads) + " threads, " + file.what;
        {
          std::FILE* made = std::fopen(path.c_str(), "wb");
          ASSERT_NE(made, nullptr);
          std::fwrite(file.held.data(), 1, file.held.size(), made);
          std::fclose(made);
        }
        const int fd = open(path.c_str(), file.flags);
        ASSERT_GE(fd, 0);
        if (file.at_end) lseek(fd, 0, SEEK_END);
        ProgramIo io;
        io.input = input;
        io.output_fd = fd;
        io.environment.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProgramRun run = run_program(argv, io);
        EXPECT_EQ(run.status, 0) << where;
        EXPECT_EQ(mask_timestamps(run.err), piped.err) << where;
        const std::size_t start = file.at_end ? file.held.size() : 0;
        std::string want = file.held.substr(0, start) + piped.out;
        if (want.size() < file.held.size()) want += file.held.substr(want.size());
        const std::string got = file_text(path);
        EXPECT_EQ(got.size(), want.size()) << where;
        EXPECT_TRUE(got == want) << where;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(start + piped.out.size())) << where;
        close(fd);
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
