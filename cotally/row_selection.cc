#include "cotally/row_selection.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace {

// Below this size the library routines are as fast.
constexpr std::ptrdiff_t kSmallRange = 32;

std::uint64_t median_of_three(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

std::uint32_t rank_of(std::uint64_t value) { return static_cast<std::uint32_t>(value >> 32); }

}  // namespace

void select_largest(std::uint64_t* first, std::uint64_t* last, std::size_t count) {
  if (count >= static_cast<std::size_t>(last - first)) return;
  std::uint64_t* target = first + count;
  // Everything before `low` is among the largest, nothing from `high` on.
  std::uint64_t* low = first;
  std::uint64_t* high = last;
  // Quickselect with a branch-free partition: whether a value goes left is
  // unpredictable, so it is added, not branched on. The round limit only
  // guards against inputs that defeat the median-of-three pivot.
  for (int round = 0; high - low > kSmallRange && round < 64; ++round) {
    std::uint64_t pivot = median_of_three(low[0], low[(high - low) / 2], high[-1]);
    std::uint64_t* split = low;
    for (std::uint64_t* p = low; p != high; ++p) {
      std::uint64_t value = *p;
      *p = *split;
      *split = value;
      split += value >= pivot;
    }
    if (split == target) return;
    (split > target ? high : low) = split;
  }
  std::nth_element(low, target, high, std::greater<>());
}

void sort_by_rank(std::uint64_t* first, std::uint64_t* last, std::vector<std::uint64_t>& scratch) {
  std::size_t n = static_cast<std::size_t>(last - first);
  if (n <= static_cast<std::size_t>(kSmallRange)) {
    std::sort(first, last, std::greater<>());
    return;
  }
  // Least significant digit first, one byte of the rank per pass, each
  // pass stable, from the second byte up: ranks that agree on their upper
  // 24 bits are rare and end up side by side, so sorting those runs puts
  // them in order for less than a radix pass costs. The histograms come
  // from one sweep; a pass whose digits are all equal changes nothing and
  // is skipped. Digits are complemented so that larger ranks go first.
  constexpr int kFirstPass = 1;
  std::uint32_t start[4][256] = {};
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t digits = ~rank_of(first[k]);
    for (int pass = kFirstPass; pass < 4; ++pass) ++start[pass][digits >> (8 * pass) & 255];
  }
  scratch.resize(n);
  std::uint64_t* from = first;
  std::uint64_t* to = scratch.data();
  for (int pass = kFirstPass; pass < 4; ++pass) {
    int shift = 8 * pass;
    std::uint32_t* slots = start[pass];
    if (slots[~rank_of(from[0]) >> shift & 255] == n) continue;
    std::uint32_t sum = 0;
    for (int digit = 0; digit < 256; ++digit) sum += std::exchange(slots[digit], sum);
    for (std::size_t k = 0; k < n; ++k) to[slots[~rank_of(from[k]) >> shift & 255]++] = from[k];
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + n, first);
  // Runs that agree on the passes' bytes are put in full order: by
  // insertion while short, else by the library sort, since a run of equal
  // ranks (many equal scores) would cost insertion its square.
  for (std::size_t begin = 0; begin < n;) {
    const std::uint32_t digits = rank_of(first[begin]) >> (8 * kFirstPass);
    std::size_t end = begin + 1;
    while (end < n && rank_of(first[end]) >> (8 * kFirstPass) == digits) ++end;
    if (end - begin > static_cast<std::size_t>(kSmallRange)) {
      std::sort(first + begin, first + end, std::greater<>());
    } else {
      for (std::size_t k = begin + 1; k < end; ++k) {
        std::uint64_t value = first[k];
        std::size_t at = k;
        for (; at > begin && first[at - 1] < value; --at) first[at] = first[at - 1];
        first[at] = value;
      }
    }
    begin = end;
  }
}
