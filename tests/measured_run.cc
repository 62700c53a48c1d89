/*
 * Times a program's run, checks its peak memory and makes the large inputs for such runs. Pieces
 * go to a file in blocks or into one string held whole.
 */
#include "tests/measured_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

ProgramRun run_measured(const std::string& label, const std::vector<std::string>& argv,
                        const ProgramIo& io) {
  auto start = std::chrono::steady_clock::now();
  ProgramRun run = run_program(argv, io);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("[ measured ] %s: %.2f s, %.1f MiB peak\n", label.c_str(), took.count(),
              static_cast<double>(run.peak_rss_kib) / 1024);
  return run;
}

void expect_peak_at_most(const ProgramRun& run, std::uint64_t bytes, const std::string& label) {
  if (kSanitized || running_under_wrapper()) return;
  // Widened to 64 bits before KiB become bytes; a peak equal to the bound passes.
  EXPECT_LE(static_cast<std::uint64_t>(run.peak_rss_kib) * 1024, bytes)
      << label << ": peak " << run.peak_rss_kib << " KiB, bound " << bytes / 1024 << " KiB";
}

void write_pieces(const std::string& path, const std::vector<Piece>& pieces) {
  std::ofstream out(path, std::ios::binary);
  for (const Piece& piece : pieces) {
    // Short texts are written in blocks of many copies.
    std::string block;
    // The 1 added keeps an empty text from dividing by zero, and the max gives a text past 64 KiB
    // one copy. A text of 9 bytes gets 65536 / 10 = 6553 copies a block, so 20000 times are 3
    // blocks and 341 single writes.
    std::uint64_t per_block = std::max<std::uint64_t>(1, (1 << 16) / (piece.text.size() + 1));
    for (std::uint64_t k = 0; k < std::min(per_block, piece.times); ++k) block += piece.text;
    std::uint64_t left = piece.times;
    for (; left >= per_block; left -= per_block) out << block;
    for (; left > 0; --left) out << piece.text;
  }
  ASSERT_TRUE(out.good()) << path;
}

std::string join_pieces(const std::vector<Piece>& pieces) {
  std::string text;
  std::uint64_t size = 0;
  for (const Piece& piece : pieces) size += piece.text.size() * piece.times;
  text.reserve(size);
  for (const Piece& piece : pieces) {
    for (std::uint64_t k = 0; k < piece.times; ++k) text += piece.text;
  }
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The process id keeps test processes running at once apart; objects of one name in one process
// share a directory, which the first destroyed removes.
ScratchDir::ScratchDir(const std::string& name)
    : path(testing::TempDir() + name + "_" + std::to_string(getpid())) {
  std::filesystem::create_directories(path);
}

ScratchDir::~ScratchDir() { std::filesystem::remove_all(path); }
