#include "cotally/repeated_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

// Mantissas of a binade, the implicit bit included, run from 2^23 to
// kMantissaEnd - 1.
constexpr std::uint64_t kMantissaEnd = std::uint64_t{1} << 24;

// 2^e as a double, for e in double's normal range: scaling by it is exact.
double power_of_two(int e) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

}  // namespace

// Within one binade the sum is M ulps (M an integer in [2^23, 2^24)) and
// the value is q ulps and a remainder r below one. Each addition then adds
// q + 1 ulps when r is above half an ulp, q below, and at exactly half
// whatever makes M even: so from an even M every step adds the same
// number of ulps, and the steps up to the binade's end are taken at once.
// Anything else (a sum of zero, subnormal or of the other sign, the top
// binade, a value wider than the binade) takes one plain addition at a
// time, which also ends a binade whose steps are done.
float add_repeatedly(float sum, float value, std::uint64_t times) {
  if (times == 0) return sum;
  if (value == 0 || !std::isfinite(sum) || !std::isfinite(value)) {
    // After one addition the sum no longer changes: s + 0 is s once -0 has
    // become +0, and an infinite or NaN sum stays so.
    return sum + value;
  }
  // Round to nearest is symmetric: adding -v to -s is the negation of
  // adding v to s.
  if (value < 0) return -add_repeatedly(-sum, -value, times);
  while (times > 0) {
    if (!(sum >= std::numeric_limits<float>::min())) {
      // Zero, subnormal or negative: plain steps until the sum is normal
      // and positive, or no step changes it any more.
      const float next = sum + value;
      if (next == sum && std::signbit(next) == std::signbit(sum)) return sum;
      sum = next;
      --times;
      continue;
    }
    const auto bits = std::bit_cast<std::uint32_t>(sum);
    const int biased = static_cast<int>(bits >> 23);
    const std::uint64_t mantissa = (bits & 0x7fffffu) | 0x800000u;
    // The value in ulps of this binade, exactly: a float scaled by a power
    // of two is exact in double.
    const int ulp_exponent = biased - 150;
    const double in_ulps = static_cast<double>(value) * power_of_two(-ulp_exponent);
    if (biased == 254 || in_ulps >= static_cast<double>(kMantissaEnd)) {
      sum = sum + value;
      --times;
      if (!std::isfinite(sum)) return sum;
      continue;
    }
    const auto whole = static_cast<std::uint64_t>(in_ulps);
    const double rest = in_ulps - static_cast<double>(whole);
    std::uint64_t step = whole;
    if (rest > 0.5) {
      step = whole + 1;
    } else if (rest == 0.5) {
      if (mantissa % 2 != 0) {
        sum = sum + value;
        --times;
        continue;
      }
      // From an even mantissa a tie rounds to even: up when q is odd.
      step = whole + whole % 2;
    }
    if (step == 0) return sum;  // below half an ulp: no addition changes it
    // Steps keep the exact sum inside the binade while M + q < 2^24.
    if (mantissa + whole >= kMantissaEnd) {
      sum = sum + value;
      --times;
      continue;
    }
    const std::uint64_t fit = (kMantissaEnd - 1 - whole - mantissa) / step + 1;
    const std::uint64_t taken = std::min(fit, times);
    times -= taken;
    // At most 2^24 + 2^24 ulps: exact in double, and the result a float.
    sum = static_cast<float>(static_cast<double>(mantissa + taken * step) *
                             power_of_two(ulp_exponent));
  }
  return sum;
}
