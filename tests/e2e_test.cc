// Runs the built programs with arguments and standard input and checks both
// output streams byte for byte (timestamps masked) and the exit status.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "tests/run_program.h"
#include "tests/sim_output.h"
#include "utils/run_log.h"

namespace {

// Runs the two built programs as black boxes, at paths supplied by build macros. A test feeds
// arguments and input through run_with_input, or through run_program with a ProgramIo when it
// needs closed streams, resource limits or an environment, then checks exit status, output and
// standard error. Expected standard error is assembled from a head helper followed by a report or
// a failure message, after mask_timestamps has replaced the varying times. Output is compared
// exactly where its order is fixed and through canonical_sim_output where ties may swap. Some
// tests take their expectation from a second run of the same program or from cotally's reference.
const std::string pairweave = PAIRWEAVE_BIN;
const std::string cotally = COTALLY_BIN;
const std::string cotally_reference = COTALLY_REFERENCE_BIN;

// The parameters must be passed as the program prints them back, not as they were typed: an
// argument of 0x10 needs "16" here. The counts are what is left after filtering, so tokens dropped
// by the threshold do not add to them.
std::string pairweave_head(const std::string& alpha, const std::string& threshold, int items,
                           int users) {
  return "<time> start... \n alpha " + alpha + "\n threshold " + threshold +
         "\n<time> items num: " + std::to_string(items) +
         "\n<time> users num: " + std::to_string(users) + "\n<time> sort..\n<time> sort finished\n";
}

// Unlike pairweave's head this holds no counts, so it is the same whether a run fails while
// reading or while writing.
std::string cotally_head(const std::string& threshold1, const std::string& threshold2) {
  return "<time> start... \n threshold1 " + threshold1 + "\n threshold2 " + threshold2 + "\n";
}

// Item 9 scores 0.1, under the threshold of 0.5, so only 5 and 7 are counted. The single pair of
// users shares those 2 items and adds 1 / (alpha + 2) = 1/3 to the pair of items. The report's {1,
// 2} agrees with two output lines of one entry each.
TEST(PairweaveEndToEnd, OverviewExample) {
  ProgramRun run =
      run_with_input(pairweave, {"1", "0.5", "0"},
                     "{\"5\":0.9,\"7\":0.8,\"9\":0.1}\n{\"5\":0.9,\"7\":0.8,\"9\":0.1}\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "5\t7:0.333333\n7\t5:0.333333\n");
  EXPECT_EQ(mask_timestamps(run.err),
            pairweave_head("1", "0.5", 2, 2) + pairweave_report({{1, 2}}));
}

// Items 10 and 20 are held by all three users, whose pairs overlap in 2, 3 and 2 items: 1/3 + 1/4
// + 1/3 = 0.916667 with alpha 1. Item 30 shares only the first and third user with them, hence
// 1/4. Item 40 has one user and so gets no line. The input also lacks a final newline, and the
// surplus arguments must change nothing.
TEST(PairweaveEndToEnd, WorkedKernelExampleWithProgress) {
  ProgramRun run = run_with_input(
      pairweave, {"1", "0", "1", "extra", "words"},
      "{\"10\":1,\"20\":1,\"30\":1}\n{\"10\":1,\"20\":1,\"40\":1}\n{\"10\":1,\"20\":1,\"30\":1}");
  EXPECT_EQ(run.status, 0);
  // Equal scores may come in either order.
  EXPECT_EQ(canonical_sim_output(run.out),
            "10\t20:0.916667,30:0.25\n20\t10:0.916667,30:0.25\n30\t10:0.25,20:0.25\n");
  // Progress goes to standard error after a carriage return, with no newline, so it sits directly
  // between the head and the report.
  EXPECT_EQ(mask_timestamps(run.err), pairweave_head("1", "0", 4, 3) + "\r0 of 4\r1 of 4\r2 of 4" +
                                          pairweave_report({{2, 3}}));
}

TEST(PairweaveEndToEnd, ParametersAreLenient) {
  // Both scores lie above every finite threshold used below, so each case keeps one pair of users
  // sharing 2 items and its similarity is 1 / (alpha + 2).
  const std::string input = "{\"1\":0.2,\"2\":0.2}\n{\"1\":0.2,\"2\":0.2}\n";
  struct Case {
    std::vector<std::string> args;
    std::string alpha, threshold;
    bool progress;
    std::string out;
  };
  // Text that is no number reads as 0, and trailing text after a number is dropped. The results
  // follow from alpha: 0 gives 1/2, 16 gives 1/18 = 0.0555556, 1000000 gives 1/1000002, an
  // overflow to infinity gives 0, and -2 makes the divisor 0 and the result inf. The progress word
  // counts as on when it reads as a nonzero integer; 4294967296 is 2^32, whose low 32 bits are
  // zero, and is expected to be off.
  const std::vector<Case> cases = {
      {{"abc", "0.123456789", "0"}, "0", "0.123457", false, "1\t2:0.5\n2\t1:0.5\n"},
      {{"0x10", " 1e-7xyz", "4294967296"},
       "16",
       "1e-07",
       false,
       "1\t2:0.0555556\n2\t1:0.0555556\n"},
      {{"1000000", "-inf", "2"}, "1e+06", "-inf", true, "1\t2:9.99998e-07\n2\t1:9.99998e-07\n"},
      {{"1e40", "0", "-1"}, "inf", "0", true, "1\t2:0\n2\t1:0\n"},
      {{"-2", "0.1", "x"}, "-2", "0.1", false, "1\t2:inf\n2\t1:inf\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_with_input(pairweave, c.args, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(mask_timestamps(run.err), pairweave_head(c.alpha, c.threshold, 2, 2) +
                                            (c.progress ? "\r0 of 2" : "") +
                                            pairweave_report({{1, 2}}))
        << c.args[0];
  }
}

TEST(PairweaveEndToEnd, UsageLine) {
  // Three arguments are the minimum. With fewer, the usage line must be all that is written,
  // although valid records are waiting on standard input.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"1"}, {"1", "0.5"}}) {
    ProgramRun run = run_with_input(pairweave, args, "{\"1\":1,\"2\":1}\n{\"1\":1,\"2\":1}\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage " + pairweave + " alpha threshold show_progress(0/1)\n");
  }
}

// With fewer than two items left no pair can exist, so the run stops after the head, without a
// report. In the last input the score 0 is not above the threshold 0, so item 8 is dropped and the
// second user, down to one entry, is not counted. The first user still counts, because its two
// entries are there even though they name the same item.
TEST(PairweaveEndToEnd, FewerThanTwoItemsEndsWith255) {
  struct Case {
    std::string input;
    int items, users;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, 0}, {"\n\n{}\n", 0, 0}, {"{\"7\":1,\"7\":1}\n{\"7\":1,\"8\":0}\n", 1, 1}}) {
    ProgramRun run = run_with_input(pairweave, {"1", "0", "1"}, c.input);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(mask_timestamps(run.err), pairweave_head("1", "0", c.items, c.users));
  }
}

// Three items are enough to go on, but no two of them share two users: only item 2 is held twice.
// This is a normal end with status 0 and an empty report, unlike the case of too few items.
TEST(PairweaveEndToEnd, NoPairStillReports) {
  ProgramRun run =
      run_with_input(pairweave, {"1", "0", "0"}, "{\"1\":1,\"2\":1}\n{\"2\":1,\"3\":1}");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(mask_timestamps(run.err), pairweave_head("1", "0", 3, 2) + pairweave_report({}));
}

// Two users sharing 150 items: 150 lines of 149 entries, far more than a
// pipe holds, so a reader that goes away is noticed in mid-output.
std::string wide_input() {
  std::string record = "{";
  for (int item = 1; item <= 150; ++item) {
    record.append(item > 1 ? ",\"" : "\"").append(std::to_string(item)).append("\":1");
  }
  record += "}\n";
  return record + record;
}

TEST(EndToEnd, FailedWritesAndReadsAreReported) {
  struct Case {
    const char* name;
    ProgramIo io;
    std::string message;
    bool after_input;  // the failure comes once the input has been read
  };
  // Each failure is set through one ProgramIo field. The two programs must give the same message
  // and status 1, which for the closed pipe also means that they report the error instead of being
  // ended by a signal.
  std::vector<Case> cases(5);
  cases[0] = {"output on /dev/full", {}, "write error: No space left on device", true};
  cases[0].io.output_path = "/dev/full";
  cases[1] = {"output closed", {}, "write error: Bad file descriptor", true};
  cases[1].io.close_output = true;
  cases[2] = {"output piped to head -1", {}, "write error: Broken pipe", true};
  cases[2].io.output_lines = 1;
  cases[3] = {"input a directory", {}, "read error: Is a directory", false};
  cases[3].io.input_path = "/";
  cases[4] = {"input closed", {}, "read error: Bad file descriptor", false};
  cases[4].io.close_input = true;
  for (Case& c : cases) {
    if (c.io.input_path.empty()) c.io.input = wide_input();
    for (const std::string& binary : {pairweave, cotally}) {
      ProgramRun run = run_program({binary, "0.5", "0", "0"}, c.io);
      EXPECT_EQ(run.status, 1) << binary << ", " << c.name;
      // Pairweave prints its counts and sort lines only once the input is read, so a read error
      // cuts its head short after the parameters. The arguments mean different things to each
      // program: 0.5 is alpha for one and threshold1 for the other.
      std::string head = binary == cotally ? cotally_head("0.5", "0")
                         : c.after_input   ? pairweave_head("0.5", "0", 150, 2)
                                           : "<time> start... \n alpha 0.5\n threshold 0\n";
      EXPECT_EQ(mask_timestamps(run.err), head + c.message + "\n") << binary << ", " << c.name;
      // Whatever reached the output is whole lines.
      EXPECT_EQ(sim_output_faults(run.out), "") << binary << ", " << c.name;
      // The reader that leaves after one line has received exactly that line; in the other cases
      // nothing arrives at all.
      if (c.io.output_lines == 1) {
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << binary;
      } else {
        EXPECT_EQ(run.out, "") << binary << ", " << c.name;
      }
    }
  }
}

TEST(EndToEnd, OutputFileAtItsSizeLimitKeepsWholeLines) {
  for (const std::string& binary : {pairweave, cotally}) {
    std::string path = (std::filesystem::temp_directory_path() / "itemsim-output-XXXXXX");
    // mkstemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer. Only the name is needed afterwards, hence the immediate close.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    ProgramIo io;
    io.input = wide_input();
    io.output_path = path;
    io.file_size_limit = 10000;  // a few lines and a part of one more
    ProgramRun run = run_program({binary, "0.5", "0", "0"}, io);
    // The output went to the file, so it is read back from there, and before the file is removed.
    std::ifstream file(path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_EQ(run.status, 1) << binary;
    // Only the end is compared; the leading newline makes sure that the message stands on a line
    // of its own.
    EXPECT_TRUE(run.err.ends_with("\nwrite error: File too large\n")) << binary << run.err;
    EXPECT_FALSE(out.empty()) << binary;
    EXPECT_LE(out.size(), 10000u) << binary;
    EXPECT_EQ(sim_output_faults(out), "") << binary;
  }
}

// Whoever starts the programs may leave their pipes non-blocking; an empty
// or full pipe is then a wait, not an error.
TEST(EndToEnd, NonBlockingPipesAreWaitedFor) {
  for (const std::string& binary : {pairweave, cotally}) {
    ProgramIo io;
    // Blank lines first, so that the input is still arriving when the
    // program starts to read.
    io.input = std::string(200000, '\n') + wide_input();
    ProgramRun expected = run_program({binary, "0.5", "0", "0"}, io);
    // The same io is used again, so the two runs differ only in how their pipes behave.
    io.slow_nonblocking_pipes = true;
    ProgramRun run = run_program({binary, "0.5", "0", "0"}, io);
    EXPECT_EQ(run.status, 0) << binary;
    EXPECT_EQ(canonical_sim_output(run.out), canonical_sim_output(expected.out)) << binary;
    EXPECT_EQ(mask_timestamps(run.err), mask_timestamps(expected.err)) << binary;
  }
}

TEST(EndToEnd, RunningOutOfMemoryIsReported) {
  // The sanitizer runtime and a memory checker reserve far more address
  // space than the limit allows before the program even starts.
  if (kSanitized || running_under_wrapper()) GTEST_SKIP() << "address space is not the program's";
  // 64 << 20 is 67108864 bytes. The long line holds that many spaces besides its tokens, so it
  // cannot fit in memory whole.
  const std::uint64_t limit = 64 << 20;
  std::string huge_line = "{\"1\":1,\"2\":1" + std::string(64 << 20, ' ') + "}\n";
  std::string many_users;
  for (int user = 0; user < 4000000; ++user) many_users += "{\"1\":1,\"2\":1}\n";
  // Four million distinct items: their numbering alone outgrows the limit.
  std::string many_items;
  for (int user = 0; user < 2000000; ++user) {
    // User 0 gets items 0 and 1, user 1 gets 2 and 3, and so on up to 3999999, so no id occurs
    // twice.
    many_items.append("{\"").append(std::to_string(2 * user)).append("\":1,\"");
    many_items.append(std::to_string(2 * user + 1)).append("\":1}\n");
  }
  // The members are references, so the large inputs are not copied into the cases; the strings
  // must outlive the loop.
  struct Case {
    const char* name;
    const std::string& binary;
    const std::string& input;
  };
  for (const Case& c :
       {Case{"a 64 MiB line", pairweave, huge_line}, Case{"a 64 MiB line", cotally, huge_line},
        Case{"4 million users", pairweave, many_users},
        Case{"4 million items", cotally, many_items}}) {
    ProgramIo io;
    io.input = c.input;
    io.address_space_limit = limit;
    ProgramRun run = run_program({c.binary, "0.5", "0", "0"}, io);
    EXPECT_EQ(run.status, 1) << c.binary << ", " << c.name;
    EXPECT_TRUE(run.err.ends_with("\nout of memory\n")) << c.binary << ", " << c.name << run.err;
    EXPECT_EQ(sim_output_faults(run.out), "") << c.binary << ", " << c.name;
  }
}

// An address-space limit ten times the peak holds on many threads: the
// allocator's reservations per thread (64 MiB an arena) must not count
// against it as if they were used.
TEST(EndToEnd, MemoryLimitWellAboveThePeakHolds) {
  if (kSanitized || running_under_wrapper()) GTEST_SKIP() << "address space is not the program's";
  // 6000 users over 3000 items, some with long records: work on every thread.
  std::string input;
  std::uint64_t seed = 1;
  for (int user = 0; user < 6000; ++user) {
    // Most records have 2 to 31 tokens, but every 500th user gets 300 more: user 500 has 2 + 20 +
    // 300 = 322.
    const int items = 2 + user % 30 + (user % 500 == 0 ? 300 : 0);
    input += '{';
    for (int k = 0; k < items; ++k) {
      // A fixed start value and wrapping 64-bit arithmetic make the input the same on every run.
      // Item and score are taken from higher bits, since the lowest bits of such a generator
      // repeat quickly.
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      input.append(k ? ",\"" : "\"").append(std::to_string((seed >> 33) % 3000));
      input.append("\":0.").append(std::to_string((seed >> 20) % 10)).append("1");
    }
    input += "}\n";
  }
  // At 64 MiB an arena, 15 threads could reserve 960 MiB, well past these 384 MiB, while the
  // memory really used must stay below 40 MiB.
  const std::uint64_t limit = std::uint64_t{384} << 20;
  for (const std::string& binary : {pairweave, cotally}) {
    ProgramIo io;
    io.input = input;
    io.environment = {"OMP_NUM_THREADS=15"};
    // The unlimited run comes first: it supplies the expected output and shows that the peak is
    // small enough for the limit to be a fair one.
    ProgramRun free_run = run_program({binary, "1", "0", "0"}, io);
    ASSERT_EQ(free_run.status, 0) << binary << free_run.err;
    EXPECT_LT(free_run.peak_rss_kib, 40 << 10) << binary;
    io.address_space_limit = limit;
    ProgramRun run = run_program({binary, "1", "0", "0"}, io);
    EXPECT_EQ(run.status, 0) << binary << run.err;
    // Megabytes of lists: compared, not printed.
    EXPECT_TRUE(canonical_sim_output(run.out) == canonical_sim_output(free_run.out)) << binary;
    EXPECT_EQ(mask_timestamps(run.err), mask_timestamps(free_run.err)) << binary;
  }
}

// Two items that meet in one record get the neighbour's score times ln 3: 0.8 gives 0.87889 and
// 0.9 gives 0.988751. In the second run the thresholds differ by role. An item needs a score above
// threshold1 to have a line and one above threshold2 to be listed as a neighbour, so item 2 with
// 0.3 appears under item 1 but has no line itself.
TEST(CotallyEndToEnd, WorkedExamples) {
  ProgramRun run = run_with_input(cotally, {"0.5", "0.5", "0"}, "{\"7\":0.9,\"9\":0.8}\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "7\t9:0.87889\n9\t7:0.988751\n");
  EXPECT_EQ(mask_timestamps(run.err), cotally_head("0.5", "0.5") + cotally_report({{1, 2}}));

  run = run_with_input(cotally, {"0.5", "0.2", "1"}, "{\"1\":0.9,\"2\":0.3}");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "1\t2:0.329584\n");
  EXPECT_EQ(mask_timestamps(run.err), cotally_head("0.5", "0.2") + cotally_report({{1, 1}}));
}

// Outputs are compared without canonical form, which works because cotally's order is fully
// determined.
TEST(CotallyEndToEnd, ProgressWordIsIgnored) {
  const std::string input = "{\"1\":0.9,\"2\":0.3,\"3\":0.6}\n{\"3\":0.7,\"1\":0.2}\n";
  ProgramRun base = run_with_input(cotally, {"0.1", "0.1", "0"}, input);
  for (const char* word : {"1", "yes", "-7"}) {
    ProgramRun run = run_with_input(cotally, {"0.1", "0.1", word, "more"}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, base.out);
    EXPECT_EQ(mask_timestamps(run.err), mask_timestamps(base.err));
  }
}

TEST(CotallyEndToEnd, UsageLineGoesToStandardOutput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"1"}, {"1", "0.5"}}) {
    ProgramRun run = run_with_input(cotally, args, "{\"1\":1,\"2\":1}\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "usage " + cotally + " threshold1 threshold2 show_progress(0/1)\n");
    EXPECT_EQ(run.err, "");
  }
}

// Empty input is a success here, whereas pairweave ends with 255. In the second input "abc" reads
// as 0, so all three items pass threshold1, but item 1 is alone in its record and 0.1 does not
// pass threshold2 for the other two.
TEST(CotallyEndToEnd, NothingKeptIsACompleteRun) {
  for (const std::string& input :
       {std::string(""), std::string("{\"1\":0.9}\n{\"2\":0.1,\"3\":0.1}\n")}) {
    ProgramRun run = run_with_input(cotally, {"abc", "0.5", "0"}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(mask_timestamps(run.err), cotally_head("0", "0.5") + cotally_report({}));
  }
}

// The ids are 2^32, 0 and 2^64 - 1, which a 32-bit or signed type would change or misorder. Lines
// go by ascending unsigned id, and neighbours by descending score.
TEST(CotallyEndToEnd, WideIdsAreWrittenBack) {
  ProgramRun run = run_with_input(cotally, {"0", "0", "0"},
                                  "{\"4294967296\":0.6,\"0\":0.5,\"18446744073709551615\":0.7}\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "0\t18446744073709551615:0.769029,4294967296:0.659167\n"
            "4294967296\t18446744073709551615:0.769029,0:0.549306\n"
            "18446744073709551615\t4294967296:0.659167,0:0.549306\n");
}

TEST(CotallyEndToEnd, MatchesTheReferenceProgram) {
  // Repeated items, odd tokens, wide ids, scores equal to the thresholds;
  // few enough items that no line reaches the cut at 300.
  std::string input;
  unsigned state = 12345;
  // Unsigned overflow wraps, so the sequence is fixed. The shift drops the low bits, which have
  // short periods in this kind of generator. The moduli 12 and 9 below are the lengths of the two
  // arrays and must change with them.
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  const char* ids[] = {
      "1", "2", "3", "4294967296", "4294967297", "18446744073709551615", "9223372036854775808",
      "0", "7", "x", "8",          "9"};
  const char* scores[] = {"0.5", "0.25", "1", "0", "-0.5", "0.75", "1e-3", "0.3", "2"};
  for (int line = 0; line < 300; ++line) {
    // Every seventh line lacks its opening brace and every fifth ends in a carriage return, so
    // damaged records and foreign line ends are compared as well.
    input += line % 7 == 0 ? "" : "{";
    int tokens = static_cast<int>(next() % 9);
    for (int k = 0; k < tokens; ++k) {
      if (k > 0) input += ",";
      input += '"';
      input += ids[next() % 12];
      input += "\":";
      input += scores[next() % 9];
    }
    input += line % 5 == 0 ? "}\r\n" : "}\n";
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"0.25", "0.5", "0"}, {"0.5", "0.25", "0"}, {"-0.5", "0", "1"}, {"abc", "0.3", "x"}}) {
    ProgramRun run = run_with_input(cotally, args, input);
    ProgramRun reference = run_with_input(cotally_reference, args, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.status, reference.status);
    // Without this check, two programs that both wrote nothing would count as agreeing.
    EXPECT_NE(run.out, "");
    EXPECT_EQ(run.out, reference.out) << args[0];
    EXPECT_EQ(mask_timestamps(run.err), mask_timestamps(reference.err)) << args[0];
  }
}

TEST(CotallyEndToEnd, EqualScoresGoInAscendingId) {
  // Whatever order the items are met in, and at the cut at 300 too: item 0
  // with 400 neighbours of one score, met from the highest id down, keeps
  // the 300 lowest. -0 and +0 are equal scores as well.
  std::string many;
  std::string kept;
  for (int k = 1399; k >= 1000; --k) {
    many += "{\"0\":1,\"";
    many += std::to_string(k);
    many += "\":1}\n";
  }
  for (int k = 1000; k < 1300; ++k) {
    if (k > 1000) kept += ',';
    kept += std::to_string(k);
    kept += ":1.09861";
  }
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string head;  // the first line
  };
  for (const Case& c : {
           Case{{"0", "0", "0"}, "{\"1\":1,\"2\":1,\"3\":1}\n", "1\t2:1.09861,3:1.09861\n"},
           Case{{"0", "0", "0"}, "{\"3\":1,\"2\":1,\"1\":1}\n", "1\t2:1.09861,3:1.09861\n"},
           Case{{"-1", "-1", "0"}, "{\"1\":0,\"3\":0,\"2\":-0}\n", "1\t2:-0,3:0\n"},
           Case{{"0", "0", "0"}, many, "0\t" + kept + "\n"},
       }) {
    ProgramRun run = run_with_input(cotally, c.args, c.input);
    EXPECT_EQ(run.status, 0);
    // Only the first line is compared. Had the output no newline, find would return npos, npos + 1
    // wraps to 0 and the empty string fails the comparison. The failure text is cut to 60
    // characters because one input is long.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.head) << c.input.substr(0, 60);
  }
}

TEST(CotallyEndToEnd, OneItemAMillionTimesInALineFinishes) {
  // Pairing the tokens one by one would take 10^12 steps.
  const int times = 1000000;
  std::string input = "{\"7\":0.5";
  // Halfway through, item 8 goes in just before a 7, so it has 500000 repeats of 7 on each side,
  // and 7 still occurs exactly a million times.
  for (int k = 1; k < times; ++k) input += k == times / 2 ? ",\"8\":0.7,\"7\":0.5" : ",\"7\":0.5";
  input += ",\"9\":0.9}\n{\"8\":0.7,\"9\":0.9}\n";
  ProgramRun run = run_with_input(cotally, {"0", "0", "0"}, input);
  EXPECT_EQ(run.status, 0);

  // 7 gets each neighbour's score once per repeat of 7 and pair of
  // positions, twice each: (7, 8) and (7, 9) count 2 * 10^6, their sums are
  // 0.7 and 0.9 added up that often in float (drifting from 1.4e6 and
  // 1.8e6). 8 and 9 get 7's 0.5 as often (1e6 exactly) and each other's
  // score 4 times. Worked out apart from the programs.
  EXPECT_EQ(run.out,
            "7\t9:13.177,8:10.5194\n"
            "8\t7:7.45706,9:1.61258\n"
            "9\t7:7.45706,8:1.25423\n");
  // The expected scores fit the mean neighbour score times ln(1.5 * count), with the count doubled
  // as above. For 8 and 9, who meet in both lines, 0.9 * ln 6 = 1.61258 and 0.7 * ln 6 = 1.25423;
  // for 7 as a neighbour, 0.5 * ln(3 * 10^6) = 7.45706.
  EXPECT_EQ(mask_timestamps(run.err), cotally_head("0", "0") + cotally_report({{2, 3}}));
}

}  // namespace
