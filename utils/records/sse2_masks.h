// The window masks made with SSE2, which the SSE2 and SSSE3 decoders share.
#ifndef UTILS_RECORDS_SSE2_MASKS_H_
#define UTILS_RECORDS_SSE2_MASKS_H_

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstdint>

#include "utils/records/token_decoder.h"

// The digit and comma masks of the kWindow bytes at `p`, 16 at a time.
inline WindowMasks window_masks_sse2(const char* p) {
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

#endif  // __SSE2__

#endif  // UTILS_RECORDS_SSE2_MASKS_H_
