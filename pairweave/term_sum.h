// Exact float sums of pair terms, many terms at a time.
//
// The defined score adds terms t = 1.0 / (double)((float)overlap + alpha)
// one by one: s = (float)((double)s + t). While s stays inside one binade
// [2^e, 2^(e+1)) and every term is positive, each addition moves s by a
// whole number of float steps that depends only on t and e (and, for a
// rounding tie, on the parity of s's last bit). So runs of terms can be
// added as integers on s's mantissa, exactly as the one-by-one sum would
// come out; the sum steps term by term only near a binade crossing.
#ifndef PAIRWEAVE_TERM_SUM_H_
#define PAIRWEAVE_TERM_SUM_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// `count` terms of one overlap value, in a row.
struct TermRun {
  std::uint32_t overlap;
  std::uint32_t count;
};

struct TermTables {
  static constexpr std::uint32_t kMaxOverlap = 1024;  // tabled overlaps
  static constexpr std::uint32_t kInvalid = 1u << 31;
  static constexpr std::uint32_t kTie = 1u << 30;
  static constexpr std::uint32_t kStepMask = kTie - 1;
  float alpha = 0;
  // True when every term is positive and finite, so the integer shortcuts
  // hold; otherwise every term is added one by one.
  bool shortcuts = false;
  std::vector<double> terms;  // the term of each overlap up to kMaxOverlap
  // For each float exponent field E (1..254) and overlap: the mantissa step
  // one term adds in that binade, kTie when it depends on the last bit
  // (then the step is the lower of the two), kInvalid when the shortcut
  // does not apply.
  std::vector<std::uint32_t> steps;
  // For each exponent field: the highest overlap up to which (from 2) the
  // binade's steps are all plain, neither a tie nor invalid; below 2 when
  // none is.
  std::vector<std::uint32_t> plain_up_to;
};

// The float exponent field of s, and its mantissa with the implicit bit.
inline std::uint32_t exponent_field(float s) {
  return std::bit_cast<std::uint32_t>(s) >> 23 & 0xff;
}
inline std::uint64_t mantissa_of(float s) {
  return (std::bit_cast<std::uint32_t>(s) & 0x7fffff) | (std::uint64_t{1} << 23);
}
inline float float_of(std::uint32_t exponent, std::uint64_t mantissa) {
  return std::bit_cast<float>(exponent << 23 |
                              static_cast<std::uint32_t>(mantissa - (std::uint64_t{1} << 23)));
}

// The highest mantissa (implicit bit included) a shortcut may reach: two
// steps below the next binade, so that no double sum on the way leaves it.
constexpr std::uint64_t kMantissaLimit = (std::uint64_t{1} << 24) - 2;

// The step table of s's binade, or nullptr when s cannot take shortcuts.
inline const std::uint32_t* binade_steps(const TermTables& tables, float s) {
  std::uint32_t exponent = exponent_field(s);
  if (!tables.shortcuts || !(s > 0) || exponent < 1 || exponent > 254) return nullptr;
  return tables.steps.data() + std::size_t{exponent} * (TermTables::kMaxOverlap + 1);
}

// The highest overlap up to which the steps of s's binade are all plain
// (see TermTables::plain_up_to); s must have a step table.
inline std::uint32_t plain_steps_up_to(const TermTables& tables, float s) {
  return tables.plain_up_to[exponent_field(s)];
}

// True when no term can change s any more (every term rounds to nothing):
// the largest term, that of overlap 2, adds nothing.
inline bool sum_is_settled(const TermTables& tables, float s) {
  const std::uint32_t* steps = binade_steps(tables, s);
  return steps != nullptr && steps[2] == 0;
}

// Tables for one run of the kernel.
TermTables make_term_tables(float alpha);

// 1.0 / (double)((float)overlap + alpha).
inline double pair_term(const TermTables& tables, std::uint64_t overlap) {
  if (overlap <= TermTables::kMaxOverlap) return tables.terms[overlap];
  return 1.0 / static_cast<double>(static_cast<float>(overlap) + tables.alpha);
}

// s after adding the terms of `runs` in order, one defined addition each.
float add_term_runs(const TermTables& tables, float s, const TermRun* runs, std::size_t count);

#endif  // PAIRWEAVE_TERM_SUM_H_
