#include "pairweave/score_item.h"

#include <algorithm>

#include "pairweave/repeat_rule.h"
#include "pairweave/row_sums.h"

namespace {

// kRanged: only the earlier items the job keeps get their sums added, so
// that a share of a split item costs about its share; a whole item's
// scoring is the same code without the test.
template <bool kRanged>
void score_alone(const ItemJob& job, ItemLayout& layout, Tally& tally) {
  std::vector<TermRun>& row = tally.row;
  const std::uint32_t active = static_cast<std::uint32_t>(layout.active_users.size());
  reset_tally(tally);
  // Users come in order, so each list is filled as its holders are met:
  // what it holds at user a is what comes before a, with no search.
  const Holder* holders = layout.holders.data();
  for (std::uint32_t a = 0; a < active; ++a) {
    if (a % 64 == 0) check_interrupt(job);
    const std::uint32_t held_i = layout.active_counts[a];
    const std::uint64_t end = layout.prefix_end[a];
    const std::uint32_t* slots = layout.slots.data();
    bool needs = false;
    for (std::uint64_t k = layout.slot_begin[a]; k < end && !needs; ++k) {
      if constexpr (kRanged) {
        if (!kept(job, layout.locals[slots[k]])) continue;
      }
      const ItemLayout::Local& list = layout.lists[slots[k]];
      needs = list.filled > 0 && !sum_is_settled(job.tables, list.s);
    }
    // The user's counts fit counters as narrow as its entry is long.
    with_counter(counter_width(layout.active_lengths[a]), [&]<typename Counter>() {
      if (needs) count_overlaps<Counter>(layout, a, tally, true);
      for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
        const std::uint32_t local = slots[k];
        if constexpr (kRanged) {
          if (!kept(job, layout.locals[local])) continue;
        }
        ItemLayout::Local& list = layout.lists[local];
        const std::uint32_t copies =
            copies_in_common(held_i, slot_count(layout, k), job.follow_earlier_item);
        RowSource src{holders + list.begin,    holders + list.begin + list.filled, held_i,
                      job.follow_earlier_item, layout.active_lengths[a],           0};
        add_copies<Counter>(job.tables, layout, tally, row, list.s, src, copies);
      }
    });
    clear_counters(layout, tally, true);
    join_holder_lists(layout, a);
  }
}

}  // namespace

ItemJob job_of(const ScoringInput& in, std::uint32_t i) {
  const std::uint64_t users = in.model.item_offsets[i + 1] - in.model.item_offsets[i];
  std::uint32_t lo = 0;
  std::uint32_t hi = i;
  if (in.filter != nullptr) {
    lo = in.filter->lo[i];
    hi = std::min(hi, in.filter->hi[i]);
  }
  return {in.tables, i, repeats_follow_earlier_item(users), lo, hi, &in.model.interrupt_check};
}

void collect_result(const ItemJob& job, const ItemLayout& layout, ItemResult& result) {
  result.clear();
  const Holder* holders = layout.holders.data();
  for (std::size_t local = 0; local < layout.locals.size(); ++local) {
    const std::uint32_t j = layout.locals[local];
    if (!kept(job, j)) continue;
    const ItemLayout::Local& list = layout.lists[local];
    // The next list's begin closes this one, so lists needs an entry past the last local item.
    const std::uint64_t count = layout.lists[local + 1].begin - list.begin;
    // Two holders are enough; a lone holder passes only with two or more copies in common.
    if (count >= 2 || holder_copies(layout, holders + list.begin, job.follow_earlier_item) >= 2) {
      result.emplace_back(layout.locals[local], list.s);
    }
  }
}

void score_item(const ScoringInput& in, std::uint32_t i, ItemLayout& layout, Tally& tally,
                ItemResult& result) {
  const ItemJob job = job_of(in, i);
  lay_out_item(in.model, in.d, i, layout, job.keep_lo, job.keep_hi);
  const bool part = ranged(job);
  part ? score_alone<true>(job, layout, tally) : score_alone<false>(job, layout, tally);
  collect_result(job, layout, result);
}
