// Runs a built program as run_program does, and says how long it took and
// how much memory it held at its peak, for tests that bound the memory of
// programs fed hostile inputs.
#ifndef TESTS_MEASURED_RUN_H_
#define TESTS_MEASURED_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/run_program.h"

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Runs `argv` with `io` and prints "[ measured ] LABEL: S s, P MiB peak".
ProgramRun run_measured(const std::string& label, const std::vector<std::string>& argv,
                        const ProgramIo& io);

// Adds a failure when the run's peak resident set (with its sort's, which
// ends before it) exceeds `bytes`. Skipped under a memory checker or
// AddressSanitizer, whose own memory would be measured.
void expect_peak_at_most(const ProgramRun& run, std::uint64_t bytes, const std::string& label);

// A file or stream given as parts, each repeated, so that inputs of
// hundreds of MiB are written without being held.
struct Piece {
  std::string text;
  std::uint64_t times = 1;
};

void write_pieces(const std::string& path, const std::vector<Piece>& pieces);
std::string join_pieces(const std::vector<Piece>& pieces);
std::string read_file(const std::string& path);

// A directory of its own under the test's temporary directory, removed
// with it.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

#endif  // TESTS_MEASURED_RUN_H_
