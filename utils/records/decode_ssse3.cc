// The decoder for processors with SSSE3, the common case: SSE2 masks, and
// each number of a common token read by one shuffle and a few multiply-adds.
// Its functions carry the SSSE3 target themselves, so the file builds for
// any x86-64 and runs only where the processor has SSSE3.
#include <cstdint>
#include <vector>

#include "utils/records/decoder_variants.h"
#include "utils/records/sse2_masks.h"
#include "utils/records/token_decoder.h"

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <tmmintrin.h>

#include <array>

namespace {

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
  if (!find_common_token<window_masks_sse2>(token, end, t)) return nullptr;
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

// Flattened: the template's call of the SSSE3 decoder is inlined only
// once it sits in a function of the same target.
[[gnu::target("ssse3"), gnu::flatten]] void decode_tokens_ssse3(const char* p, const char* end,
                                                                std::vector<ItemScore>& decoded) {
  decode_tokens<decode_common_token_ssse3>(p, end, decoded);
}

}  // namespace

DecodeTokens* ssse3_token_decoder() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") ? decode_tokens_ssse3 : nullptr;
}

#else

DecodeTokens* ssse3_token_decoder() { return nullptr; }

#endif
