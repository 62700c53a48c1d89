#include "utils/record_reader.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/io_error.h"

namespace {

constexpr std::size_t kBlockSize = 256 * 1024;

// Makes room for at least one more block after `end`, keeping unconsumed
// bytes; the buffer doubles only when a single line outgrows it.
void make_room(RecordReader& reader) {
  std::size_t pending = reader.end - reader.begin;
  if (reader.begin > 0) {
    std::memmove(reader.buffer.data(), reader.buffer.data() + reader.begin, pending);
    reader.begin = 0;
    reader.end = pending;
  }
  if (reader.buffer.size() - reader.end < kBlockSize) {
    reader.buffer.resize(reader.buffer.size() * 2);
  }
}

// Reads once; returns false at end of input.
bool read_block(RecordReader& reader) {
  make_room(reader);
  for (;;) {
    ssize_t got =
        ::read(reader.fd, reader.buffer.data() + reader.end, reader.buffer.size() - reader.end);
    if (got > 0) {
      reader.end += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) return false;
    // Left non-blocking by whoever started us: an empty pipe is a wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(reader.fd, POLLIN, "read error");
    } else if (errno != EINTR) {
      throw IoError(io_error_message("read error", errno));
    }
  }
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod over a private NUL-terminated copy, so it can never read past `end`.
double strtod_bounded(const char* begin, const char* end) {
  std::string text(begin, end);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

RecordReader make_record_reader(int fd) {
  RecordReader reader;
  reader.fd = fd;
  reader.buffer.resize(2 * kBlockSize);
  return reader;
}

bool read_record_line(RecordReader& reader, std::string_view& line) {
  for (;;) {
    const char* start = reader.buffer.data() + reader.begin;
    std::size_t pending = reader.end - reader.begin;
    if (const void* newline = std::memchr(start + reader.scanned, '\n', pending - reader.scanned)) {
      std::size_t length = static_cast<const char*>(newline) - start;
      line = std::string_view(start, length);
      reader.begin += length + 1;
      reader.scanned = 0;
      return true;
    }
    reader.scanned = pending;
    if (reader.at_eof || !read_block(reader)) {
      reader.at_eof = true;
      if (reader.begin == reader.end) return false;
      // A last line without its newline.
      line = std::string_view(reader.buffer.data() + reader.begin, reader.end - reader.begin);
      reader.begin = reader.end;
      reader.scanned = 0;
      return true;
    }
  }
}

void split(std::vector<std::string_view>& tokens, std::string_view source,
           std::string_view delimiters) {
  if (delimiters.size() == 1) {
    // The reader's case: one delimiter, found with memchr.
    const char delimiter = delimiters[0];
    const char* p = source.data();
    const char* end = p + source.size();
    while (p != end) {
      const void* hit = std::memchr(p, delimiter, static_cast<std::size_t>(end - p));
      const char* stop = hit ? static_cast<const char*>(hit) : end;
      if (stop != p) tokens.emplace_back(p, static_cast<std::size_t>(stop - p));
      p = stop == end ? end : stop + 1;
    }
    return;
  }
  std::size_t pos = 0;
  for (;;) {
    pos = source.find_first_not_of(delimiters, pos);
    if (pos == std::string_view::npos) return;
    std::size_t stop = source.find_first_of(delimiters, pos);
    if (stop == std::string_view::npos) stop = source.size();
    tokens.push_back(source.substr(pos, stop - pos));
    pos = stop;
  }
}

std::string_view clean_record_line(std::string_view line) {
  std::size_t first = line.find_first_not_of('{');
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first);
  std::size_t last = line.find_last_not_of('}');
  return line.substr(0, last + 1);
}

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

namespace {

// The powers of ten that doubles hold exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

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
  // A significand below 2^53 and a power of ten up to 10^22 are both exact
  // doubles, so one division or product rounds exactly as strtod does.
  if (!has_exponent && digits <= 19 && significand <= (std::uint64_t{1} << 53) &&
      fraction_digits <= 22) {
    double value = static_cast<double>(significand) / kExactPowers[fraction_digits];
    return negative ? -value : value;
  }
  double value = 0;
  auto result = std::from_chars(begin, p, value, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != p) return strtod_bounded(begin, end);
  return value;
}

namespace {

// Decodes one token [begin, end), which holds no comma, by the plain rules;
// returns false when it has no colon, which ends the line.
bool decode_token(const char* begin, const char* end, std::vector<ItemScore>& decoded) {
  // A NUL byte ends the token's text for the colon search and the conversions.
  if (const void* nul = std::memchr(begin, '\0', static_cast<std::size_t>(end - begin))) {
    end = static_cast<const char*>(nul);
  }
  const void* colon = std::memchr(begin, ':', static_cast<std::size_t>(end - begin));
  if (colon == nullptr) return false;
  // The first character is skipped unseen: it is the opening quote.
  ItemId item = begin + 1 < end ? parse_item(begin + 1, end) : 0;
  float score = static_cast<float>(parse_score(static_cast<const char*>(colon) + 1, end));
  decoded.push_back({item, score});
  return true;
}

// Eight bytes from `p`, the first in the low byte.
std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// How many of the word's bytes, from the first, are decimal digits (0 to 8).
// A carry out of a byte of 0xfa or more spoils only the bytes after it, and
// that byte is no digit, so the count stays right.
int leading_digits(std::uint64_t word) {
  constexpr std::uint64_t kHigh = 0xf0f0f0f0f0f0f0f0u;
  constexpr std::uint64_t kDigitHigh = 0x3030303030303030u;
  std::uint64_t odd =
      ((word & kHigh) ^ kDigitHigh) | (((word + 0x0606060606060606u) & kHigh) ^ kDigitHigh);
  return odd == 0 ? 8 : std::countr_zero(odd) / 8;
}

// The value of the first `count` (1 to 8) digit bytes of `word`. Shifted to
// the top, the bytes below read as leading zeros; then pairs, quads and
// halves are combined, no lane ever carrying into the next.
std::uint64_t digits_value(std::uint64_t word, int count) {
  std::uint64_t v = (word & 0x0f0f0f0f0f0f0f0fu) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffu;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffu;
  return (v * 10000 + (v >> 32)) & 0xffffffffu;
}

// 10^0 to 10^16.
constexpr auto kPowersOfTen = [] {
  std::array<std::uint64_t, 17> powers{};
  powers[0] = 1;
  for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = powers[k - 1] * 10;
  return powers;
}();

// Longest digit run the word reader takes; longer ones go the plain way.
constexpr int kMaxRun = 16;

struct DigitRun {
  int count;            // digits before the end; more than kMaxRun: too long
  std::uint64_t value;  // their value, when count <= kMaxRun
};

// The digits at `p`, counted up to `end`. Reads 16 bytes at `p`, which the
// caller guarantees are there, whatever `end` is.
DigitRun digit_run(const char* p, const char* end) {
  const std::uint64_t first = load_word(p);
  int count = leading_digits(first);
  std::uint64_t second = 0;
  if (count == 8) {
    second = load_word(p + 8);
    int more = leading_digits(second);
    count += more == 8 ? 9 : more;
  }
  if (count > end - p) count = static_cast<int>(end - p);
  if (count > kMaxRun) return {count, 0};
  if (count <= 8) return {count, count == 0 ? 0 : digits_value(first, count)};
  return {count,
          digits_value(first, 8) * kPowersOfTen[count - 8] + digits_value(second, count - 8)};
}

// Bytes after a token's start that decode_common_token may read: the
// skipped byte, an id of 16 digits, quote, colon, sign, 16 digits, point and
// a 16-byte read.
constexpr std::ptrdiff_t kTokenReach = 1 + 16 + 2 + 1 + 16 + 1 + 16;

// Decodes a token of the common shape: any first byte but a colon or NUL,
// up to 16 id digits, an optional quote, the colon, then a plain decimal
// (optional minus, digits, optional point and digits, 19 digits at most and
// below 2^53) that ends at a comma or at `end`. Returns where the token ends,
// or nullptr, having decoded nothing, for any other shape. Reads up to
// kTokenReach bytes from `token` whatever `end` is.
const char* decode_common_token(const char* token, const char* end,
                                std::vector<ItemScore>& decoded) {
  if (*token == ':' || *token == '\0') return nullptr;
  const char* p = token + 1;
  const DigitRun item = digit_run(p, end);
  if (item.count == 0 || item.count > kMaxRun) return nullptr;
  p += item.count;
  if (p != end && *p == '"') ++p;
  if (p == end || *p != ':') return nullptr;
  ++p;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const DigitRun whole = digit_run(p, end);
  if (whole.count > kMaxRun) return nullptr;
  p += whole.count;
  DigitRun fraction{0, 0};
  if (p != end && *p == '.') {
    fraction = digit_run(++p, end);
    if (fraction.count > kMaxRun) return nullptr;
    p += fraction.count;
  }
  const int digits = whole.count + fraction.count;
  if (digits == 0 || digits > 19 || (p != end && *p != ',')) return nullptr;
  // Below 10^19: no overflow. Both the mantissa (below 2^53) and the power
  // of ten are exact doubles, so the one division rounds as strtod does.
  const std::uint64_t mantissa = whole.value * kPowersOfTen[fraction.count] + fraction.value;
  if (mantissa > (std::uint64_t{1} << 53)) return nullptr;
  double value = static_cast<double>(mantissa) / kExactPowers[fraction.count];
  decoded.push_back({item.value, static_cast<float>(negative ? -value : value)});
  return p;
}

}  // namespace

void decode_record_line(std::string_view line, std::vector<ItemScore>& decoded) {
  std::string_view clean = clean_record_line(line);
  const char* p = clean.data();
  const char* end = p + clean.size();
  // The last tokens are decoded from a copy with zeros after it, so that the
  // word reads never leave the line.
  char tail[2 * kTokenReach];
  bool in_tail = false;
  for (;;) {
    while (p != end && *p == ',') ++p;
    if (p == end) return;
    if (!in_tail && end - p < kTokenReach) {
      const auto rest = static_cast<std::size_t>(end - p);
      std::memcpy(tail, p, rest);
      std::memset(tail + rest, 0, sizeof tail - rest);
      p = tail;
      end = tail + rest;
      in_tail = true;
    }
    if (const char* next = decode_common_token(p, end, decoded)) {
      p = next;
      continue;
    }
    const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
    const char* stop = comma ? static_cast<const char*>(comma) : end;
    if (!decode_token(p, stop, decoded)) return;
    p = stop;
  }
}

void decode_record_line(std::string_view line, std::vector<std::string_view>& tokens,
                        std::vector<ItemScore>& decoded) {
  tokens.clear();
  split(tokens, clean_record_line(line), ",");
  decode_record_line(line, decoded);
}
