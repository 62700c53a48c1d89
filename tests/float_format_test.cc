#include "utils/float_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace {

std::string printf_g(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string general6(double value) {
  char text[kGeneral6Size];
  return std::string(text, write_general6(text, value));
}

TEST(WriteGeneral6, LayoutsOfTheFastRange) {
  const std::pair<double, const char*> cases[] = {
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.000123456, "0.000123456"},
      {0.1, "0.1"},
      {0.87889, "0.87889"},
      {1, "1"},
      {10, "10"},
      {123456, "123456"},
      {999999.4, "999999"},
      {999999.5, "1e+06"},
      {1234567, "1.23457e+06"},
      {1e+14, "1e+14"},
      {-0.5, "-0.5"},
      {-2.5e-05, "-2.5e-05"},
      {1000005, "1e+06"},
      {1000015, "1.00002e+06"},
      {0.0999999999, "0.1"},
      {9.999995, "10"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(general6(value), text) << value;
}

TEST(WriteGeneral6, MatchesPrintfAroundEveryPowerOfTen) {
  // Decade edges decide the exponent and the notation; walk float and
  // double neighbours on both sides of each, and both signs.
  for (int power = -7; power <= 16; ++power) {
    double edge = std::pow(10.0, power);
    float up = static_cast<float>(edge), down = up;
    double up_double = edge, down_double = edge;
    for (int step = 0; step < 2000; ++step) {
      for (double value : {double{up}, double{down}, up_double, down_double}) {
        ASSERT_EQ(general6(value), printf_g(value)) << value;
        ASSERT_EQ(general6(-value), printf_g(-value)) << value;
      }
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, 0.0f);
      up_double = std::nextafter(up_double, INFINITY);
      down_double = std::nextafter(down_double, 0.0);
    }
  }
}

TEST(WriteGeneral6, MatchesPrintfOnTiesAndRandomValues) {
  // Integers of seven digits are exact floats; half of them are ties.
  for (std::uint32_t n = 1000000; n < 1100000; ++n) {
    ASSERT_EQ(general6(n), printf_g(n)) << n;
  }
  std::mt19937_64 random(11);
  for (int k = 0; k < 1000000; ++k) {
    int exponent = static_cast<int>(random() % 72) - 24;
    double fraction = std::ldexp(static_cast<double>(random() >> 11), -53);
    double value = std::ldexp(0.5 + fraction / 2, exponent);
    ASSERT_EQ(general6(value), printf_g(value)) << value;
    float rounded = static_cast<float>(value);
    ASSERT_EQ(general6(rounded), printf_g(rounded)) << rounded;
  }
}

TEST(WriteGeneral6, MatchesPrintfOnFloatsThroughTheFixedRange) {
  // Widened floats from below 10^-4 to above 10^6 take their own path: a
  // stride through all of them, both signs, reaches every binade and
  // every layout.
  const auto first = std::bit_cast<std::uint32_t>(0x1p-15f);
  const auto last = std::bit_cast<std::uint32_t>(0x1p21f);
  for (std::uint32_t bits = first; bits < last; bits += 397) {
    double value = std::bit_cast<float>(bits);
    ASSERT_EQ(general6(value), printf_g(value)) << value;
    ASSERT_EQ(general6(-value), printf_g(-value)) << value;
  }
}

TEST(WriteGeneral6, OutsideTheFastRange) {
  for (double value :
       std::initializer_list<double>{0.0, -0.0, 9.99999e-06, 1e15, 3e38, 1e-40, -1e300, INFINITY,
                                     -INFINITY, std::nan(""), -std::nan("")}) {
    EXPECT_EQ(general6(value), printf_g(value)) << value;
  }
}

TEST(WriteScore, RemembersTextsWithoutMixingThemUp) {
  // A pool larger than the cache, so that slots are shared and replaced,
  // with both zeros and NaNs of several bit patterns among the values.
  std::mt19937 random(5);
  std::vector<float> pool = {0.0f,
                             -0.0f,
                             std::nanf(""),
                             -std::nanf(""),
                             std::bit_cast<float>(0xffffffffu),
                             std::bit_cast<float>(0u)};
  while (pool.size() < 10000) {
    pool.push_back(
        std::ldexp(static_cast<float>(random() % 1000000), -static_cast<int>(random() % 30)));
  }
  ScoreTexts texts;
  for (int k = 0; k < 300000; ++k) {
    float score = pool[random() % pool.size()];
    char cached[kGeneral6Size], direct[kGeneral6Size];
    std::string got(cached, write_score(cached, score, texts));
    ASSERT_EQ(got, std::string(direct, write_general6(direct, score))) << k;
  }
}

}  // namespace
