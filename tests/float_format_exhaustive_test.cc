// Every float from 2^-16 to 2^22, both signs (about 637 million values),
// written by write_general6 and by printf's %g: the range where scores
// live and the writer takes its fast paths. Threaded; labelled heavy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utils/concurrency/workers.h"
#include "utils/float_format.h"

namespace {

// The first float in [first, last] whose text (either sign) differs from
// printf's, or last + 1 when none does. printf writes a negative value as
// '-' and the text of its magnitude, so the negative half is held to that
// against the writer's own positive text, which halves the printf calls.
std::uint32_t first_mismatch(std::uint32_t first, std::uint32_t last) {
  char expected[64], got[kGeneral6Size], negative[kGeneral6Size];
  for (std::uint32_t bits = first; bits <= last; ++bits) {
    double value = std::bit_cast<float>(bits);
    int length = std::snprintf(expected, sizeof expected, "%g", value);
    char* end = write_general6(got, value);
    if (end - got != length || std::memcmp(got, expected, static_cast<std::size_t>(length)) != 0) {
      return bits;
    }
    char* negative_end = write_general6(negative, -value);
    if (negative_end - negative != length + 1 || negative[0] != '-' ||
        std::memcmp(negative + 1, got, static_cast<std::size_t>(length)) != 0) {
      return bits;
    }
  }
  return last + 1;
}

TEST(WriteGeneral6Exhaustive, MatchesPrintfOnEveryFloatFromTwoToTheMinus16To2ToThe22) {
  const auto first = std::bit_cast<std::uint32_t>(0x1p-16f);
  const auto last = std::bit_cast<std::uint32_t>(0x1p22f);
  const std::uint32_t chunk = 1 << 20;
  std::atomic<std::uint32_t> next{first};
  std::atomic<std::uint32_t> lowest_mismatch{UINT32_MAX};
  auto check_chunks = [&] {
    for (std::uint32_t begin; (begin = next.fetch_add(chunk)) <= last;) {
      std::uint32_t end = std::min(last, begin + (chunk - 1));
      std::uint32_t bad = first_mismatch(begin, end);
      if (bad <= end) {
        std::uint32_t seen = lowest_mismatch.load();
        while (bad < seen && !lowest_mismatch.compare_exchange_weak(seen, bad)) {
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < worker_count(); ++t) threads.emplace_back(check_chunks);
  check_chunks();
  for (std::thread& thread : threads) thread.join();
  const std::uint32_t bad = lowest_mismatch.load();
  if (bad == UINT32_MAX) return;
  for (double value : {double{std::bit_cast<float>(bad)}, -double{std::bit_cast<float>(bad)}}) {
    char expected[64], got[kGeneral6Size];
    std::snprintf(expected, sizeof expected, "%g", value);
    EXPECT_EQ(std::string(got, write_general6(got, value)), expected)
        << "float bits 0x" << std::hex << std::bit_cast<std::uint32_t>(static_cast<float>(value));
  }
  ADD_FAILURE() << "the writer differs from printf";
}

}  // namespace
