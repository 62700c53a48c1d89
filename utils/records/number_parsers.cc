#include "utils/records/number_parsers.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/powers_of_ten.h"

namespace {

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod over a private NUL-terminated copy, so it can never read past `end`.
double strtod_bounded(const char* begin, const char* end) {
  std::string text(begin, end);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

ItemId parse_item(const char* p, const char* end) {
  while (p != end && is_c_space(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Nineteen digits always fit; only longer numbers can overflow.
  ItemId value = 0;
  const char* fits = end - p > 19 ? p + 19 : end;
  for (; p != fits && is_digit(*p); ++p) value = value * 10 + static_cast<ItemId>(*p - '0');
  bool overflow = false;
  for (; p != end && is_digit(*p); ++p) {
    ItemId digit = static_cast<ItemId>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return UINT64_MAX;
  return negative ? 0 - value : value;
}

double parse_score(const char* begin, const char* end) {
  // Fast path: the plain form [-]digits[.digits][e[sign]digits]. Everything
  // else (blanks, '+', hex, inf, nan, range errors) goes to strtod itself.
  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const char* mantissa = p;
  std::size_t digits = 0;
  std::uint64_t significand = 0;
  std::size_t fraction_digits = 0;
  for (; p != end && is_digit(*p); ++p, ++digits) {
    if (digits < 19) significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (p != end && *p == '.') {
    ++p;
    for (; p != end && is_digit(*p); ++p, ++digits, ++fraction_digits) {
      if (digits < 19) significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
    }
  }
  if (digits == 0) return strtod_bounded(begin, end);
  if (p - mantissa == 1 && *mantissa == '0' && p != end && (*p == 'x' || *p == 'X')) {
    return strtod_bounded(begin, end);
  }
  bool has_exponent = false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q != end && (*q == '+' || *q == '-')) ++q;
    if (q != end && is_digit(*q)) {
      while (q != end && is_digit(*q)) ++q;
      p = q;
      has_exponent = true;
    }
  }
  // A significand below 2^53 and a power of ten up to 10^19 (fraction
  // digits are among the 19 digits) are both exact doubles, so one division
  // rounds exactly as strtod does.
  if (!has_exponent && digits <= 19 && significand <= (std::uint64_t{1} << 53)) {
    double value =
        static_cast<double>(significand) / power_of_ten_double(static_cast<int>(fraction_digits));
    return negative ? -value : value;
  }
  double value = 0;
  auto result = std::from_chars(begin, p, value, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != p) return strtod_bounded(begin, end);
  return value;
}
