// Huge and hostile inputs end to end: each run must end with its defined
// result, and the program's peak memory must stay in proportion to its input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "tests/run_program.h"
#include "tests/sim_output.h"

namespace {

const std::string pairweave = PAIRWEAVE_BIN;
const std::string cotally = COTALLY_BIN;
const std::string pairweave_reference = PAIRWEAVE_REFERENCE_BIN;
const std::string cotally_reference = COTALLY_REFERENCE_BIN;

// Peak RSS allowed for `input_bytes` of input: a start-up allowance plus
// `factor` times the input. A line sits in the read buffer, which doubles as
// the line grows, and each of its tokens takes 32 bytes in the token and
// decoded lists: about 6 times the input for tokens like "3":0.1 and 18
// times for the densest possible ones (":,").
long rss_bound_kib(std::size_t input_bytes, double factor) {
  // The sanitizer runtime shadows memory and holds freed blocks back.
  if (kSanitized) factor *= 2;
  double base_mib = kSanitized ? 512 : 64;
  return static_cast<long>(base_mib * 1024 + factor * static_cast<double>(input_bytes) / 1024);
}

// Inputs go through a file, not through this process's memory: a child's
// peak RSS starts from the pages it shares with this process at fork.
struct InputFile {
  std::string path;
  std::FILE* file = nullptr;
  std::size_t size = 0;
  InputFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "itemsim-input-XXXXXX");
    int fd = mkstemp(pattern.data());
    if (fd >= 0) file = fdopen(fd, "w");
    path = pattern;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (file) std::fclose(file);
    std::remove(path.c_str());
  }
};

void put(InputFile& input, std::string_view text, std::size_t times = 1) {
  for (std::size_t k = 0; k < times; ++k) std::fwrite(text.data(), 1, text.size(), input.file);
  input.size += text.size() * times;
}

// Runs `binary` on the finished `input`, checking its memory and the form of
// its output.
ProgramRun run_checked(const std::string& binary, const std::vector<std::string>& args,
                       InputFile& input, double factor = 8) {
  if (input.file) {
    EXPECT_EQ(std::fflush(input.file), 0);
  }
  ProgramIo io;
  io.input_path = input.path;
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun run = run_program(argv, io);
  if (!running_under_wrapper()) {
    EXPECT_LE(run.peak_rss_kib, rss_bound_kib(input.size, factor))
        << binary << ": peak RSS against " << input.size / 1024 << " KiB of input";
  }
  EXPECT_EQ(sim_output_faults(run.out), "") << binary;
  return run;
}

// What both programs write for records that, once decoded, are two users
// holding items 1 and 2 with score 0.9 (alpha 1, thresholds 0.5).
void expect_the_pair_of_1_and_2(InputFile& input, const std::string& what, double factor = 8) {
  ProgramRun run = run_checked(pairweave, {"1", "0.5", "0"}, input, factor);
  EXPECT_EQ(run.status, 0) << what;
  EXPECT_EQ(run.out, "1\t2:0.333333\n2\t1:0.333333\n") << what;
  EXPECT_EQ(mask_timestamps(run.err),
            "<time> start... \n alpha 1\n threshold 0.5\n<time> items num: 2\n<time> users num: "
            "2\n<time> sort..\n<time> sort finished\n" +
                pairweave_report({{1, 2}}))
      << what;
  run = run_checked(cotally, {"0.5", "0.5", "0"}, input, factor);
  EXPECT_EQ(run.status, 0) << what;
  EXPECT_EQ(run.out, "1\t2:1.61258\n2\t1:1.61258\n") << what;
  EXPECT_EQ(mask_timestamps(run.err),
            "<time> start... \n threshold1 0.5\n threshold2 0.5\n" + cotally_report({{1, 2}}))
      << what;
}

const std::string pair_record = "{\"1\":0.9,\"2\":0.9}";

TEST(Adversarial, LineOf256MiB) {
  // Item 1 first and item 2 last, with 33 million tokens below the
  // thresholds between them: both ends must come through.
  const std::size_t length = std::size_t{256} << 20;
  const std::string head = "{\"1\":0.9", tail = "\"2\":0.9}", filler = "\"3\":0.1,";
  std::size_t room = length - head.size() - 1 - tail.size();
  InputFile input;
  put(input, head);
  // Blanks after the first score, which its conversion ignores, make the
  // length exact.
  put(input, " ", room % filler.size());
  put(input, ",");
  put(input, filler, room / filler.size());
  put(input, tail);
  ASSERT_EQ(input.size, length);
  put(input, "\n" + pair_record + "\n");
  expect_the_pair_of_1_and_2(input, "a line of 256 MiB");
}

TEST(Adversarial, LineOfTheDensestTokens) {
  // 16 million tokens ":", each decoded as item 0 with score 0.
  InputFile input;
  put(input, "{");
  put(input, ":,", std::size_t{16} << 20);
  put(input, "}\n" + pair_record + "\n" + pair_record + "\n");
  expect_the_pair_of_1_and_2(input, "a line of the densest tokens", 24);
}

void put_one_item_a_million_times(InputFile& input) {
  put(input, "{");
  put(input, "\"7\":0.9,", 1000000);
  put(input, "\"8\":0.9}\n{\"7\":0.9,\"8\":0.9}\n");
}

TEST(Adversarial, LineOfOneItemAMillionTimesForPairweave) {
  // User 0 holds 7 a million times and 8 once; user 1 holds 7 and 8. The
  // common users of 7 and 8 are 0 and 1, whose overlap is 2.
  InputFile input;
  put_one_item_a_million_times(input);
  ProgramRun run = run_checked(pairweave, {"1", "0.5", "0"}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "7\t8:0.333333\n8\t7:0.333333\n");
  EXPECT_TRUE(mask_timestamps(run.err).starts_with(
      "<time> start... \n alpha 1\n threshold 0.5\n<time> items num: 2\n<time> users num: 2\n"));
}

// Pairing the tokens one by one would take 10^12 inner steps on this line;
// grouped by item the record costs its two distinct items squared.
TEST(Adversarial, LineOfOneItemAMillionTimesForCotally) {
  InputFile input;
  put_one_item_a_million_times(input);
  // Each of the pairs (7, 8) and (8, 7) is met 2 * 10^6 + 2 times, always
  // with the score 0.9.
  const std::int32_t count = 2000002;
  float sum = 0;
  for (std::int32_t k = 0; k < count; ++k) sum += 0.9f;
  float average = sum / static_cast<float>(count);
  auto similarity =
      static_cast<float>(std::log(static_cast<double>(count) * 1.5) * static_cast<double>(average));
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(similarity));
  ProgramRun run = run_checked(cotally, {"0.5", "0.5", "0"}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("7\t8:") + text + "\n8\t7:" + text + "\n");
}

TEST(Adversarial, TenMillionEmptyLines) {
  InputFile empty;
  put(empty, "\n", 10000000);
  ProgramRun run = run_checked(pairweave, {"1", "0.5", "0"}, empty);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(mask_timestamps(run.err).ends_with(
      "<time> items num: 0\n<time> users num: 0\n<time> sort..\n<time> sort finished\n"));
  run = run_checked(cotally, {"0.5", "0.5", "0"}, empty);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  InputFile then_records;
  put(then_records, "\n", 10000000);
  put(then_records, pair_record + "\n" + pair_record + "\n");
  expect_the_pair_of_1_and_2(then_records, "after ten million empty lines");
}

TEST(Adversarial, LineEndingsAndNulBytes) {
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"no newline at the end", pair_record + "\n" + pair_record},
      {"CRLF", pair_record + "\r\n" + pair_record + "\r\n"},
      {"CRLF without the last newline", pair_record + "\r\n" + pair_record + "\r"},
      {"NUL bytes cut the text a token shows", "{\"1\":0.9" + nul + "\xff\xfe:7,\"2\":0.9" + nul +
                                                   "}\n{\"1" + nul + "9\":0.9,\"2\":0.9}\n" +
                                                   "{\"1\":0.9,\"2\":0.9" + nul + "5}"},
      {"a line that starts with NUL is skipped",
       nul + pair_record + "\n" + pair_record + "\n" + pair_record + "\n" + nul + "\n"},
  };
  for (const Case& c : cases) {
    InputFile input;
    put(input, c.input);
    expect_the_pair_of_1_and_2(input, c.what);
  }
}

// Random bytes: mostly noise, with the structure characters and digits
// often enough that some tokens decode and some records are retained.
void put_binary_garbage(InputFile& input, std::uint64_t seed, std::size_t size) {
  std::mt19937_64 random(seed);
  const std::string structure = "{}\":,\n\r 0123456789.-+eExXnaif";
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    std::uint64_t r = random();
    if (r % 3 == 0) {
      text += structure[(r >> 8) % structure.size()];
    } else {
      text += static_cast<char>(r >> 16);
    }
  }
  put(input, text);
}

TEST(Adversarial, BinaryGarbageMatchesTheReferences) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    InputFile input;
    put_binary_garbage(input, seed, std::size_t{2} << 20);
    for (const auto& [binary, reference, args] :
         {std::tuple{pairweave, pairweave_reference, std::vector<std::string>{"1", "0.5", "1"}},
          std::tuple{cotally, cotally_reference, std::vector<std::string>{"0.5", "0.5", "0"}}}) {
      ProgramRun run = run_checked(binary, args, input);
      ProgramRun expected = run_checked(reference, args, input);
      EXPECT_TRUE(run.status == 0 || run.status == 255) << binary << " seed " << seed;
      EXPECT_EQ(run.status, expected.status) << binary << " seed " << seed;
      EXPECT_EQ(canonical_sim_output(run.out), canonical_sim_output(expected.out));
      EXPECT_EQ(mask_timestamps(run.err), mask_timestamps(expected.err));
    }
  }
}

}  // namespace
