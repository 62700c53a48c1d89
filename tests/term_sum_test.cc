/*
 * Compares add_term_runs, which adds whole runs of equal terms through tables made for one alpha,
 * with a plain loop that adds term by term. The results must agree in every bit, for ordinary and
 * degenerate alphas and for start sums near and far from powers of two.
 */
#include "pairweave/term_sum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace {

// The defined sum: one addition in double, rounded to float, per term.
float one_by_one(float alpha, float s, const std::vector<TermRun>& runs) {
  for (const TermRun& run : runs) {
    // The overlap and alpha are added in float before widening; adding them in double could give
    // another term.
    double term = 1.0 / static_cast<double>(static_cast<float>(run.overlap) + alpha);
    for (std::uint32_t c = 0; c < run.count; ++c) {
      // Rounding at each step rules out count * term: at 2^25 a term of 1 is lost however often it
      // is added.
      s = static_cast<float>(static_cast<double>(s) + term);
    }
  }
  return s;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(TermSum, MatchesOneByOneAcrossBinadesAndTies) {
  // -1.5 makes overlap 2 a term of exactly 2, which ties once s reaches
  // 2^25; 1 makes overlaps 3 and 7 the powers 1/4 and 1/8.
  const float alphas[] = {1.0f,  0.0f,  -1.5f, 0.37f, -1.999f, 1e-3f,    3e5f,
                          1e30f, -2.0f, -3.0f, -2.5f, NAN,     INFINITY, -INFINITY};
  std::mt19937_64 random(99);
  for (float alpha : alphas) {
    TermTables tables = make_term_tables(alpha);
    for (int trial = 0; trial < 1200; ++trial) {
      float s = 0.0f;
      switch (trial % 4) {
        case 0:
          break;
        case 1:
          s = std::ldexp(1.0f, static_cast<int>(random() % 60) - 10);
          break;
        case 2:  // just below a binade edge
          s = std::nextafter(std::ldexp(1.0f, static_cast<int>(random() % 40)), 0.0f);
          break;
        case 3:
          // Any non-negative float below 2^31, subnormals included.
          s = std::bit_cast<float>(static_cast<std::uint32_t>(random() % 0x4f000000u));
          break;
      }
      std::vector<TermRun> runs;
      int length = static_cast<int>(random() % 12);
      for (int k = 0; k < length; ++k) {
        static const std::uint32_t overlaps[] = {2,  3,  4,    5,    7,    8,    15,
                                                 31, 40, 1000, 1024, 1025, 70000};
        std::uint32_t overlap = overlaps[random() % std::size(overlaps)];
        // One run in eight is long enough to carry the sum across several binades.
        std::uint32_t count = random() % 8 == 0 ? static_cast<std::uint32_t>(random() % 100000) + 1
                                                : static_cast<std::uint32_t>(random() % 4) + 1;
        runs.push_back({overlap, count});
      }
      float expected = one_by_one(alpha, s, runs);
      float got = add_term_runs(tables, s, runs.data(), runs.size());
      // Only being NaN is compared, as the bits of a NaN may differ.
      if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(got)) << alpha << " " << s;
      } else {
        ASSERT_EQ(bits(got), bits(expected))
            << "alpha " << alpha << " s " << s << " runs " << length;
      }
      // A settled sum must not move when further terms are added.
      if (sum_is_settled(tables, got)) {
        ASSERT_EQ(bits(one_by_one(alpha, got, {{2, 5}, {1024, 3}})), bits(got));
      }
    }
  }
}

TEST(TermSum, TiesRoundToEvenMantissa) {
  TermTables tables = make_term_tables(-1.5f);
  // In [2^25, 2^26) the float step is 4: adding 2 is a tie each time.
  for (float start : {33554432.0f, 33554436.0f, 33554440.0f}) {
    std::vector<TermRun> runs = {{2, 1001}, {3, 7}, {2, 5}};
    EXPECT_EQ(bits(add_term_runs(tables, start, runs.data(), runs.size())),
              bits(one_by_one(-1.5f, start, runs)));
  }
}

}  // namespace
