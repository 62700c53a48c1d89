#include "utils/float_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "utils/powers_of_ten.h"

static_assert(std::endian::native == std::endian::little, "digits are stored as words");

namespace {

using Wide = unsigned __int128;

// The digits of 0 to 999 with leading zeros, as the bytes of a word
// (first digit lowest), and in the top byte how many are trailing zeros.
constexpr auto kThreeDigits = [] {
  std::array<std::uint32_t, 1000> table{};
  for (std::uint32_t n = 0; n < 1000; ++n) {
    std::uint32_t zeros = n == 0 ? 3 : n % 100 == 0 ? 2 : n % 10 == 0 ? 1 : 0;
    table[n] = ('0' + n / 100) | ('0' + n / 10 % 10) << 8 | ('0' + n % 10) << 16 | zeros << 24;
  }
  return table;
}();

// Stores the 8 bytes of `word` at `at`, first byte lowest.
void store8(char* at, std::uint64_t word) { std::memcpy(at, &word, 8); }

// quotient + 1 when the rest is above half the divisor, or half of it with
// an odd quotient: rounding to nearest, ties to even.
template <typename Unsigned>
Unsigned round_quotient(Unsigned quotient, Unsigned twice_rest, Unsigned divisor) {
  // Bitwise, not logical: whether a value rounds up is a coin toss that a
  // branch would mispredict.
  return quotient + ((twice_rest > divisor) | ((twice_rest == divisor) & (quotient & 1)));
}

// round(mantissa * 2^exponent * 10^scale), ties to even, computed exactly
// for values below 2^53 and |scale| < 16.
std::uint64_t scaled_digits(std::uint64_t mantissa, int exponent, int scale) {
  if (exponent >= 0) {
    std::uint64_t value = mantissa << exponent;
    if (scale >= 0) return value * kPowersOfTen[scale];
    std::uint64_t divisor = kPowersOfTen[-scale];
    std::uint64_t quotient = value / divisor;
    return round_quotient(quotient, (value - quotient * divisor) << 1, divisor);
  }
  int shift = -exponent;
  if (scale >= 0 && mantissa < (std::uint64_t{1} << 24) && shift < 64) {
    // A float's mantissa times at most 10^11 fits 64 bits.
    std::uint64_t numerator = mantissa * kPowersOfTen[scale];
    std::uint64_t divisor = std::uint64_t{1} << shift;
    return round_quotient(numerator >> shift, (numerator & (divisor - 1)) << 1, divisor);
  }
  if (scale >= 0) {
    Wide numerator = Wide{mantissa} * kPowersOfTen[scale];
    Wide divisor = Wide{1} << shift;
    return static_cast<std::uint64_t>(
        round_quotient(numerator >> shift, (numerator & (divisor - 1)) << 1, divisor));
  }
  Wide divisor = Wide{kPowersOfTen[-scale]} << shift;
  Wide quotient = mantissa / divisor;
  return static_cast<std::uint64_t>(
      round_quotient(quotient, (mantissa - quotient * divisor) << 1, divisor));
}

// Binary exponents of the floats written by write_float6: from 2^-14,
// below 10^-4, to 2^19, below 10^6.
constexpr int kLeastBinade = -14;
constexpr int kBinades = 19 - kLeastBinade + 1;

// Per binary exponent b, for the floats m * 2^(b - 23) with a 24-bit m:
// the decimal exponent x of 2^b (10^x <= 2^b < 10^(x+1)), and the least m
// whose value reaches 10^(x+1) (2^24 when none does). A binade holds at
// most one power of ten, so x or x + 1 is the exponent of every value.
struct FloatBinade {
  int x;
  std::uint64_t next_mantissa;
};

constexpr auto kFloatBinades = [] {
  std::array<FloatBinade, kBinades> table{};
  for (int b = kLeastBinade; b < kLeastBinade + kBinades; ++b) {
    // 10^x <= 2^b, tested on integers: 10^x * 2^-b >= 1 and so on.
    int x = 0;
    if (b >= 0) {
      while (kPowersOfTen[x + 1] <= (std::uint64_t{1} << b)) ++x;
    } else {
      x = -1;
      while ((std::uint64_t{1} << -b) > kPowersOfTen[-x]) --x;
    }
    // m * 2^(b - 23) >= 10^(x + 1), with 23 - b >= 4.
    std::uint64_t scale = std::uint64_t{1} << (23 - b);
    std::uint64_t next = x + 1 >= 0 ? kPowersOfTen[x + 1] * scale
                                    : (scale + kPowersOfTen[-(x + 1)] - 1) / kPowersOfTen[-(x + 1)];
    table[b - kLeastBinade] = {x, next < (std::uint64_t{1} << 24) ? next : std::uint64_t{1} << 24};
  }
  return table;
}();

// The common case, a float widened to double from 10^-4 up to below 10^6:
// printed in fixed notation, made of six digits found with one product,
// laid out without branches on the exponent. Returns nullptr, having
// written nothing, for every other value.
char* write_float6(char* at, std::uint64_t bits) {
  const int binade = static_cast<int>(bits >> 52 & 0x7ff) - 1023;
  if ((bits & ((std::uint64_t{1} << 29) - 1)) != 0 ||
      static_cast<unsigned>(binade - kLeastBinade) >= static_cast<unsigned>(kBinades)) {
    return nullptr;
  }
  const std::uint64_t mantissa = (bits >> 29 & ((std::uint64_t{1} << 23) - 1)) | std::uint64_t{1}
                                                                                     << 23;
  const FloatBinade& row = kFloatBinades[binade - kLeastBinade];
  const int x = row.x + (mantissa >= row.next_mantissa);
  if (x < -4 || x > 5) return nullptr;
  // round(mantissa * 2^(binade - 23) * 10^(5 - x)), ties to even; below
  // 2^54 before the shift.
  const std::uint64_t numerator = mantissa * kPowersOfTen[5 - x];
  const int shift = 23 - binade;
  const std::uint64_t digits =
      round_quotient(numerator >> shift, (numerator & ((std::uint64_t{1} << shift) - 1)) << 1,
                     std::uint64_t{1} << shift);
  // Rounded up to 10^(x+1): the general path lays that out.
  if (digits >= 1000000) return nullptr;

  const std::uint32_t high = kThreeDigits[digits / 1000];
  const std::uint32_t low = kThreeDigits[digits % 1000];
  const std::uint64_t text = (high & 0xffffff) | std::uint64_t{low & 0xffffff} << 24;
  const int low_zeros = static_cast<int>(low >> 24);
  const int significant = 6 - (low_zeros < 3 ? low_zeros : 3 + static_cast<int>(high >> 24));

  *at = '-';
  at += bits >> 63;
  // Two word stores and a point, all chosen by masks: x + 1 integer digits,
  // the point, the rest ("123.45"); or "0.", -x - 1 zeros and the digits
  // ("0.00123").
  const std::uint64_t whole = x >= 0 ? ~std::uint64_t{0} : 0;
  const int integer = x + 1;
  const int fixed_integer = integer & static_cast<int>(whole);  // 0 when x < 0
  constexpr std::uint64_t kZeroPoint = 0x3030303030302e30u;     // "0.000000"
  store8(at, (text & whole) | (kZeroPoint & ~whole));
  at[x >= 0 ? integer : 1] = '.';
  const int second = x >= 0 ? integer + 1 : 1 - x;
  store8(at + second, text >> (8 * fixed_integer));
  const int fixed_length = significant > integer ? significant + 1 : integer;
  return at + (x >= 0 ? fixed_length : 1 - x + significant);
}

}  // namespace

char* write_general6(char* at, double value) {
  if (char* end = write_float6(at, std::bit_cast<std::uint64_t>(value))) return end;
  double magnitude = value < 0 ? -value : value;
  if (!(magnitude >= 1e-5 && magnitude < 1e15)) {
    // Zeros, tiny and huge values, infinities and NaN are rare here.
    return std::to_chars(at, at + kGeneral6Size, value, std::chars_format::general, 6).ptr;
  }
  auto bits = std::bit_cast<std::uint64_t>(magnitude);
  std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1} << 52;
  int exponent = static_cast<int>(bits >> 52) - 1075;  // magnitude = mantissa * 2^exponent
  int binary = exponent + 52;                          // 2^binary <= magnitude
  // Shortened so that widened floats, the common case, have 24 bits at most.
  int zeros = std::countr_zero(mantissa);
  mantissa >>= zeros;
  exponent += zeros;
  // The decimal exponent x, 10^x <= magnitude < 10^(x+1), is floor(b *
  // log10(2)) or one more, b being the binary exponent; a comparison picks
  // it, and the six digits have the last word should the comparison with
  // an inexact power of ten err, or rounding reach 10^6 (999999.5 becomes
  // 1e+06, as printf does).
  int x = binary * 78913 >> 18;
  if (magnitude >= power_of_ten_double(x + 1)) ++x;
  std::uint64_t digits = scaled_digits(mantissa, exponent, 5 - x);
  while (digits >= 1000000 || digits < 100000) {
    x += digits >= 1000000 ? 1 : -1;
    digits = scaled_digits(mantissa, exponent, 5 - x);
  }

  // Six digits and how many of them are trailing zeros, from two lookups;
  // kept in a register, as bytes written one by one and read back as a
  // word would stall.
  std::uint32_t high = kThreeDigits[digits / 1000];
  std::uint32_t low = kThreeDigits[digits % 1000];
  std::uint64_t text = (high & 0xffffff) | std::uint64_t{low & 0xffffff} << 24;
  int low_zeros = static_cast<int>(low >> 24);
  int significant = 6 - (low_zeros < 3 ? low_zeros : 3 + static_cast<int>(high >> 24));

  // Fixed-width stores into the room, cut to length afterwards: the layout
  // depends on x, which varies from one score to the next, so branches on
  // it would mostly mispredict.
  if (value < 0) *at++ = '-';
  if (x >= 0 && x <= 5) {
    // x + 1 integer digits, then the point and the rest, if any.
    int integer = x + 1;
    store8(at, text);
    at[integer] = '.';
    store8(at + integer + 1, text >> (8 * integer));
    return at + (significant > integer ? significant + 1 : integer);
  }
  if (x < 0 && x >= -4) {
    // "0.", -x - 1 zeros, the digits.
    // Eight bytes of a template, not a C string: no terminator wanted.
    std::memcpy(at, "0.000000", 8);  // NOLINT(bugprone-not-null-terminated-result)
    store8(at + 1 - x, text);
    return at + 1 - x + significant;
  }
  // d.ddddde+xx, the point only when digits follow it.
  at[0] = static_cast<char>(text);
  at[1] = '.';
  store8(at + 2, text >> 8);
  at += significant > 1 ? significant + 1 : 1;
  int power = x < 0 ? -x : x;
  at[0] = 'e';
  at[1] = x < 0 ? '-' : '+';
  at[2] = static_cast<char>('0' + power / 10);
  at[3] = static_cast<char>('0' + power % 10);
  return at + 4;
}
