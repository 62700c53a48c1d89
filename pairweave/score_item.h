// Scoring one outer item i against every earlier item it shares users
// with, on one thread, and what any scoring of an item starts from.
#ifndef PAIRWEAVE_SCORE_ITEM_H_
#define PAIRWEAVE_SCORE_ITEM_H_

#include <cstdint>
#include <functional>

#include "pairweave/item_layout.h"
#include "pairweave/neighbour_lists.h"
#include "pairweave/overlap_tally.h"
#include "pairweave/pairweave.h"
#include "pairweave/term_sum.h"

// Everything the scoring of any item reads, shared by all threads.
struct ScoringInput {
  const PairweaveModel& model;
  const DistinctItems& d;
  const TermTables& tables;
  const OuterFilter* filter = nullptr;  // none: every pair
};

// What the scoring of one outer item needs besides its layout.
struct ItemJob {
  const TermTables& tables;
  std::uint32_t i;
  bool follow_earlier_item;  // the repeat rule of item i
  // The ranks of the earlier items whose pairs are kept: [keep_lo, keep_hi),
  // keep_hi at most i.
  std::uint32_t keep_lo;
  std::uint32_t keep_hi;
  const std::function<void()>* interrupt_check = nullptr;  // the model's, if set
};

// Calls the run's interrupt check, if any: often enough that a long item
// stops soon, since what it throws abandons the run.
inline void check_interrupt(const ItemJob& job) {
  if (job.interrupt_check != nullptr && *job.interrupt_check) (*job.interrupt_check)();
}

ItemJob job_of(const ScoringInput& in, std::uint32_t i);

// True when the pair with the earlier item of rank j is one the job keeps.
inline bool kept(const ItemJob& job, std::uint32_t j) {
  return j >= job.keep_lo && j < job.keep_hi;
}

// True when the job keeps only part of item i's pairs (a share of a split item).
inline bool ranged(const ItemJob& job) { return job.keep_lo > 0 || job.keep_hi < job.i; }

// The pairs of item i with the items before it that share two or more
// entries, as (rank j, S(i, j)) in local order, j in the job's kept range, once the layout's sums
// are complete: all of j's holders stand in G(i, j), as often as holder_copies.
void collect_result(const ItemJob& job, const ItemLayout& layout, ItemResult& result);

// Scores item i (a rank from 1 on) against every earlier item it shares
// users with, user by user on the calling thread; `layout` and `tally` are
// any left by an earlier call (or fresh), `result` is overwritten.
void score_item(const ScoringInput& in, std::uint32_t i, ItemLayout& layout, Tally& tally,
                ItemResult& result);

#endif  // PAIRWEAVE_SCORE_ITEM_H_
