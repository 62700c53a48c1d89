// The overlap tally: for one active user a of an outer item, how many items
// other than i it shares with each earlier active user, counted once and
// shared by every pair the two meet in.
//
// The counters are fed by the holder lists of a's items: each holder of an
// item a holds gains the smaller of the two counts. Each counter carries
// the epoch of the user it was counted for in its high half, so a counter
// left by an earlier user reads as 0 without clearing.
#ifndef PAIRWEAVE_OVERLAP_TALLY_H_
#define PAIRWEAVE_OVERLAP_TALLY_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pairweave/item_layout.h"
#include "pairweave/term_sum.h"

// One thread's overlap counters, by active place, and its scratch for rows.
// Counter is std::uint32_t (16-bit halves) while no entry reaches 2^16
// items, std::uint64_t otherwise.
struct Tally {
  std::vector<std::uint32_t> overlap32;
  std::vector<std::uint64_t> overlap64;
  std::uint64_t epoch = 0;
  std::vector<TermRun> row;
  struct Cursor {
    const Holder* at;
    const Holder* end;
    std::uint32_t mine;
  };
  std::vector<Cursor> cursors;
};

// True when every overlap fits the 16-bit half of a std::uint32_t counter:
// an overlap never exceeds an entry's length.
inline bool narrow_counters_suffice(std::uint32_t longest_entry) {
  return longest_entry < (1u << 16);
}

template <typename Counter>
Counter* counters(Tally& tally);
template <>
inline std::uint32_t* counters<std::uint32_t>(Tally& tally) {
  return tally.overlap32.data();
}
template <>
inline std::uint64_t* counters<std::uint64_t>(Tally& tally) {
  return tally.overlap64.data();
}
template <typename Counter>
const Counter* counters(const Tally& tally) {
  return counters<Counter>(const_cast<Tally&>(tally));
}

template <typename Counter>
constexpr int kCountBits = static_cast<int>(sizeof(Counter)) * 4;

// Makes `active` counters, all reading 0, for a new outer item.
template <typename Counter>
void reset_tally(Tally& tally, std::size_t active) {
  if constexpr (sizeof(Counter) == 4) {
    tally.overlap32.assign(active, 0);
  } else {
    tally.overlap64.assign(active, 0);
  }
  tally.epoch = 0;
}

// Opens a new epoch for the next user's counts.
template <typename Counter>
void next_epoch(Tally& tally, std::size_t active) {
  if (++tally.epoch >> kCountBits<Counter> != 0) {
    // The epoch would overflow its half: start the counters afresh.
    std::fill_n(counters<Counter>(tally), active, Counter{0});
    tally.epoch = 1;
  }
}

// The items other than i that holder h shares with the user counted last.
template <typename Counter>
std::uint32_t shared_items(const Tally& tally, Holder h) {
  return static_cast<std::uint32_t>(counters<Counter>(tally)[active_of(h)] &
                                    ((Counter{1} << kCountBits<Counter>)-1));
}

// Adds the user's share of one item to the counters of the holders in
// [h, h_end) (the smaller count when the user holds the item `mine` times);
// with kStop, only of those placed below `stop`. Returns where it stopped.
// A counter below `fresh` is from an earlier epoch and counts from 0.
template <typename Counter, bool kStop>
inline const Holder* count_holders(const ItemLayout& layout, Tally& tally, const Holder* h,
                                   const Holder* h_end, std::uint32_t stop, std::uint32_t mine,
                                   Counter fresh) {
  Counter* overlap = counters<Counter>(tally);
  if (mine == 1) {
    // The usual case: whatever v's count, the smaller one is 1.
    for (; h != h_end && (!kStop || active_of(*h) < stop); ++h) {
      Counter& c = overlap[active_of(*h)];
      c = (c >= fresh ? c : fresh) + 1;
    }
  } else {
    const Holder* holders = layout.holders.data();
    for (; h != h_end && (!kStop || active_of(*h) < stop); ++h) {
      const std::uint32_t theirs = *h & kMany ? layout.holder_counts[h - holders] : 1;
      Counter& c = overlap[active_of(*h)];
      c = (c >= fresh ? c : fresh) + std::min(mine, theirs);
    }
  }
  return h;
}

// Active users whose counters are visited together: 8192 narrow counters
// are 32 KiB, about what a first-level data cache holds.
constexpr std::uint32_t kCounterBlock = 8192;

// Counts, for every active user v before a, the items other than i that it
// shares with a's user (repeats as the smaller count); counters of users
// sharing none keep an old epoch, so call next_epoch first. With many
// active users the counters are visited block by block, all of the user's
// lists for each block.
// With `in_order`, the lists' filled holders are those before a; without,
// each list is whole and read up to a.
template <typename Counter>
void count_overlaps(const ItemLayout& layout, std::uint32_t a, Tally& tally, bool in_order) {
  const Counter fresh = static_cast<Counter>(tally.epoch << kCountBits<Counter>);
  const Holder* holders = layout.holders.data();
  const std::uint64_t first = layout.slot_begin[a];
  const std::uint64_t last = layout.slot_begin[a + 1];
  if (a <= kCounterBlock) {
    for (std::uint64_t k = first; k < last; ++k) {
      const std::uint32_t local = layout.slots[k];
      if (local == kNoLocal) continue;
      const ItemLayout::Local& list = layout.lists[local];
      if (in_order) {
        count_holders<Counter, false>(layout, tally, holders + list.begin,
                                      holders + list.begin + list.filled, 0, slot_count(layout, k),
                                      fresh);
      } else {
        count_holders<Counter, true>(layout, tally, holders + list.begin,
                                     holders + layout.lists[local + 1].begin, a,
                                     slot_count(layout, k), fresh);
      }
    }
    return;
  }
  tally.cursors.clear();
  for (std::uint64_t k = first; k < last; ++k) {
    const std::uint32_t local = layout.slots[k];
    if (local == kNoLocal) continue;
    const ItemLayout::Local& list = layout.lists[local];
    const std::uint64_t end = in_order ? list.begin + list.filled : layout.lists[local + 1].begin;
    tally.cursors.push_back({holders + list.begin, holders + end, slot_count(layout, k)});
  }
  for (std::uint32_t stop = kCounterBlock;; stop += kCounterBlock) {
    for (Tally::Cursor& cursor : tally.cursors) {
      cursor.at = count_holders<Counter, true>(layout, tally, cursor.at, cursor.end,
                                               std::min(stop, a), cursor.mine, fresh);
    }
    if (stop >= a) break;
  }
}

// Gives back the counters' room, which grows with the item.
inline void let_go_of_counters(Tally& tally) {
  std::vector<std::uint32_t>().swap(tally.overlap32);
  std::vector<std::uint64_t>().swap(tally.overlap64);
}

#endif  // PAIRWEAVE_OVERLAP_TALLY_H_
