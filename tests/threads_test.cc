// The programs' output does not depend on how many threads they use.
#include <gtest/gtest.h>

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

}  // namespace
