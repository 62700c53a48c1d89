// The overlap tally: for one active user a of an outer item, how many items
// other than i it shares with each earlier active user, counted once and
// shared by every pair the two meet in.
//
// The counters are fed by the holder lists of a's items: each holder of an
// item a holds gains the smaller of the two counts. They are plain counters
// as narrow as a's entry allows (an overlap never exceeds it), all zero
// between users: after a user they are cleared again, by the same holder
// lists when it met few holders, else wholesale.
#ifndef PAIRWEAVE_OVERLAP_TALLY_H_
#define PAIRWEAVE_OVERLAP_TALLY_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pairweave/item_layout.h"
#include "pairweave/term_sum.h"

// One thread's overlap counters, by active place, one array per width, and
// its scratch for rows. Every counter is 0 but those of the user noted in
// `counted`, until clear_counters.
struct Tally {
  std::vector<std::uint8_t> overlap8;
  std::vector<std::uint16_t> overlap16;
  std::vector<std::uint32_t> overlap32;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::uint32_t counted = kNone;  // the active place whose counts stand
  std::uint32_t counted_width = 0;
  std::uint64_t visits = 0;  // the holders its counting met
  std::vector<TermRun> row;
  struct Cursor {
    const Holder* at;
    const Holder* end;
    std::uint32_t mine;
  };
  std::vector<Cursor> cursors;
};

// The counter width, in bytes, for a user whose entry holds `length` items
// (repeats counted): its count with any other user stays below that.
inline std::uint32_t counter_width(std::uint32_t length) {
  return length <= 0xff ? 1 : length <= 0xffff ? 2 : 4;
}

// Calls f.template operator()<Counter>() with the counter type of `width`.
template <typename F>
decltype(auto) with_counter(std::uint32_t width, F&& f) {
  if (width == 1) return f.template operator()<std::uint8_t>();
  if (width == 2) return f.template operator()<std::uint16_t>();
  return f.template operator()<std::uint32_t>();
}

template <typename Counter>
std::vector<Counter>& counter_room(Tally& tally) {
  if constexpr (sizeof(Counter) == 1) {
    return tally.overlap8;
  } else if constexpr (sizeof(Counter) == 2) {
    return tally.overlap16;
  } else {
    return tally.overlap32;
  }
}
template <typename Counter>
Counter* counters(Tally& tally) {
  return counter_room<Counter>(tally).data();
}
template <typename Counter>
const Counter* counters(const Tally& tally) {
  return counters<Counter>(const_cast<Tally&>(tally));
}

// Readies the tally for a new outer item: a user still noted is cleared
// wholesale, its layout being gone. Counters are made as a width is first
// used (count_overlaps).
inline void reset_tally(Tally& tally) {
  if (tally.counted != Tally::kNone) {
    std::fill(tally.overlap8.begin(), tally.overlap8.end(), std::uint8_t{0});
    std::fill(tally.overlap16.begin(), tally.overlap16.end(), std::uint16_t{0});
    std::fill(tally.overlap32.begin(), tally.overlap32.end(), std::uint32_t{0});
    tally.counted = Tally::kNone;
  }
}

// The items other than i that holder h shares with the user counted last.
template <typename Counter>
std::uint32_t shared_items(const Tally& tally, Holder h) {
  return counters<Counter>(tally)[active_of(h)];
}

// Adds the user's share of one item to the counters of the holders in
// [h, h_end) (the smaller count when the user holds the item `mine` times);
// with kStop, only of those placed below `stop`. Returns where it stopped.
template <typename Counter, bool kStop>
inline const Holder* count_holders(const ItemLayout& layout, Tally& tally, const Holder* h,
                                   const Holder* h_end, std::uint32_t stop, std::uint32_t mine) {
  Counter* overlap = counters<Counter>(tally);
  if (mine == 1) {
    // The usual case: whatever v's count, the smaller one is 1.
    for (; h != h_end && (!kStop || active_of(*h) < stop); ++h) ++overlap[active_of(*h)];
  } else {
    const Holder* holders = layout.holders.data();
    for (; h != h_end && (!kStop || active_of(*h) < stop); ++h) {
      const std::uint32_t theirs = *h & kMany ? layout.holder_counts[h - holders] : 1;
      overlap[active_of(*h)] =
          static_cast<Counter>(overlap[active_of(*h)] + std::min(mine, theirs));
    }
  }
  return h;
}

// Adds row[0, n) to counters[0, n), byte by byte, 16 at a time.
inline void add_byte_row(std::uint8_t* counters, const std::uint8_t* row, std::uint32_t n) {
  std::uint32_t k = 0;
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    const __m128i sum =
        _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counters + k)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counters + k), sum);
  }
#endif
  for (; k < n; ++k) counters[k] = static_cast<std::uint8_t>(counters[k] + row[k]);
}

// True when the counts that user a, holding the local item `mine` times,
// gets from the item's holders are best added as the item's byte row:
// byte counters, a count of 1 (the smaller is then 1 for every holder),
// and users enough before a. The row up to a holds exactly the holders
// before a, in order or not.
template <typename Counter>
inline bool adds_byte_row(const ItemLayout& layout, std::uint32_t local, std::uint32_t mine,
                          std::uint32_t a) {
  return sizeof(Counter) == 1 && mine == 1 && a >= 64 && layout.row_of[local] != kNoLocal;
}

// Active users whose counters are visited together: 32 KiB of counters,
// about what a first-level data cache holds.
template <typename Counter>
constexpr std::uint32_t kCounterBlock = 32768 / sizeof(Counter);

// Counts, for every active user v before a, the items other than i that it
// shares with a's user (repeats as the smaller count), in counters of
// Counter, which must be all 0 (a fresh tally, or clear_counters after the
// last user). With many active users the counters are visited block by
// block, all of the user's lists for each block.
// With `in_order`, the lists' filled holders are those before a; without,
// each list is whole and read up to a.
template <typename Counter>
void count_overlaps(const ItemLayout& layout, std::uint32_t a, Tally& tally, bool in_order) {
  const Holder* holders = layout.holders.data();
  const std::uint64_t first = layout.slot_begin[a];
  const std::uint64_t last = layout.slot_begin[a + 1];
  std::uint64_t visits = 0;
  std::vector<Counter>& room = counter_room<Counter>(tally);
  // Growing adds zeros, and what stands is all 0.
  if (room.size() < a) room.resize(layout.active_users.size());
  // An item's row is added whole: it is read in order, so the counters'
  // blocks do not matter to it.
  auto add_row = [&](std::uint32_t local, std::uint32_t mine) {
    if (!adds_byte_row<Counter>(layout, local, mine, a)) return false;
    if constexpr (sizeof(Counter) == 1) {
      add_byte_row(room.data(), layout.byte_rows.data() + layout.row_of[local] * layout.row_width,
                   a);
      visits += a;
    }
    return true;
  };
  if (a <= kCounterBlock<Counter>) {
    for (std::uint64_t k = first; k < last; ++k) {
      const std::uint32_t local = layout.slots[k];
      if (local == kNoLocal) continue;
      if (add_row(local, slot_count(layout, k))) continue;
      const ItemLayout::Local& list = layout.lists[local];
      const Holder* begin = holders + list.begin;
      if (in_order) {
        count_holders<Counter, false>(layout, tally, begin, begin + list.filled, 0,
                                      slot_count(layout, k));
        visits += list.filled;
      } else {
        visits += static_cast<std::uint64_t>(
            count_holders<Counter, true>(layout, tally, begin,
                                         holders + layout.lists[local + 1].begin, a,
                                         slot_count(layout, k)) -
            begin);
      }
    }
  } else {
    tally.cursors.clear();
    for (std::uint64_t k = first; k < last; ++k) {
      const std::uint32_t local = layout.slots[k];
      if (local == kNoLocal) continue;
      if (add_row(local, slot_count(layout, k))) continue;
      const ItemLayout::Local& list = layout.lists[local];
      const std::uint64_t end = in_order ? list.begin + list.filled : layout.lists[local + 1].begin;
      tally.cursors.push_back({holders + list.begin, holders + end, slot_count(layout, k)});
    }
    for (std::uint32_t stop = kCounterBlock<Counter>;; stop += kCounterBlock<Counter>) {
      for (Tally::Cursor& cursor : tally.cursors) {
        const Holder* from = cursor.at;
        cursor.at = count_holders<Counter, true>(layout, tally, cursor.at, cursor.end,
                                                 std::min(stop, a), cursor.mine);
        visits += static_cast<std::uint64_t>(cursor.at - from);
      }
      if (stop >= a) break;
    }
  }
  tally.counted = a;
  tally.counted_width = sizeof(Counter);
  tally.visits = visits;
}

// Returns the counters of the user counted last to 0, by its holder lists
// again, read as count_overlaps read them (`in_order` alike, and before the
// user joins them), when it met no more holders than a quarter of the
// users before it; else by clearing all of those.
inline void clear_counters(const ItemLayout& layout, Tally& tally, bool in_order) {
  const std::uint32_t a = tally.counted;
  if (a == Tally::kNone) return;
  tally.counted = Tally::kNone;
  with_counter(tally.counted_width, [&]<typename Counter>() {
    Counter* overlap = counters<Counter>(tally);
    if (tally.visits > a / 4) {
      std::memset(overlap, 0, std::size_t{a} * sizeof(Counter));
      return;
    }
    const Holder* holders = layout.holders.data();
    for (std::uint64_t k = layout.slot_begin[a]; k < layout.slot_begin[a + 1]; ++k) {
      const std::uint32_t local = layout.slots[k];
      if (local == kNoLocal) continue;
      const ItemLayout::Local& list = layout.lists[local];
      const Holder* h = holders + list.begin;
      if (in_order) {
        for (const Holder* h_end = h + list.filled; h != h_end; ++h) overlap[active_of(*h)] = 0;
      } else {
        const Holder* h_end = holders + layout.lists[local + 1].begin;
        for (; h != h_end && active_of(*h) < a; ++h) overlap[active_of(*h)] = 0;
      }
    }
  });
}

// clear_counters, but counters wider than 8 bits are given back rather
// than cleared, so that a tally that once counted a long entry keeps only
// its narrow room.
inline void clear_narrow_let_go_wide(const ItemLayout& layout, Tally& tally, bool in_order) {
  if (tally.counted == Tally::kNone || tally.counted_width == 1) {
    clear_counters(layout, tally, in_order);
    return;
  }
  if (tally.counted_width == 2) {
    std::vector<std::uint16_t>().swap(tally.overlap16);
  } else {
    std::vector<std::uint32_t>().swap(tally.overlap32);
  }
  tally.counted = Tally::kNone;
}

// Gives back the counters' room, which grows with the item.
inline void let_go_of_counters(Tally& tally) {
  std::vector<std::uint8_t>().swap(tally.overlap8);
  std::vector<std::uint16_t>().swap(tally.overlap16);
  std::vector<std::uint32_t>().swap(tally.overlap32);
  tally.counted = Tally::kNone;
}

#endif  // PAIRWEAVE_OVERLAP_TALLY_H_
