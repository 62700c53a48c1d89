#include "utils/record_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__) && !defined(ITEMSIM_PORTABLE_READER)
#include <emmintrin.h>
// Digits are turned into numbers with SSSE3 where the processor has it;
// ITEMSIM_SSE2_READER keeps to the SSE2 path (for its tests).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(ITEMSIM_SSE2_READER)
#include <tmmintrin.h>
#define ITEMSIM_SSSE3_DIGITS 1
#endif
#endif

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

// Waits until the input can be read, or throws ReadCancelled once the
// reader's cancel descriptor can: a read must not block a run that ends.
void wait_readable_or_cancelled(const RecordReader& reader) {
  pollfd ready[2] = {{reader.fd, POLLIN, 0}, {reader.cancel_fd, POLLIN, 0}};
  while (poll(ready, 2, -1) < 0) {
    if (errno != EINTR) throw IoError(io_error_message("read error", errno));
  }
  if (ready[1].revents != 0) throw ReadCancelled{};
}

// Reads once; returns false at end of input.
bool read_block(RecordReader& reader) {
  make_room(reader);
  for (;;) {
    if (reader.cancel_fd >= 0) wait_readable_or_cancelled(reader);
    ssize_t got =
        ::read(reader.fd, reader.buffer.data() + reader.end, reader.buffer.size() - reader.end);
    if (got > 0) {
      reader.end += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) return false;
    // Left non-blocking by whoever started us: an empty pipe is a wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (reader.cancel_fd < 0) wait_for(reader.fd, POLLIN, "read error");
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

namespace {

// Hands out the next line when the buffer holds all of it; otherwise
// remembers how far it looked, so that no byte is searched twice.
bool take_buffered_line(RecordReader& reader, std::string_view& line) {
  const char* start = reader.buffer.data() + reader.begin;
  std::size_t pending = reader.end - reader.begin;
  if (const void* newline = std::memchr(start + reader.scanned, '\n', pending - reader.scanned)) {
    std::size_t length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    line = std::string_view(start, length);
    reader.begin += length + 1;
    reader.scanned = 0;
    return true;
  }
  reader.scanned = pending;
  return false;
}

// At end of input: the last line when it had no newline.
bool take_last_line(RecordReader& reader, std::string_view& line) {
  if (reader.begin == reader.end) return false;
  line = std::string_view(reader.buffer.data() + reader.begin, reader.end - reader.begin);
  reader.begin = reader.end;
  reader.scanned = 0;
  return true;
}

}  // namespace

bool read_record_line(RecordReader& reader, std::string_view& line) {
  for (;;) {
    if (take_buffered_line(reader, line)) return true;
    if (reader.at_eof || !read_block(reader)) {
      reader.at_eof = true;
      return take_last_line(reader, line);
    }
  }
}

bool read_buffered_record_line(RecordReader& reader, std::string_view& line) {
  if (take_buffered_line(reader, line)) return true;
  return reader.at_eof && take_last_line(reader, line);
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

// The value of the first `count` (1 to 8) digit bytes of `word`. Shifted to
// the top, the bytes below read as leading zeros; then pairs, quads and
// halves are combined, no lane ever carrying into the next.
std::uint64_t digits_value(std::uint64_t word, int count) {
  std::uint64_t v = (word & 0x0f0f0f0f0f0f0f0fu) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffu;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffu;
  return (v * 10000 + (v >> 32)) & 0xffffffffu;
}

// The value of the `count` (0 to 16) digits at `p`; reads 8 bytes or two
// words that end with the last digit.
[[gnu::always_inline]] inline std::uint64_t run_value(const char* p, int count) {
  if (count <= 1) return count == 0 ? 0 : static_cast<std::uint64_t>(*p - '0');
  if (count <= 8) return digits_value(load_word(p), count);
  return digits_value(load_word(p), count - 8) * 100000000u +
         digits_value(load_word(p + count - 8), 8);
}

// 10^0 to 10^16.
constexpr auto kPowersOfTen = [] {
  std::array<std::uint64_t, 17> powers{};
  powers[0] = 1;
  for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = powers[k - 1] * 10;
  return powers;
}();

// The bytes of a token that the classifying masks cover; a common token
// ends inside them.
constexpr int kWindow = 32;

// Bytes from a token's start that decode_common_token may read: the window
// and 16 bytes read from a score that starts at its last byte.
constexpr std::ptrdiff_t kTokenReach = kWindow + 16;

// Bit k set when byte k of the window is a digit, and when it is a comma.
struct WindowMasks {
  std::uint64_t digits;
  std::uint64_t commas;
};

#if defined(__SSE2__) && !defined(ITEMSIM_PORTABLE_READER)

WindowMasks window_masks(const char* p) {
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i comma = _mm_set1_epi8(',');
  auto masks16 = [&](const char* q) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // A digit less '0' is at most 9 unsigned; every other byte is more.
    __m128i offset = _mm_sub_epi8(bytes, zero_digit);
    __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
    return WindowMasks{static_cast<std::uint16_t>(_mm_movemask_epi8(digit)),
                       static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)))};
  };
  WindowMasks low = masks16(p);
  WindowMasks high = masks16(p + 16);
  return {low.digits | high.digits << 16, low.commas | high.commas << 16};
}

#else

// The high bit of each byte that is a digit and of each that is a comma,
// exactly (no carry crosses a byte), gathered into the low bits by one
// product whose partial terms never overlap.
WindowMasks window_masks(const char* p) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fu;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  auto gather = [](std::uint64_t high_bits) {
    return ((high_bits >> 7) * 0x0102040810204080u) >> 56;
  };
  WindowMasks masks{0, 0};
  for (int k = 0; k < kWindow / 8; ++k) {
    std::uint64_t word = load_word(p + 8 * k);
    // Bytes below 10 after the xor are the digits.
    std::uint64_t x = word ^ 0x3030303030303030u;
    std::uint64_t digit = ~(((x & kLow7) + 0x7676767676767676u) | x) & kHigh;
    std::uint64_t c = word ^ 0x2c2c2c2c2c2c2c2cu;
    std::uint64_t comma = ~(((c & kLow7) + kLow7) | c) & kHigh;
    masks.digits |= gather(digit) << (8 * k);
    masks.commas |= gather(comma) << (8 * k);
  }
  return masks;
}

#endif

// How many digits the mask shows from bit `from` (at most 63) on.
int digits_from(std::uint64_t digits, int from) { return std::countr_one(digits >> from); }

// Where the parts of a common token lie, as offsets from its start.
struct CommonToken {
  int stop;  // the comma or the end that ends it
  int id_digits;
  bool negative;
  int whole_start;
  int whole_digits;
  int fraction_start;
  int fraction_digits;
};

// Finds the parts of the token at `token` when it has the common shape;
// returns false for any other shape. The common shape, within the window:
// any first byte but a colon or NUL, 1 to 16 id digits, an optional quote,
// the colon, then a plain decimal (optional minus, digits, optional point
// and digits, 16 digits at most on each side of the point and 19 in all)
// up to the end of the token. Reads kTokenReach bytes from `token`,
// whatever `end` is; past `end` they must be no digits or commas.
[[gnu::always_inline]] inline bool find_common_token(const char* token, const char* end,
                                                     CommonToken& t) {
  if (*token == ':' || *token == '\0') return false;
  const WindowMasks masks = window_masks(token);
  const std::ptrdiff_t room = end - token;
  t.stop =
      std::countr_zero(masks.commas | std::uint64_t{1} << std::min<std::ptrdiff_t>(room, kWindow));
  if (t.stop >= kWindow) return false;
  t.id_digits = digits_from(masks.digits, 1);
  if (t.id_digits == 0 || t.id_digits > 16) return false;
  int k = 1 + t.id_digits;
  if (token[k] == '"') ++k;
  if (token[k] != ':') return false;
  ++k;
  t.negative = token[k] == '-';
  if (t.negative) ++k;
  t.whole_start = k;
  t.whole_digits = digits_from(masks.digits, k);
  k += t.whole_digits;
  t.fraction_start = k;
  t.fraction_digits = 0;
  if (token[k] == '.') {
    t.fraction_start = ++k;
    t.fraction_digits = digits_from(masks.digits, k);
    k += t.fraction_digits;
  }
  const int digits = t.whole_digits + t.fraction_digits;
  return k == t.stop && digits != 0 && digits <= 19 && t.whole_digits <= 16 &&
         t.fraction_digits <= 16;
}

// Appends the token's id and its score: a mantissa below 2^53 (any other
// is refused, returning false) over a power of ten, both exact doubles, so
// that the one division rounds as strtod does.
[[gnu::always_inline]] inline bool push_common_token(ItemId id, std::uint64_t mantissa,
                                                     const CommonToken& t,
                                                     std::vector<ItemScore>& decoded) {
  if (mantissa > (std::uint64_t{1} << 53)) return false;
  double value = static_cast<double>(mantissa) / kExactPowers[t.fraction_digits];
  decoded.push_back({id, static_cast<float>(t.negative ? -value : value)});
  return true;
}

// The score's digits, whole and fraction, as one integer: below 10^19, so
// it cannot overflow.
[[gnu::always_inline]] inline std::uint64_t score_digits(const char* token, const CommonToken& t) {
  return run_value(token + t.whole_start, t.whole_digits) * kPowersOfTen[t.fraction_digits] +
         run_value(token + t.fraction_start, t.fraction_digits);
}

// Decodes the token at `token` when it has the common shape (see
// find_common_token) and returns where it ends (a comma or `end`), or
// nullptr, having decoded nothing, for any other shape.
[[gnu::always_inline]] inline const char* decode_common_token(const char* token, const char* end,
                                                              std::vector<ItemScore>& decoded) {
  CommonToken t;
  if (!find_common_token(token, end, t)) return nullptr;
  if (!push_common_token(run_value(token + 1, t.id_digits), score_digits(token, t), t, decoded)) {
    return nullptr;
  }
  return token + t.stop;
}

#ifdef ITEMSIM_SSSE3_DIGITS

// Shuffles that keep the first n bytes (0 to 16) and move them to the end,
// zeros before them: the digits of a number then sit in fixed places.
constexpr auto kAlignDigits = [] {
  std::array<std::array<std::uint8_t, 16>, 17> shuffles{};
  for (int n = 0; n <= 16; ++n) {
    for (int i = 0; i < 16; ++i) {
      shuffles[n][i] = static_cast<std::uint8_t>(i >= 16 - n ? i - (16 - n) : 0x80);
    }
  }
  return shuffles;
}();

// Shuffles that drop byte w (0 to 15; 16 drops nothing): the point between
// a score's whole and fraction digits.
constexpr auto kDropByte = [] {
  std::array<std::array<std::uint8_t, 16>, 17> shuffles{};
  for (int w = 0; w <= 16; ++w) {
    for (int i = 0; i < 16; ++i) {
      int from = i < w ? i : i + 1;
      shuffles[w][i] = static_cast<std::uint8_t>(w == 16 ? i : from < 16 ? from : 0x80);
    }
  }
  return shuffles;
}();

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i shuffle_by(
    __m128i bytes, const std::array<std::uint8_t, 16>& shuffle) {
  return _mm_shuffle_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.data())));
}

// The 16 bytes at `p` less '0'.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i digit_values(const char* p) {
  return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
}

// The number that 16 digit values (0 to 9, most significant first) spell:
// pairs, then quads, then halves are combined, each step exact in its lanes.
[[gnu::target("ssse3"), gnu::always_inline]] inline std::uint64_t number_of(__m128i digits) {
  __m128i v = _mm_maddubs_epi16(
      digits, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
  v = _mm_madd_epi16(v, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  v = _mm_packs_epi32(v, v);  // each below 10^4
  v = _mm_madd_epi16(v, _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const auto halves = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
  return (halves & 0xffffffffu) * 100000000u + (halves >> 32);
}

// decode_common_token with each number read by one shuffle and a few
// multiply-adds instead of word arithmetic per eight digits.
[[gnu::target("ssse3")]] inline const char* decode_common_token_ssse3(
    const char* token, const char* end, std::vector<ItemScore>& decoded) {
  CommonToken t;
  if (!find_common_token(token, end, t)) return nullptr;
  const int digits = t.whole_digits + t.fraction_digits;
  const bool point = t.fraction_start != t.whole_start + t.whole_digits;
  std::uint64_t mantissa;
  if (digits + static_cast<int>(point) <= 16) {
    const __m128i score =
        shuffle_by(digit_values(token + t.whole_start), kDropByte[point ? t.whole_digits : 16]);
    mantissa = number_of(shuffle_by(score, kAlignDigits[digits]));
  } else {
    // The score's digits and point do not all lie in the 16 bytes read.
    mantissa = score_digits(token, t);
  }
  const std::uint64_t id =
      number_of(shuffle_by(digit_values(token + 1), kAlignDigits[t.id_digits]));
  if (!push_common_token(id, mantissa, t, decoded)) return nullptr;
  return token + t.stop;
}

#endif

// Decodes the cleaned line [p, end): each token of the common shape by
// `DecodeCommon`, any other by the plain rules.
template <const char* (*DecodeCommon)(const char*, const char*, std::vector<ItemScore>&)>
[[gnu::always_inline]] inline void decode_tokens(const char* p, const char* end,
                                                 std::vector<ItemScore>& decoded) {
  const char* const begin = p;
  // The last tokens are decoded from a copy with zeros after it, so that the
  // window reads never leave the line.
  char tail[2 * kTokenReach];
  bool in_tail = false;
  for (;;) {
    while (p != end && *p == ',') ++p;
    if (p == end) return;
    if (!in_tail && end - p < kTokenReach) {
      const auto rest = static_cast<std::size_t>(end - p);
      if (end - begin >= kTokenReach) {
        // Copies of a fixed size, the line's last bytes, cost no calls.
        std::memcpy(tail, end - kTokenReach, kTokenReach);
        std::memset(tail + kTokenReach, 0, kTokenReach);
        end = tail + kTokenReach;
        p = end - rest;
      } else {
        std::memcpy(tail, p, rest);
        std::memset(tail + rest, 0, sizeof tail - rest);
        p = tail;
        end = tail + rest;
      }
      in_tail = true;
    }
    if (const char* next = DecodeCommon(p, end, decoded)) {
      p = next;
      continue;
    }
    const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
    const char* stop = comma ? static_cast<const char*>(comma) : end;
    if (!decode_token(p, stop, decoded)) return;
    p = stop;
  }
}

void decode_tokens_plain(const char* p, const char* end, std::vector<ItemScore>& decoded) {
  decode_tokens<decode_common_token>(p, end, decoded);
}

#ifdef ITEMSIM_SSSE3_DIGITS
// Flattened: the template's call of the SSSE3 decoder is inlined only
// once it sits in a function of the same target.
[[gnu::target("ssse3"), gnu::flatten]] void decode_tokens_ssse3(const char* p, const char* end,
                                                                std::vector<ItemScore>& decoded) {
  decode_tokens<decode_common_token_ssse3>(p, end, decoded);
}
#endif

}  // namespace

void decode_record_line(std::string_view line, std::vector<ItemScore>& decoded) {
  std::string_view clean = clean_record_line(line);
  const char* p = clean.data();
  const char* end = p + clean.size();
#ifdef ITEMSIM_SSSE3_DIGITS
  if (__builtin_cpu_supports("ssse3")) {
    decode_tokens_ssse3(p, end, decoded);
    return;
  }
#endif
  decode_tokens_plain(p, end, decoded);
}

void decode_record_line(std::string_view line, std::vector<std::string_view>& tokens,
                        std::vector<ItemScore>& decoded) {
  tokens.clear();
  split(tokens, clean_record_line(line), ",");
  decode_record_line(line, decoded);
}
