#include "pairweave/term_sum.h"

#include <bit>
#include <cmath>

namespace {

constexpr std::uint64_t kMantissaTop = std::uint64_t{1} << 23;
// Steps this large only come with s small next to t; those add one by one.
constexpr std::uint32_t kLargestStep = 1u << 20;

float add_one(float s, double term) { return static_cast<float>(static_cast<double>(s) + term); }

// The step table's entry of `term` in the binade of exponent field
// `exponent`, measured by adding it once to s = 2^e (even last bit) and
// once to the next float (odd last bit): the two steps are equal unless
// the sum is a tie.
std::uint32_t measure_step(std::uint32_t exponent, double term) {
  float even = float_of(exponent, kMantissaTop);
  float odd = float_of(exponent, kMantissaTop + 1);
  float even_sum = add_one(even, term);
  float odd_sum = add_one(odd, term);
  if (exponent_field(even_sum) != exponent || exponent_field(odd_sum) != exponent) {
    return TermTables::kInvalid;
  }
  std::uint64_t even_step = mantissa_of(even_sum) - kMantissaTop;
  std::uint64_t odd_step = mantissa_of(odd_sum) - (kMantissaTop + 1);
  if (even_step > kLargestStep || odd_step > kLargestStep) return TermTables::kInvalid;
  if (even_step == odd_step) return static_cast<std::uint32_t>(even_step);
  std::uint64_t low = even_step < odd_step ? even_step : odd_step;
  std::uint64_t high = even_step < odd_step ? odd_step : even_step;
  if (high != low + 1) return TermTables::kInvalid;
  // A tie rounds to the even mantissa: from even `low` steps when
  // low is even, else low + 1; from odd the other way round.
  bool even_rounds_up = even_step == high;
  if (even_rounds_up != (low % 2 == 1)) return TermTables::kInvalid;
  return static_cast<std::uint32_t>(low) | TermTables::kTie;
}

}  // namespace

TermTables make_term_tables(float alpha) {
  TermTables tables;
  tables.alpha = alpha;
  tables.terms.resize(TermTables::kMaxOverlap + 1);
  for (std::uint32_t overlap = 0; overlap <= TermTables::kMaxOverlap; ++overlap) {
    tables.terms[overlap] = 1.0 / static_cast<double>(static_cast<float>(overlap) + alpha);
  }
  // Overlaps are at least 2, so every term is positive and finite exactly
  // when 2 + alpha is positive and finite.
  float smallest = 2.0f + alpha;
  tables.shortcuts = smallest > 0 && std::isfinite(smallest);
  tables.plain_up_to.assign(256, 0);
  if (!tables.shortcuts) return tables;
  const std::size_t width = TermTables::kMaxOverlap + 1;
  tables.steps.assign(256 * width, TermTables::kInvalid);
  for (std::uint32_t exponent = 1; exponent <= 254; ++exponent) {
    for (std::uint32_t overlap = 2; overlap <= TermTables::kMaxOverlap; ++overlap) {
      tables.steps[exponent * width + overlap] = measure_step(exponent, tables.terms[overlap]);
    }
    std::uint32_t plain = 1;
    while (plain < TermTables::kMaxOverlap && (tables.steps[exponent * width + plain + 1] &
                                               (TermTables::kInvalid | TermTables::kTie)) == 0) {
      ++plain;
    }
    tables.plain_up_to[exponent] = plain;
  }
  return tables;
}

float add_term_runs(const TermTables& tables, float s, const TermRun* runs, std::size_t count) {
  std::size_t r = 0;
  std::uint64_t left = count > 0 ? runs[0].count : 0;
  while (r < count) {
    if (left == 0) {
      if (++r < count) left = runs[r].count;
      continue;
    }
    const std::uint32_t* steps = binade_steps(tables, s);
    const std::uint64_t mantissa = steps != nullptr ? mantissa_of(s) : 0;
    if (steps != nullptr && mantissa <= kMantissaLimit) {
      // Take whole runs while they fit the room left in this binade.
      const std::uint64_t room = kMantissaLimit - mantissa;
      std::uint64_t total = 0;
      std::uint32_t entry = TermTables::kInvalid;
      while (r < count) {
        const std::uint32_t overlap = runs[r].overlap;
        entry = overlap <= TermTables::kMaxOverlap ? steps[overlap] : TermTables::kInvalid;
        if (entry & (TermTables::kInvalid | TermTables::kTie)) break;
        const std::uint64_t step = entry;
        if (step * left > room - total) {
          const std::uint64_t take = (room - total) / step;
          total += take * step;
          left -= take;
          break;
        }
        total += step * left;
        left = ++r < count ? runs[r].count : 0;
      }
      const std::uint32_t exponent = exponent_field(s);
      s = float_of(exponent, mantissa + total);
      if (r == count) break;
      if (left == 0) continue;
      // The next term stops the stroke: a tie, which the mantissa's parity
      // settles while there is room, or a step past the room or the table.
      if ((entry & TermTables::kInvalid) == 0 && (entry & TermTables::kTie) != 0) {
        const std::uint64_t step = entry & TermTables::kStepMask;
        const std::uint64_t now = mantissa + total;
        if (now + step + 1 <= kMantissaLimit) {
          s = float_of(exponent, now + step + ((now + step) & 1));
          --left;
          continue;
        }
      }
    }
    s = add_one(s, pair_term(tables, runs[r].overlap));
    --left;
  }
  return s;
}
