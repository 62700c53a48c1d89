// The powers of ten that the number parsers and the float writer share.
#ifndef UTILS_POWERS_OF_TEN_H_
#define UTILS_POWERS_OF_TEN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

// 10^0 to 10^19: every power of ten that 64 bits hold.
// clang-format off
inline constexpr std::uint64_t kPowersOfTen[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000,
    100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000,
    10000000000000000, 100000000000000000, 1000000000000000000, 10000000000000000000u};
// clang-format on

// The greatest |k| of power_of_ten_double.
inline constexpr int kMostDecimalExponent = static_cast<int>(std::size(kPowersOfTen)) - 1;

// The same powers as doubles, and their reciprocals: 10^k for k from
// -kMostDecimalExponent on. 10^k is exact for k >= 0 (5^19 < 2^53), so
// 10^-k = 1 / 10^k, rounded once, is the double nearest to it, as the
// literal 1e-k is.
inline constexpr auto kPowersOfTenAsDoubles = [] {
  std::array<double, 2 * std::size(kPowersOfTen) - 1> powers{};
  for (int k = 0; k <= kMostDecimalExponent; ++k) {
    const auto exact = static_cast<double>(kPowersOfTen[static_cast<std::size_t>(k)]);
    const int above = kMostDecimalExponent + k;
    const int below = kMostDecimalExponent - k;
    powers[static_cast<std::size_t>(above)] = exact;
    powers[static_cast<std::size_t>(below)] = 1.0 / exact;
  }
  return powers;
}();

// 10^k as a double, for |k| <= kMostDecimalExponent (see above).
constexpr double power_of_ten_double(int k) {
  const int index = k + kMostDecimalExponent;
  return kPowersOfTenAsDoubles[static_cast<std::size_t>(index)];
}

static_assert(power_of_ten_double(19) == 1e19 && power_of_ten_double(-1) == 0.1 &&
              power_of_ten_double(-8) == 1e-8);

#endif  // UTILS_POWERS_OF_TEN_H_
