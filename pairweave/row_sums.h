// Exact row sums: the terms one active user brings to S(i, j), added to
// the sum so far exactly as one-by-one float additions would leave it.
//
// Walking the active users in ascending order, user u joins G(i, j) as its
// last entry; the terms it brings are those of the pairs (u, v), v already
// in G(i, j), in that order: exactly the (q, p) order of the defined sum.
// Such a run of terms is a row. While the sum stays inside one binade a
// row's float steps are integers on the mantissa (see term_sum.h), so a
// whole row is mostly added in one stroke.
#ifndef PAIRWEAVE_ROW_SUMS_H_
#define PAIRWEAVE_ROW_SUMS_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pairweave/item_layout.h"
#include "pairweave/overlap_tally.h"
#include "pairweave/term_sum.h"

// Everything about one user's rows but the counters.
struct RowSource {
  const Holder* h;  // the holders of j placed before the user
  const Holder* h_end;
  std::uint32_t held_i;        // how often the user holds item i
  bool follow_earlier_item;    // the repeat rule of item i
  std::uint32_t self_overlap;  // the user's entry length
  std::uint32_t self;          // earlier copies of the user itself
};

// The overlap of the user with holder `v` of j: the items other than i they
// share, and their share of item i (the smaller count with kRepeats).
template <typename Counter, bool kRepeats>
inline std::uint32_t pair_overlap(const ItemLayout& layout, const Tally& tally,
                                  const RowSource& src, const Holder* v) {
  const std::uint32_t from_i =
      kRepeats ? std::min(src.held_i, layout.active_counts[active_of(*v)]) : 1;
  return shared_items<Counter>(tally, *v) + from_i;
}

// The entry of the binade's step table (`steps`) for a term of overlap `ov`.
inline std::uint32_t overlap_step(const std::uint32_t* steps, std::uint32_t ov) {
  return ov <= TermTables::kMaxOverlap ? steps[ov] : TermTables::kInvalid;
}

// The terms of the user's next copy for one pair, as runs: one per holder
// before it, then `self` copies of the user. kRepeats: the user holds item
// i more than once, so the overlap's share of item i depends on v.
template <typename Counter, bool kRepeats>
void build_row(const ItemLayout& layout, const Tally& tally, const RowSource& src,
               std::vector<TermRun>& row) {
  for (const Holder* h = src.h; h != src.h_end; ++h) {
    row.push_back({pair_overlap<Counter, kRepeats>(layout, tally, src, h),
                   holder_copies(layout, h, src.follow_earlier_item)});
  }
  if (src.self > 0) row.push_back({src.self_overlap, src.self});
}

// The mantissa steps a whole row adds within one binade. A tie rounds to
// the even mantissa, so the steps depend on the parity of the mantissa
// before each tie; adding integers and rounding ties keeps that parity a
// function of the parity the row started from, so two totals cover the
// whole row: from an even start and from an odd one. kInvalid in `flags`
// when a term cannot take the shortcut.
struct RowSteps {
  std::uint64_t from_even = 0;
  std::uint64_t from_odd = 1;  // the displacement plus the odd start
  std::uint32_t flags = 0;
};

// add_steps for one copy, without branches: a tie rounds up to even.
inline void add_one_step(RowSteps& row, std::uint32_t entry) {
  static_assert(TermTables::kTie == 1u << 30);
  const std::uint64_t step = entry & TermTables::kStepMask;
  const std::uint64_t tie = entry >> 30 & 1;
  const std::uint64_t even = row.from_even + step;
  const std::uint64_t odd = row.from_odd + step;
  row.from_even = even + (even & tie);
  row.from_odd = odd + (odd & tie);
  row.flags |= entry;
}

// Adds `copies` copies of a term's step (`entry`, from the binade's table)
// to both totals, each tie rounding up to even.
inline void add_steps(RowSteps& row, std::uint32_t entry, std::uint32_t copies) {
  row.flags |= entry;
  const std::uint64_t step = entry & TermTables::kStepMask;
  if ((entry & TermTables::kTie) == 0) {
    row.from_even += step * copies;
    row.from_odd += step * copies;
    return;
  }
  for (; copies > 0; --copies) {
    row.from_even += step + ((row.from_even + step) & 1);
    row.from_odd += step + ((row.from_odd + step) & 1);
  }
}

// The steps of the user's next copy in the binade whose table is `steps`,
// whose steps are plain up to the overlap `plain_up_to`.
template <typename Counter, bool kRepeats>
RowSteps row_steps(const ItemLayout& layout, const Tally& tally, const std::uint32_t* steps,
                   std::uint32_t plain_up_to, const RowSource& src) {
  RowSteps row;
  if constexpr (!kRepeats) {
    // No overlap of the user's exceeds its entry length: when the table is
    // plain that far, no term can be a tie or invalid, and the row is one
    // sum of table entries with no check at all. Holders held more than
    // once are only noted, and such a row is worked out again below.
    if (src.self_overlap <= plain_up_to) {
      // Locals only in the loop: a store to the row could be taken to
      // change the source or the counters.
      const std::uint32_t* step_of_shared = steps + 1;  // item i is shared too
      const Counter* overlap = counters<Counter>(tally);
      const Holder* const h_end = src.h_end;
      std::uint64_t total = std::uint64_t{steps[src.self_overlap]} * src.self;
      Holder marks = 0;
      for (const Holder* v = src.h; v != h_end; ++v) {
        marks |= *v;
        total += step_of_shared[overlap[active_of(*v)]];
      }
      if ((marks & kMany) == 0) {
        row.from_even = total;
        row.from_odd = total + 1;
        return row;
      }
    }
  }
  // Until a term is a rounding tie the steps just add up, whatever the
  // parity: one plain total serves both starts. From the first tie on, the
  // two are stepped apart.
  std::uint64_t total = 0;
  std::uint32_t flags = 0;
  const Holder* v = src.h;
  for (; v != src.h_end; ++v) {
    const std::uint32_t entry =
        overlap_step(steps, pair_overlap<Counter, kRepeats>(layout, tally, src, v));
    if ((entry & TermTables::kTie) != 0) break;
    const std::uint64_t step = entry & TermTables::kStepMask;
    total += (*v & kMany) == 0 ? step : step * holder_copies(layout, v, src.follow_earlier_item);
    flags |= entry;
  }
  row.from_even = total;
  row.from_odd = total + 1;
  row.flags = flags;
  for (; v != src.h_end; ++v) {
    const std::uint32_t entry =
        overlap_step(steps, pair_overlap<Counter, kRepeats>(layout, tally, src, v));
    if ((*v & kMany) != 0) {
      add_steps(row, entry, holder_copies(layout, v, src.follow_earlier_item));
    } else {
      add_one_step(row, entry);
    }
  }
  if (src.self > 0) {
    add_steps(row, overlap_step(steps, src.self_overlap), src.self);
  }
  return row;
}

// Applies a row's steps to `s` when every term could take the shortcut
// and the row fits the room left in its binade; false, s untouched, when not.
inline bool apply_row_steps(float& s, const RowSteps& row) {
  if ((row.flags & TermTables::kInvalid) != 0) return false;
  const std::uint64_t mantissa = mantissa_of(s);
  const std::uint64_t even = row.from_even;
  const std::uint64_t odd = row.from_odd - 1;
  if (mantissa > kMantissaLimit || std::max(even, odd) > kMantissaLimit - mantissa) return false;
  s = float_of(exponent_field(s), mantissa + (mantissa & 1 ? odd : even));
  return true;
}

// Adds the terms of the user's next copy to `sum`: in one stroke when the
// whole row fits the sum's binade; run by run near a binade edge or a
// rounding tie; one by one while the sum is still small next to its terms
// (the first rows of a pair) or the terms cannot take shortcuts.
template <typename Counter, bool kRepeats>
void add_row(const TermTables& tables, const ItemLayout& layout, const Tally& tally,
             std::vector<TermRun>& row, float& sum, const RowSource& src) {
  const std::uint32_t* steps = binade_steps(tables, sum);
  if (steps != nullptr) {
    const RowSteps fast =
        row_steps<Counter, kRepeats>(layout, tally, steps, plain_steps_up_to(tables, sum), src);
    if (apply_row_steps(sum, fast)) return;
    if ((fast.flags & TermTables::kInvalid) == 0) {
      row.clear();
      build_row<Counter, kRepeats>(layout, tally, src, row);
      sum = add_term_runs(tables, sum, row.data(), row.size());
      return;
    }
  }
  float s = sum;
  for (const Holder* v = src.h; v != src.h_end; ++v) {
    const double term = pair_term(tables, pair_overlap<Counter, kRepeats>(layout, tally, src, v));
    for (std::uint32_t c = holder_copies(layout, v, src.follow_earlier_item); c > 0; --c) {
      s = static_cast<float>(static_cast<double>(s) + term);
    }
  }
  const double self_term = pair_term(tables, src.self_overlap);
  for (std::uint32_t c = 0; c < src.self; ++c) {
    s = static_cast<float>(static_cast<double>(s) + self_term);
  }
  sum = s;
}

// Adds the rows of a user's `copies` copies in G(i, j) to `sum`: later
// copies also pair with its earlier ones, whose overlap with the user is its
// whole entry. The first copy of the first user in G(i, j) adds nothing.
// The counters must hold the user's overlaps (count_overlaps).
// The source is taken by reference and copied only for later copies: a
// copy right after the caller built it would stall on the stores.
template <typename Counter>
void add_copies(const TermTables& tables, const ItemLayout& layout, const Tally& tally,
                std::vector<TermRun>& row, float& sum, const RowSource& src, std::uint32_t copies) {
  auto add = [&](const RowSource& with_self) {
    if (with_self.held_i > 1) {
      add_row<Counter, true>(tables, layout, tally, row, sum, with_self);
    } else {
      add_row<Counter, false>(tables, layout, tally, row, sum, with_self);
    }
  };
  if (src.h != src.h_end && !sum_is_settled(tables, sum)) add(src);
  for (std::uint32_t c = 1; c < copies; ++c) {
    if (sum_is_settled(tables, sum)) continue;
    RowSource later = src;
    later.self = c;
    add(later);
  }
}

#endif  // PAIRWEAVE_ROW_SUMS_H_
