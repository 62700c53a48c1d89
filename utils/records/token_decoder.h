// The token decoder that every processor variant is made of: tokens of the
// common shape are found with masks over a window of bytes and their
// numbers read a run of digits at a time; every other token is decoded by
// the plain rules. A variant supplies the masks and, if it likes, its own
// reading of the common shape's digits. Only the variants include this.
#ifndef UTILS_RECORDS_TOKEN_DECODER_H_
#define UTILS_RECORDS_TOKEN_DECODER_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/powers_of_ten.h"
#include "utils/types.h"

// Decodes one token [begin, end), which holds no comma, by the plain rules;
// returns false when it has no colon, which ends the line.
bool decode_plain_token(const char* begin, const char* end, std::vector<ItemScore>& decoded);

// Eight bytes from `p`, the first in the low byte.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The value of the first `count` (1 to 8) digit bytes of `word`. Shifted to
// the top, the bytes below read as leading zeros; then pairs, quads and
// halves are combined, no lane ever carrying into the next.
inline std::uint64_t digits_value(std::uint64_t word, int count) {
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

// The bytes of a token that the classifying masks cover; a common token
// ends inside them.
inline constexpr int kWindow = 32;

// Bytes from a token's start that a common token's decoding may read: the
// window and 16 bytes read from a score that starts at its last byte.
inline constexpr std::ptrdiff_t kTokenReach = kWindow + 16;

// Bit k set when byte k of the window is a digit, and when it is a comma.
struct WindowMasks {
  std::uint64_t digits;
  std::uint64_t commas;
};

// A variant's masks of the kWindow bytes at `p`.
using WindowMasksOf = WindowMasks (*)(const char* p);

// How many digits the mask shows from bit `from` (at most 63) on.
inline int digits_from(std::uint64_t digits, int from) { return std::countr_one(digits >> from); }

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
template <WindowMasksOf Masks>
[[gnu::always_inline]] inline bool find_common_token(const char* token, const char* end,
                                                     CommonToken& t) {
  if (*token == ':' || *token == '\0') return false;
  const WindowMasks masks = Masks(token);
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
  double value = static_cast<double>(mantissa) / power_of_ten_double(t.fraction_digits);
  decoded.push_back({id, static_cast<float>(t.negative ? -value : value)});
  return true;
}

// The score's digits, whole and fraction, as one integer: below 10^19, so
// it cannot overflow.
[[gnu::always_inline]] inline std::uint64_t score_digits(const char* token, const CommonToken& t) {
  return run_value(token + t.whole_start, t.whole_digits) *
             kPowersOfTen[static_cast<std::size_t>(t.fraction_digits)] +
         run_value(token + t.fraction_start, t.fraction_digits);
}

// Decodes the token at `token` when it has the common shape (see
// find_common_token), its numbers read by word arithmetic, and returns where
// it ends (a comma or `end`), or nullptr, having decoded nothing, for any
// other shape.
template <WindowMasksOf Masks>
[[gnu::always_inline]] inline const char* decode_common_token(const char* token, const char* end,
                                                              std::vector<ItemScore>& decoded) {
  CommonToken t;
  if (!find_common_token<Masks>(token, end, t)) return nullptr;
  if (!push_common_token(run_value(token + 1, t.id_digits), score_digits(token, t), t, decoded)) {
    return nullptr;
  }
  return token + t.stop;
}

// A variant's decoder of one common token, as decode_common_token.
using DecodeCommonToken = const char* (*)(const char* token, const char* end,
                                          std::vector<ItemScore>& decoded);

// Decodes the cleaned line [p, end): each token of the common shape by
// `DecodeCommon`, any other by the plain rules.
template <DecodeCommonToken DecodeCommon>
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
    if (!decode_plain_token(p, stop, decoded)) return;
    p = stop;
  }
}

#endif  // UTILS_RECORDS_TOKEN_DECODER_H_
