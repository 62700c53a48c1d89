/*
 * Checks a score in one walk from left to right, without converting it; the result is a view into
 * the caller's text and lives no longer than that text.
 */
#include "recordkit/score_text.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

}  // namespace

std::string_view decimal_score(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  std::size_t pos = 0;
  if (text[pos] == '+' || text[pos] == '-') ++pos;
  std::size_t whole_end = skip_digits(text, pos);
  std::size_t digits = whole_end - pos;
  pos = whole_end;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t fraction_end = skip_digits(text, pos + 1);
    // Digits on both sides of the point count together: .25 gives 0 + 2, 2. gives 1 + 0, and a
    // lone point gives 0 and is refused.
    digits += fraction_end - pos - 1;
    pos = fraction_end;
  }
  if (digits == 0) return {};
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t exponent = pos + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    std::size_t exponent_end = skip_digits(text, exponent);
    if (exponent_end == exponent) return {};
    pos = exponent_end;
  }
  // Anything left over, as the x10 of 0x10, refuses the whole text.
  return pos == text.size() ? text : std::string_view{};
}
