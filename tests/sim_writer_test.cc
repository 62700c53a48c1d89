/*
 * Checks the bytes, length counts and errors of the similarity writers on real descriptors:
 * temporary files, pipes, /dev/full and files under a size limit. The one-thread matrix writer is
 * first held to text written out by hand, then serves as the reference for the row and threaded
 * writers, each run on its own copy of the matrix because a writer may reorder the lists it gets.
 * The chunk tests instead rebuild their expected text from the same repeatable chunk maker. Size
 * limits apply to a whole process, so those cases run in a forked child, and the parent then reads
 * the file both share.
 */
#include "utils/output/sim_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "utils/io/io_error.h"
#include "utils/io/write_all.h"
#include "utils/output/line_chunks.h"
#include "utils/output/sim_stats.h"
#include "utils/output/threaded_writer.h"
#include "utils/run_log.h"

namespace {

// append_float adds to the end of its string, so an empty one shows exactly what it wrote.
std::string formatted(double value) {
  std::string text;
  append_float(text, value);
  return text;
}

TEST(AppendFloat, WritesSixSignificantDigits) {
  EXPECT_EQ(formatted(0.75f), "0.75");
  EXPECT_EQ(formatted(0.5f), "0.5");
  EXPECT_EQ(formatted(2.0f), "2");
  EXPECT_EQ(formatted(0.1f), "0.1");
  EXPECT_EQ(formatted(1e-07f), "1e-07");
  // The nearest float to 0.00001 is not exactly that; six digits round the difference away.
  EXPECT_EQ(formatted(0.00001f), "1e-05");
  EXPECT_EQ(formatted(1.0f / 3.0f), "0.333333");
  // Seven digits before the point are more than six significant ones can show, so the exponent
  // form takes over; 123456 below still fits.
  EXPECT_EQ(formatted(1234567.0f), "1.23457e+06");
  EXPECT_EQ(formatted(1e6f), "1e+06");
  EXPECT_EQ(formatted(123456.0f), "123456");
  // The sign survives on zero, and on NaN below, as printf has it.
  EXPECT_EQ(formatted(-0.0f), "-0");
  EXPECT_EQ(formatted(INFINITY), "inf");
  EXPECT_EQ(formatted(-INFINITY), "-inf");
  EXPECT_EQ(formatted(std::nan("")), "nan");
  EXPECT_EQ(formatted(-std::nan("")), "-nan");
}

// Random bit patterns, rather than random values, reach every kind of float: tiny denormals,
// infinities and NaNs of both signs. The seed is fixed, so a failing pattern comes back on the
// next run.
TEST(AppendFloat, MatchesPrintfOnRandomFloats) {
  std::mt19937 random(7);
  for (int k = 0; k < 200000; ++k) {
    std::uint32_t bits = static_cast<std::uint32_t>(random());
    float value;
    // Copying the bytes is the defined way to read an integer's bits as a float.
    std::memcpy(&value, &bits, sizeof value);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%g", static_cast<double>(value));
    // Stops at the first mismatch, which would otherwise repeat up to 200000 times.
    ASSERT_EQ(formatted(value), expected) << std::hex << bits;
  }
}

// Sorting needs a strict weak order. A plain a > b breaks it with NaN, which would tie with every
// number while those numbers differ among themselves.
TEST(ScoreOrder, IsAStrictWeakOrderWithNanLast) {
  const float values[] = {NAN, -INFINITY, -1.0f, -0.0f, 0.0f, 0.5f, INFINITY, -NAN};
  for (float a : values) {
    EXPECT_FALSE(score_goes_first(a, a));
    for (float b : values) {
      EXPECT_FALSE(score_goes_first(a, b) && score_goes_first(b, a));
      // Among numbers the order is plain >, so -0 and 0 tie.
      if (!std::isnan(a) && !std::isnan(b)) {
        EXPECT_EQ(score_goes_first(a, b), a > b);
      }
      // Any number goes before a NaN, while two NaNs tie whatever their signs.
      if (std::isnan(b)) {
        EXPECT_EQ(score_goes_first(a, b), !std::isnan(a));
      }
    }
  }
  // The better score wins although its id is the higher one; on the next line a NaN loses to a
  // number.
  EXPECT_TRUE(compare_pairs({1, 0.5f}, {0, 0.25f}));
  EXPECT_FALSE(compare_pairs({1, NAN}, {0, 0.25f}));
}

// Best score first, equal scores in descending id: an order the writer has
// no default for, so that ties and the cut show the writer follows it.
bool by_score_then_id_down(const SimEntry& a, const SimEntry& b) {
  // NaN differs even from itself, so two NaNs leave here with false and tie without a look at
  // their ids.
  if (a.score != b.score) return score_goes_first(a.score, b.score);
  return a.item > b.item;
}

// Runs write_sim_matrix into a temporary file and returns what it wrote.
std::string write_to_string(SimMatrix& matrix, SimListLenHistogram& histogram) {
  FILE* file = std::tmpfile();
  // The writer gets the bare descriptor and passes by the stream's buffer. Nothing has been
  // written through the stream, so the two cannot get out of step.
  write_sim_matrix(matrix, histogram, by_score_then_id_down, fileno(file));
  std::string text;
  // Writing left the shared offset at the end; without this the first read would find nothing.
  std::rewind(file);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

TEST(WriteSimMatrix, SortsCutsAndCounts) {
  SimList long_list;
  // Scores k / 2: the id decides each tie, the one at the cut included.
  for (int k = 0; k < 305; ++k) {
    // Integer halves put ids 2h and 2h + 1 on the same score h. Ids 4 and 5 share score 2, right
    // where the cut falls.
    const int half = k / 2;
    long_list.push_back({static_cast<ItemId>(k), static_cast<float>(half)});
  }
  // Shuffled so that the right order can't come from the input.
  std::shuffle(long_list.begin(), long_list.end(), std::mt19937(3));
  // Rows for ties in the middle, an empty list, the largest 64-bit id with NaN and infinity, and a
  // list over the cut.
  SimMatrix matrix = {
      {17, {{9, 0.5f}, {5, 0.75f}, {11, 0.5f}, {2, 0.5f}}},
      {3, {}},
      {18446744073709551615ULL, {{4, NAN}, {2, 1e-07f}, {1, INFINITY}}},
      {8, long_list},
  };
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  testing::internal::CaptureStderr();
  std::string out = write_to_string(matrix, histogram);
  std::string err = testing::internal::GetCapturedStderr();
  std::string expected_long = "8\t";
  // 304 down to 5 is 300 entries: of the tied ids 5 and 4 the order puts 5 first, so 4 is cut.
  for (int k = 304; k >= 5; --k) {
    expected_long += std::to_string(k) + ":" + std::to_string(k / 2) + (k > 5 ? "," : "\n");
  }
  EXPECT_EQ(out, "17\t5:0.75,11:0.5,9:0.5,2:0.5\n18446744073709551615\t1:inf,2:1e-07,4:nan\n" +
                     expected_long);
  // Lengths are counted after the cut, so the list of 305 counts under 300. The empty row writes
  // no line and isn't counted under 0 either.
  EXPECT_EQ(histogram[4], 1);
  EXPECT_EQ(histogram[3], 1);
  EXPECT_EQ(histogram[300], 1);
  EXPECT_EQ(histogram[0], 0);
  // The first 19 characters are the timestamp, which changes from run to run.
  EXPECT_EQ(err.substr(19), " write sim matrix finished\n");
}

TEST(WriteSimRow, WritesWhatTheMatrixWriterWritesOneRowAtATime) {
  SimList ordered;  // already best first, as cotally hands its rows over
  // Scores fall from 400 by one per entry; the 302 entries still exceed the cut by two.
  for (int k = 0; k < 302; ++k)
    ordered.push_back({static_cast<ItemId>(k), 400.0f - static_cast<float>(k)});
  SimMatrix matrix = {
      {17, {{9, 0.5f}, {5, 0.75f}, {12, 0.5f}}}, {3, {}}, {8, ordered}, {4, {{1, NAN}}}};
  // Taken before the matrix writer runs, so the row writer starts from the lists as given.
  SimMatrix copy = matrix;
  SimListLenHistogram by_matrix = make_sim_list_len_histogram();
  testing::internal::CaptureStderr();
  std::string expected = write_to_string(matrix, by_matrix);
  testing::internal::GetCapturedStderr();

  SimListLenHistogram by_rows = make_sim_list_len_histogram();
  FILE* file = std::tmpfile();
  testing::internal::CaptureStderr();
  SimRowWriter writer{by_rows, by_score_then_id_down, fileno(file)};
  for (auto& [item, list] : copy) write_sim_row(writer, item, list);
  // Rows log nothing by themselves: the closing line comes from log_sim_rows_finished, called once
  // after the last row.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  log_sim_rows_finished();
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(19), " write sim matrix finished\n");
  std::rewind(file);
  // One byte more than expected, so that output running too long shows as a difference instead of
  // being dropped.
  std::string out(expected.size() + 1, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), file));
  std::fclose(file);

  EXPECT_EQ(out, expected);
  EXPECT_EQ(by_rows, by_matrix);
  EXPECT_EQ(by_rows[300], 1);
  // Pins the start of the text itself, since two writers that share a mistake would still agree.
  EXPECT_TRUE(expected.starts_with("17\t5:0.75,12:0.5,9:0.5\n8\t0:400,1:399,")) << expected;
}

TEST(WriteSimMatrix, ReportsAFullDevice) {
  // Writes to this device fail with "no space left", a full disk without filling one.
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  SimMatrix matrix = {{1, {{2, 1.0f}}}};
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  try {
    write_sim_matrix(matrix, histogram, by_score_then_id_down, fd);
    FAIL() << "no error";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "write error: No space left on device");
  }
  close(fd);
}

// Reads back what a temporary file holds.
std::string read_back(FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  return text;
}

TEST(WriteSimMatrixThreaded, WritesWhatOneThreadWrites) {
  std::mt19937 random(11);
  SimMatrix matrix(2000);
  for (std::size_t r = 0; r < matrix.size(); ++r) {
    matrix[r].first = r * 7;
    // Every ninth row is empty, rows 1, 51, 101 and so on draw up to 699 entries and so can pass
    // the cut, and the others stay below 20.
    const std::size_t length = r % 9 == 0 ? 0 : random() % (r % 50 == 1 ? 700 : 20);
    for (std::size_t k = 0; k < length; ++k) {
      // A thousand possible scores make ties common in the long rows, so the threads must follow
      // the given order for ties too.
      matrix[r].second.push_back({random() % 100000, static_cast<float>(random() % 1000) / 7});
    }
  }
  SimMatrix copy = matrix;
  SimListLenHistogram expected_counts = make_sim_list_len_histogram();
  testing::internal::CaptureStderr();
  const std::string expected = write_to_string(copy, expected_counts);
  testing::internal::GetCapturedStderr();
  for (int threads : {1, 3, 8}) {
    // Each run gets the unsorted lists again; one already put in order would hide a missing sort.
    copy = matrix;
    SimListLenHistogram counts = make_sim_list_len_histogram();
    FILE* file = std::tmpfile();
    testing::internal::CaptureStderr();
    write_sim_matrix_threaded(copy, counts, by_score_then_id_down, threads, fileno(file));
    EXPECT_EQ(testing::internal::GetCapturedStderr().substr(19), " write sim matrix finished\n");
    EXPECT_EQ(read_back(file), expected) << threads << " threads";
    EXPECT_EQ(counts, expected_counts) << threads << " threads";
    std::fclose(file);
  }
}

TEST(WriteSimMatrixThreaded, ReportsAFullDevice) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  // Thousands of rows give several threads work. Wherever the write fails, the error must reach
  // the caller with the same text as on one thread.
  SimMatrix matrix(3000, {1, {{2, 1.0f}}});
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  try {
    write_sim_matrix_threaded(matrix, histogram, by_score_then_id_down, 4, fd);
    FAIL() << "no error";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "write error: No space left on device");
  }
  close(fd);
}

// Runs body() in a child whose files may grow to `limit` bytes at most (a
// limit of the process, so not of this one): body's result as the child's
// exit status, or -1 when the child did not exit.
int status_under_file_limit(std::uint64_t limit, const std::function<int()>& body) {
  // The child inherits the open file, offset included, so the parent can read what it wrote. A
  // fork that fails also gives -1.
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // By default this signal kills a process that writes past the limit. Ignored, the write fails
    // with an error instead, which is what the tests are after.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit size_limit = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &size_limit);
    // Leaves without exit handlers or flushing streams, so output the parent had buffered before
    // the fork isn't written twice.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lines written together keep the whole ones a size limit lets through and
// lose the part of the one it cuts. Run in a child: the limit is the process's.
TEST(WriteSimLines, KeepsTheWholeLinesBeforeAFailure) {
  // The lines take 8, 17 and 6 bytes, 31 in all, and hold 1, 2 and 1 entries.
  SimLines lines{"1\t2:0.5\n3\t4:0.25,5:0.125\n6\t7:1\n", {1, 2, 1}};
  // Nothing at all, a cut inside the first line, exactly its end, one byte into the second, and
  // one byte short of everything.
  for (rlim_t limit : {0, 5, 8, 9, 30}) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Status 3 stands for the expected IoError; 0 would mean the write went through.
    const int status = status_under_file_limit(limit, [&] {
      SimListLenHistogram histogram = make_sim_list_len_histogram();
      SimRowWriter writer{histogram, by_score_then_id_down, fileno(file)};
      try {
        write_sim_lines(writer, lines);
      } catch (const IoError&) {
        return 3;
      }
      return 0;
    });
    EXPECT_EQ(status, 3) << limit;
    // Finds the last newline within the first `limit` bytes and keeps the text through it: limit 9
    // gives 8 bytes, limit 30 gives 25.
    const std::string kept = lines.text.substr(0, lines.text.rfind('\n', limit - 1) + 1);
    // Below 8 bytes no line is whole. Limit 0 needs this case of its own, since limit - 1 wraps
    // round and the search above would take in the whole text.
    EXPECT_EQ(read_back(file), limit < 8 ? "" : kept) << limit;
    std::fclose(file);
  }
}

// The lines of chunk k in a run of write_line_chunks: none for every
// fifth chunk, else a few of varied lengths; chunks that take longer to
// make come in among the others, so that they are done out of order.
void make_test_chunk(std::size_t chunk, SimLines& lines) {
  if (chunk % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(300));
  for (std::size_t j = 0; j < chunk % 5; ++j) {
    const auto entries = static_cast<std::int32_t>(1 + (chunk * 31 + j) % 300);
    lines.text +=
        std::to_string(chunk) + "\t" + std::string(static_cast<std::size_t>(entries), 'e');
    lines.text += '\n';
    // One length per line, in line order; the counts are taken from these and not from the text.
    lines.lengths.push_back(entries);
  }
}

// What write_line_chunks must write for `chunks` test chunks, and count.
SimLines all_test_chunks(std::size_t chunks) {
  SimLines all;
  for (std::size_t k = 0; k < chunks; ++k) make_test_chunk(k, all);
  return all;
}

// Gives a factory of makers that share no state, as `failing` is copied into each. The default is
// a chunk number no run reaches, so nothing fails.
std::function<LineChunkMaker()> test_chunk_maker(std::size_t failing = SIZE_MAX) {
  return [failing]() -> LineChunkMaker {
    return [failing](std::size_t chunk, SimLines& lines) {
      // Throws before adding anything, so the failing chunk leaves no lines behind.
      if (chunk == failing) throw std::runtime_error("made no chunk");
      make_test_chunk(chunk, lines);
    };
  };
}

SimListLenHistogram counts_of(const SimLines& lines) {
  SimListLenHistogram counts = make_sim_list_len_histogram();
  for (std::int32_t m : lines.lengths) ++counts[static_cast<std::size_t>(m)];
  return counts;
}

// To a pipe, to a new file and to a file after text written before, on any
// number of threads: the chunks' lines in chunk order, all counted, and
// the file offset after them.
TEST(WriteLineChunks, WritesTheChunksInOrderHoweverTheyAreMade) {
  constexpr std::size_t kChunks = 400;
  const SimLines all = all_test_chunks(kChunks);
  const std::string before = "written before\n";
  for (const char* where : {"a pipe", "a file", "a file after text"}) {
    for (int threads : {1, 3, 8}) {
      const std::string what = std::string(where) + " on " + std::to_string(threads) + " threads";
      SimListLenHistogram counts = make_sim_list_len_histogram();
      std::string got;
      // The third character tells "a pipe" from the two file cases.
      if (where[2] == 'p') {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // A pipe holds a limited amount; with nobody reading meanwhile, the writer would block for
        // good once it is full.
        std::thread reader([&got, fd = ends[0]] {
          char buffer[4096];
          for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
          }
        });
        // The chunks arrive as finished lines, so no order for entries is given.
        SimRowWriter writer{counts, nullptr, ends[1]};
        write_line_chunks(writer, kChunks, threads, 5, test_chunk_maker());
        // The reader sees the end once the write end is closed; joining before that would wait
        // forever.
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(got, all.text) << what;
      } else {
        FILE* file = std::tmpfile();
        // "a file" has six characters, so this picks the longer name.
        const bool after_text = std::strlen(where) > 6;
        // Moves the offset off 0: the chunks must go after this text, not over it.
        if (after_text) write_all(fileno(file), before);
        SimRowWriter writer{counts, nullptr, fileno(file)};
        write_line_chunks(writer, kChunks, threads, 5, test_chunk_maker());
        const std::string want = (after_text ? before : "") + all.text;
        // Asked before read_back, which moves the offset itself.
        EXPECT_EQ(lseek(fileno(file), 0, SEEK_CUR), static_cast<off_t>(want.size())) << what;
        EXPECT_EQ(read_back(file), want) << what;
        std::fclose(file);
      }
      EXPECT_EQ(counts, counts_of(all)) << what;
    }
  }
}

// What is wrong with the file after a failed run: "" when it holds whole
// lines, the start of `all`, no more than `most` bytes, its offset at its end.
std::string kept_fault(FILE* file, const std::string& all, std::size_t most) {
  const std::string kept = read_back(file);
  if (!kept.empty() && kept.back() != '\n') return "a part of a line at the end";
  // Also catches a file longer than `all`, as the comparison then runs out of text to match.
  if (all.compare(0, kept.size(), kept) != 0) return "not the start of the lines";
  if (kept.size() > most) return std::to_string(kept.size()) + " bytes, past the failure";
  if (lseek(fileno(file), 0, SEEK_CUR) != static_cast<off_t>(kept.size())) return "the offset";
  return "";
}

// A maker that fails, and writes a size limit stops: the file keeps whole
// lines of the chunks before the first gap, the offset after them, as
// writing in order would leave it, and the failure comes out.
TEST(WriteLineChunks, AFailureKeepsTheWholeLinesBeforeTheFirstGap) {
  constexpr std::size_t kChunks = 400;
  const SimLines all = all_test_chunks(kChunks);
  constexpr std::size_t kFailing = 150;
  // Chunks 0 to 149 in bytes, the most that may stay when chunk 150 is never made. Less is
  // allowed, as long as it ends on a whole line.
  const std::size_t before_failing = all_test_chunks(kFailing).text.size();
  for (int threads : {2, 8}) {
    FILE* file = std::tmpfile();
    SimListLenHistogram counts = make_sim_list_len_histogram();
    SimRowWriter writer{counts, nullptr, fileno(file)};
    EXPECT_THROW(write_line_chunks(writer, kChunks, threads, 16, test_chunk_maker(kFailing)),
                 std::runtime_error);
    EXPECT_EQ(kept_fault(file, all.text, before_failing), "") << threads << " threads";
    std::fclose(file);
  }
  // In a child: the limit is the process's.
  for (std::size_t limit :
       {std::size_t{0}, std::size_t{1000}, std::size_t{33333}, all.text.size() - 10}) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int status = status_under_file_limit(limit, [&] {
      SimListLenHistogram counts = make_sim_list_len_histogram();
      SimRowWriter writer{counts, nullptr, fileno(file)};
      try {
        write_line_chunks(writer, kChunks, 8, 16, test_chunk_maker());
      } catch (const IoError& error) {
        // Tells the right message (3) from another IoError (4), as the exit status is all the
        // parent gets to see.
        return std::strcmp(error.what(), "write error: File too large") == 0 ? 3 : 4;
      }
      return 0;
    });
    EXPECT_EQ(status, 3) << limit;
    EXPECT_EQ(kept_fault(file, all.text, limit), "") << limit;
    std::fclose(file);
  }
}

std::vector<std::string> stats_lines(const SimListLenHistogram& histogram) {
  testing::internal::CaptureStderr();
  print_sim_stats(histogram, " print stats info of sim matrix... ");
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // Cuts at newlines; text after the last one would not become a line.
  for (std::size_t start = 0, stop; (stop = err.find('\n', start)) != std::string::npos;
       start = stop + 1) {
    lines.push_back(err.substr(start, stop - start));
  }
  return lines;
}

TEST(PrintSimStats, WritesCumulativeTable) {
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  histogram[300] = 12;
  histogram[1] = 988;
  std::vector<std::string> lines = stats_lines(histogram);
  ASSERT_EQ(lines.size(), 303u);
  EXPECT_EQ(lines[0].substr(19), " print stats info of sim matrix... 301");
  EXPECT_EQ(lines[1].substr(19), " total keys: 1000");
  // Counts add up from the longest list down: 12 of 1000 keys is 1.20%, and length 1 brings in the
  // other 988. The rate fills at least five characters, so 100.00 runs one over.
  EXPECT_EQ(lines[2], "simlist_len  300, num   12, accumulate     12 accumulated_rate  1.20%");
  EXPECT_EQ(lines[3], "simlist_len  299, num    0, accumulate     12 accumulated_rate  1.20%");
  EXPECT_EQ(lines[301], "simlist_len    1, num  988, accumulate   1000 accumulated_rate 100.00%");
  EXPECT_EQ(lines[302], "simlist_len    0, num    0, accumulate   1000 accumulated_rate 100.00%");
}

// Without keys each rate is 0 / 0, a NaN. The table must still come out whole, with the NaN
// printed in the rate's column sign included.
TEST(PrintSimStats, EmptyHistogramGivesNanRates) {
  std::vector<std::string> lines = stats_lines(make_sim_list_len_histogram());
  ASSERT_EQ(lines.size(), 303u);
  EXPECT_EQ(lines[1].substr(19), " total keys: 0");
  EXPECT_EQ(lines[2], "simlist_len  300, num    0, accumulate      0 accumulated_rate  -nan%");
  EXPECT_EQ(lines[302], "simlist_len    0, num    0, accumulate      0 accumulated_rate  -nan%");
}

}  // namespace
