#include "cotally/score_keys.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cotally/pair_stat.h"
#include "cotally/row_selection.h"

namespace {

// One key made alone: the tail, and counts past the weight table.
std::uint64_t score_key(std::uint64_t bits, std::uint32_t neighbour,
                        std::span<const double> weights, float& score) {
  TallyEntry entry;
  std::memcpy(&entry, &bits, sizeof entry);
  const PairStat stat{entry.count, entry.score_sum};
  const double weight =
      entry.count < weights.size() ? weights[entry.count] : pair_weight(stat.count);
  score = weighted_similarity(stat, weight);
  return std::uint64_t{score_rank(score)} << 32 | neighbour;
}

}  // namespace

std::size_t make_score_keys(std::uint64_t* keys, const std::uint32_t* neighbours, std::size_t count,
                            std::span<const double> weights, SimEntry* odd_slots) {
  std::size_t odd = 0;
  std::size_t k = 0;
  float score;
#if defined(__SSE2__)
  // The very steps of weighted_similarity, side by side: the division in
  // single precision, the product in double and its rounding to float,
  // each exactly as the scalar instruction does it.
  static_assert(sizeof(TallyEntry) == 8 && offsetof(TallyEntry, count) == 4);
  const __m128i small = _mm_set1_epi32(static_cast<int>(~std::uint32_t{0} << 12));
  const bool fits = weights.size() >= 4096;
  for (; fits && k + 4 <= count; k += 4) {
    const __m128 low = _mm_loadu_ps(reinterpret_cast<const float*>(keys + k));
    const __m128 high = _mm_loadu_ps(reinterpret_cast<const float*>(keys + k + 2));
    const __m128 sums = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128i counts = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    // A count past the table (never more than 2^31) is made alone.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(counts, small), _mm_setzero_si128())) !=
        0xffff) [[unlikely]] {
      for (std::size_t e = k; e < k + 4; ++e) {
        keys[e] = score_key(keys[e], neighbours[e], weights, score);
        odd_slots[odd] = {neighbours[e], score};
        odd += rank_loses_score(score);
      }
      continue;
    }
    alignas(16) std::uint32_t c[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), counts);
    const __m128 averages = _mm_div_ps(sums, _mm_cvtepi32_ps(counts));
    const __m128d first =
        _mm_mul_pd(_mm_set_pd(weights[c[1]], weights[c[0]]), _mm_cvtps_pd(averages));
    const __m128d second = _mm_mul_pd(_mm_set_pd(weights[c[3]], weights[c[2]]),
                                      _mm_cvtps_pd(_mm_movehl_ps(averages, averages)));
    const __m128 scores = _mm_movelh_ps(_mm_cvtpd_ps(first), _mm_cvtpd_ps(second));
    // score_rank: the bits of a negative score flipped, a positive one's
    // sign bit set, -0's raised by one (subtracting the all-ones mask),
    // NaN's rank 0.
    const __m128i bits = _mm_castps_si128(scores);
    const __m128i flip = _mm_or_si128(_mm_srai_epi32(bits, 31), _mm_set1_epi32(INT32_MIN));
    const __m128 unordered = _mm_cmpunord_ps(scores, scores);
    const __m128i minus_zero = _mm_cmpeq_epi32(bits, _mm_set1_epi32(INT32_MIN));
    const __m128i ranks = _mm_andnot_si128(_mm_castps_si128(unordered),
                                           _mm_sub_epi32(_mm_xor_si128(bits, flip), minus_zero));
    const __m128i ids = _mm_loadu_si128(reinterpret_cast<const __m128i*>(neighbours + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + k), _mm_unpacklo_epi32(ids, ranks));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + k + 2), _mm_unpackhi_epi32(ids, ranks));
    if (const int mask = _mm_movemask_ps(_mm_or_ps(unordered, _mm_castsi128_ps(minus_zero)));
        mask != 0) [[unlikely]] {
      alignas(16) float s[4];
      _mm_store_ps(s, scores);
      for (int e = 0; e < 4; ++e) {
        if (mask >> e & 1) odd_slots[odd++] = {neighbours[k + static_cast<std::size_t>(e)], s[e]};
      }
    }
  }
#endif
  for (; k < count; ++k) {
    keys[k] = score_key(keys[k], neighbours[k], weights, score);
    odd_slots[odd] = {neighbours[k], score};
    odd += rank_loses_score(score);
  }
  return odd;
}
