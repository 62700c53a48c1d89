// The pair-overlap kernel, visiting only item pairs that share users.
//
// For an outer item i only its "active" users matter: those holding an item
// before i. Walking them in ascending order, user u joins the common-user
// list G(i, j) of every earlier item j it holds, as the last entry; the terms
// it brings to S(i, j) are those of the pairs (u, v), v already in G(i, j),
// in that order: exactly the (q, p) order of the defined sum. The overlaps
// ov(u, v) of u with all earlier active users are counted once per u, with
// counters fed by per-item lists of the active users, and shared by every j.
//
// Outer items are scored in parallel, the costliest first, and their
// results go into the neighbour lists as they come.
// The few heaviest items are scored by all threads together: they count
// overlaps for a block of users side by side, then add the block's rows to
// the sums, each thread owning a share of the earlier items.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "pairweave/pairweave.h"
#include "pairweave/term_sum.h"
#include "utils/concurrency/workers.h"
#include "utils/output/score_order.h"
#include "utils/run_log.h"

namespace {

// What is looked up per user, side by side: a user met is one cache miss.
struct UserSpan {
  std::uint64_t begin;   // its first distinct item; the next user's begin ends them
  std::uint32_t first;   // the lowest rank, to tell active users at one look
  std::uint32_t length;  // entry length, repeats counted
};

// Users' item lists without repeats: distinct ranks with their counts.
struct DistinctItems {
  std::vector<UserSpan> users;  // one more than there are users, the last ending the items
  std::vector<std::uint32_t> items;
  std::vector<std::uint32_t> counts;
};

DistinctItems distinct_items(const PairweaveModel& model) {
  DistinctItems d;
  std::uint64_t users = user_count(model);
  d.items.reserve(model.user_items.size());
  d.counts.reserve(model.user_items.size());
  d.users.reserve(users + 1);
  for (std::uint64_t u = 0; u < users; ++u) {
    std::uint64_t begin = model.user_offsets[u];
    std::uint64_t end = model.user_offsets[u + 1];
    const std::uint64_t distinct_begin = d.items.size();
    for (std::uint64_t k = begin; k < end; ++k) {
      if (k > begin && model.user_items[k] == model.user_items[k - 1]) {
        ++d.counts.back();
      } else {
        d.items.push_back(model.user_items[k]);
        d.counts.push_back(1);
      }
    }
    d.users.push_back(
        {distinct_begin, d.items[distinct_begin], static_cast<std::uint32_t>(end - begin)});
  }
  d.users.push_back({d.items.size(), 0, 0});
  return d;
}

// One active user in a per-item list: its place in the active list, with
// kMany set when it holds that item more than once (the count then stands
// at the same place of ItemLayout::holder_counts).
using Holder = std::uint32_t;
constexpr Holder kMany = 1u << 31;
constexpr std::uint32_t kNoLocal = UINT32_MAX;

inline std::uint32_t active_of(Holder h) { return h & ~kMany; }

// What one outer item's scoring works on; built once per item.
struct ItemLayout {
  std::vector<std::uint32_t> active_users;
  std::vector<std::uint32_t> active_counts;   // how often each holds item i
  std::vector<std::uint32_t> active_lengths;  // each one's entry length
  // The items held by active users get local numbers in order of first
  // sight, so that everything kept per item is dense.
  std::vector<std::uint32_t> local_of;    // by rank; kNoLocal when unseen
  std::vector<std::uint32_t> locals;      // local number -> rank
  std::vector<std::uint64_t> slot_begin;  // per active user: its first slot
  std::vector<std::uint64_t> prefix_end;  // per active user: the slot of item i
  std::vector<std::uint64_t> cursor;      // per local item: its holders, while they are counted
  std::vector<std::uint64_t> item_begin;  // per active user: where its items start, while numbered
  std::vector<std::uint32_t> slots;       // per (active user, item): local number
  // Per slot: how often the user holds the item, kept beside the slots so
  // that scoring never goes back to the users' own lists.
  std::vector<std::uint32_t> slot_counts;
  // What is kept per local item, side by side since the rows touch it all;
  // 16 bytes, so that four share a cache line. How many entries G(i, j)
  // holds follows from the holders, so it is not kept.
  struct Local {
    std::uint64_t begin;   // the local item's first holder; the next list's begin ends it
    std::uint32_t filled;  // holders met so far, users in order
    float s;               // S(i, j) so far, for an item j before i
  };
  // Holder lists ascending by active place, one per local item, and one
  // more, empty, whose begin ends the last.
  std::vector<Local> lists;
  std::vector<Holder> holders;
  std::vector<std::uint32_t> holder_counts;  // for holders marked kMany
};

// One thread's overlap counters, by active place: the user's epoch in the
// high half, so that a counter from an earlier user reads as 0 without
// clearing. Half-words of 16 bits serve while no entry reaches 2^16 items.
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

template <typename Counter>
Counter* counters(Tally& tally);
template <>
std::uint32_t* counters<std::uint32_t>(Tally& tally) {
  return tally.overlap32.data();
}
template <>
std::uint64_t* counters<std::uint64_t>(Tally& tally) {
  return tally.overlap64.data();
}
template <typename Counter>
const Counter* counters(const Tally& tally) {
  return counters<Counter>(const_cast<Tally&>(tally));
}

template <typename Counter>
constexpr int kCountBits = static_cast<int>(sizeof(Counter)) * 4;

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

template <typename Counter>
std::uint32_t shared_items(const Tally& tally, Holder h) {
  return static_cast<std::uint32_t>(counters<Counter>(tally)[active_of(h)] &
                                    ((Counter{1} << kCountBits<Counter>)-1));
}

// Gathers the active users of item i, with how often each holds i.
void collect_active_users(const PairweaveModel& model, const DistinctItems& d, std::uint32_t i,
                          ItemLayout& layout) {
  layout.active_users.clear();
  layout.active_counts.clear();
  const UserIndex* users = model.item_users.data();
  const std::uint64_t end = model.item_offsets[i + 1];
  for (std::uint64_t k = model.item_offsets[i]; k < end;) {
    UserIndex u = users[k];
    std::uint64_t run = k + 1;
    while (run < end && users[run] == u) ++run;
    if (d.users[u].first < i) {
      layout.active_users.push_back(static_cast<std::uint32_t>(u));
      layout.active_counts.push_back(static_cast<std::uint32_t>(run - k));
    }
    k = run;
  }
}

// Numbers the items of the active users locally (item i aside, which gets
// kNoLocal) and places one holder list per local item, none filled yet.
void number_local_items(const DistinctItems& d, std::uint32_t i, ItemLayout& layout) {
  for (std::uint32_t x : layout.locals) layout.local_of[x] = kNoLocal;
  layout.locals.clear();
  layout.lists.clear();
  const std::size_t active = layout.active_users.size();
  layout.slot_begin.resize(active + 1);
  layout.active_lengths.resize(active);
  layout.item_begin.resize(active);
  std::uint64_t total = 0;
  for (std::size_t a = 0; a < active; ++a) {
    layout.slot_begin[a] = total;
    const std::uint32_t u = layout.active_users[a];
    layout.item_begin[a] = d.users[u].begin;
    total += d.users[u + 1].begin - d.users[u].begin;
    layout.active_lengths[a] = d.users[u].length;
  }
  layout.slot_begin[active] = total;
  layout.slots.resize(total);
  layout.slot_counts.resize(total);
  layout.prefix_end.resize(active);
  // Counted in a dense array of its own: the per-item state is wider.
  std::vector<std::uint64_t>& cursor = layout.cursor;
  cursor.clear();
  std::uint32_t* slot = layout.slots.data();
  std::uint32_t* slot_count = layout.slot_counts.data();
  // The users' items lie all over memory: fetch a few users ahead, their
  // first two lines.
  constexpr std::size_t kAhead = 16;
  const std::uint32_t* items = d.items.data();
  const std::uint32_t* counts = d.counts.data();
  for (std::size_t a = 0; a < active; ++a) {
    if (a + kAhead < active) {
      const std::uint64_t ahead = layout.item_begin[a + kAhead];
      __builtin_prefetch(items + ahead);
      __builtin_prefetch(counts + ahead);
      if (layout.slot_begin[a + kAhead + 1] - layout.slot_begin[a + kAhead] > 16) {
        __builtin_prefetch(items + ahead + 16);
        __builtin_prefetch(counts + ahead + 16);
      }
    }
    const std::uint64_t begin = layout.item_begin[a];
    const std::uint64_t end = begin + (layout.slot_begin[a + 1] - layout.slot_begin[a]);
    for (std::uint64_t k = begin; k < end; ++k, ++slot, ++slot_count) {
      const std::uint32_t x = items[k];
      *slot_count = counts[k];
      if (x == i) {
        *slot = kNoLocal;
        layout.prefix_end[a] = static_cast<std::uint64_t>(slot - layout.slots.data());
        continue;
      }
      std::uint32_t local = layout.local_of[x];
      if (local == kNoLocal) {
        local = static_cast<std::uint32_t>(layout.locals.size());
        layout.local_of[x] = local;
        layout.locals.push_back(x);
        cursor.push_back(0);
      }
      ++cursor[local];
      *slot = local;
    }
  }
  layout.lists.resize(layout.locals.size() + 1);
  std::uint64_t start = 0;
  for (std::size_t local = 0; local < layout.locals.size(); ++local) {
    layout.lists[local] = {start, 0, 0.0f};
    start += cursor[local];
  }
  layout.lists.back() = {start, 0, 0.0f};
  layout.holders.resize(start);
  layout.holder_counts.resize(start);
}

// Appends active user a to the holder lists of its items, after those filled.
inline void join_holder_lists(ItemLayout& layout, std::uint32_t a) {
  for (std::uint64_t k = layout.slot_begin[a]; k < layout.slot_begin[a + 1]; ++k) {
    const std::uint32_t local = layout.slots[k];
    if (local == kNoLocal) continue;
    ItemLayout::Local& list = layout.lists[local];
    const std::uint64_t place = list.begin + list.filled++;
    const std::uint32_t count = layout.slot_counts[k];
    if (count == 1) {
      layout.holders[place] = a;
    } else {
      layout.holders[place] = a | kMany;
      layout.holder_counts[place] = count;
    }
  }
}

// Fills every holder list whole, for scoring that meets users out of
// order; leaves each list marked unfilled again.
void fill_holder_lists(ItemLayout& layout) {
  const auto active = static_cast<std::uint32_t>(layout.active_users.size());
  for (std::uint32_t a = 0; a < active; ++a) join_holder_lists(layout, a);
  for (ItemLayout::Local& list : layout.lists) list.filled = 0;
}

// Adds u's share of each holder's items to the counters (the smaller count
// when u holds the item `mine` times), for the holders in [h, h_end) placed
// below `stop`; returns where it stopped.
template <typename Counter>
const Holder* count_list(const ItemLayout& layout, Tally& tally, const Holder* h,
                         const Holder* h_end, std::uint32_t stop, std::uint32_t mine,
                         Counter fresh) {
  Counter* overlap = counters<Counter>(tally);
  if (mine == 1) {
    // The usual case: whatever v's count, the smaller one is 1.
    for (; h != h_end && active_of(*h) < stop; ++h) {
      Counter c = overlap[active_of(*h)];
      overlap[active_of(*h)] = (c >= fresh ? c : fresh) + 1;
    }
  } else {
    const Holder* holders = layout.holders.data();
    for (; h != h_end && active_of(*h) < stop; ++h) {
      const std::uint32_t theirs = *h & kMany ? layout.holder_counts[h - holders] : 1;
      Counter c = overlap[active_of(*h)];
      overlap[active_of(*h)] = (c >= fresh ? c : fresh) + std::min(mine, theirs);
    }
  }
  return h;
}

// count_list for a list whose holders before the user are known to end at
// `h_end`: no test per holder.
template <typename Counter>
void count_prefix(const ItemLayout& layout, Tally& tally, const Holder* h, const Holder* h_end,
                  std::uint32_t mine, Counter fresh) {
  Counter* overlap = counters<Counter>(tally);
  if (mine == 1) {
    for (; h != h_end; ++h) {
      Counter& c = overlap[active_of(*h)];
      c = (c >= fresh ? c : fresh) + 1;
    }
  } else {
    const Holder* holders = layout.holders.data();
    for (; h != h_end; ++h) {
      const std::uint32_t theirs = *h & kMany ? layout.holder_counts[h - holders] : 1;
      Counter& c = overlap[active_of(*h)];
      c = (c >= fresh ? c : fresh) + std::min(mine, theirs);
    }
  }
}

// Counts, for every active user v before a, the items other than i that it
// shares with a's user u (repeats as the smaller count); counters of users
// sharing none keep an old epoch. With many active users the counters are
// visited in blocks that fit the first-level cache, all of u's lists block
// by block.
// With `in_order`, the lists' filled holders are those before a.
template <typename Counter>
void count_overlaps(const ItemLayout& layout, std::uint32_t a, Tally& tally, bool in_order) {
  constexpr std::uint32_t kBlock = 8192;
  const Counter fresh = static_cast<Counter>(tally.epoch << kCountBits<Counter>);
  const Holder* holders = layout.holders.data();
  const std::uint64_t first = layout.slot_begin[a];
  const std::uint64_t last = layout.slot_begin[a + 1];
  if (a <= kBlock) {
    for (std::uint64_t k = first; k < last; ++k) {
      const std::uint32_t local = layout.slots[k];
      if (local == kNoLocal) continue;
      const ItemLayout::Local& list = layout.lists[local];
      if (in_order) {
        count_prefix<Counter>(layout, tally, holders + list.begin,
                              holders + list.begin + list.filled, layout.slot_counts[k], fresh);
      } else {
        count_list<Counter>(layout, tally, holders + list.begin,
                            holders + layout.lists[local + 1].begin, a, layout.slot_counts[k],
                            fresh);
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
    tally.cursors.push_back({holders + list.begin, holders + end, layout.slot_counts[k]});
  }
  for (std::uint32_t stop = kBlock;; stop += kBlock) {
    for (Tally::Cursor& cursor : tally.cursors) {
      cursor.at = count_list<Counter>(layout, tally, cursor.at, cursor.end, std::min(stop, a),
                                      cursor.mine, fresh);
    }
    if (stop >= a) break;
  }
}

// How often holder v of item j stands in G(i, j): through the bitmap as
// often as in j's list, through the merge as often as in the shorter of
// j's and i's lists. Never more than its count in j's list, so a count of 1
// settles it.
inline std::uint32_t holder_copies(const ItemLayout& layout, const Holder* v, bool bitmap_item) {
  if ((*v & kMany) == 0) return 1;
  std::uint32_t count = layout.holder_counts[v - layout.holders.data()];
  return bitmap_item ? count : std::min(layout.active_counts[active_of(*v)], count);
}

// Everything about one user's rows but the counters.
struct RowSource {
  const Holder* h;  // the holders of j placed before the user
  const Holder* h_end;
  std::uint32_t held_i;  // how often the user holds item i
  bool bitmap_item;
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

// The binade's step entry of a term of overlap `ov`.
inline std::uint32_t step_entry(const std::uint32_t* steps, std::uint32_t ov) {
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
                   holder_copies(layout, h, src.bitmap_item)});
  }
  if (src.self > 0) row.push_back({src.self_overlap, src.self});
}

// Adds the terms of the user's next copy to `sum`: in one stroke when the
// whole row fits the sum's binade; one by one while the sum is still small
// next to its terms (the first rows of a pair); run by run near a binade
// edge or a rounding tie.
// The mantissa steps a whole row adds within one binade (`steps`). A tie
// rounds to the even mantissa, so the steps depend on the parity of the
// mantissa before each tie; adding integers and rounding ties keeps that
// parity a function of the parity the row started from, so two totals
// cover the whole row: from an even start and from an odd one. kInvalid
// in `flags` when a term cannot take the shortcut.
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

template <typename Counter, bool kRepeats>
RowSteps row_steps(const ItemLayout& layout, const Tally& tally, const std::uint32_t* steps,
                   const RowSource& src) {
  RowSteps row;
  // Until a term is a rounding tie the steps just add up, whatever the
  // parity: one plain total serves both starts. From the first tie on, the
  // two are stepped apart.
  std::uint64_t total = 0;
  std::uint32_t flags = 0;
  const Holder* v = src.h;
  for (; v != src.h_end; ++v) {
    const std::uint32_t entry =
        step_entry(steps, pair_overlap<Counter, kRepeats>(layout, tally, src, v));
    if ((entry & TermTables::kTie) != 0) break;
    const std::uint64_t step = entry & TermTables::kStepMask;
    total += (*v & kMany) == 0 ? step : step * holder_copies(layout, v, src.bitmap_item);
    flags |= entry;
  }
  row.from_even = total;
  row.from_odd = total + 1;
  row.flags = flags;
  for (; v != src.h_end; ++v) {
    const std::uint32_t entry =
        step_entry(steps, pair_overlap<Counter, kRepeats>(layout, tally, src, v));
    if ((*v & kMany) != 0) {
      add_steps(row, entry, holder_copies(layout, v, src.bitmap_item));
    } else {
      add_one_step(row, entry);
    }
  }
  if (src.self > 0) {
    add_steps(row, step_entry(steps, src.self_overlap), src.self);
  }
  return row;
}

// Applies a row's steps to `sum` when every term could take the shortcut
// and the row fits the room left in its binade.
inline bool apply_row_steps(float& s, const RowSteps& row) {
  if ((row.flags & TermTables::kInvalid) != 0) return false;
  const std::uint64_t mantissa = mantissa_of(s);
  const std::uint64_t even = row.from_even;
  const std::uint64_t odd = row.from_odd - 1;
  if (mantissa > kMantissaLimit || std::max(even, odd) > kMantissaLimit - mantissa) return false;
  s = float_of(exponent_field(s), mantissa + (mantissa & 1 ? odd : even));
  return true;
}

template <typename Counter, bool kRepeats>
void add_row(const TermTables& tables, const ItemLayout& layout, const Tally& tally,
             std::vector<TermRun>& row, float& sum, const RowSource& src) {
  const std::uint32_t* steps = binade_steps(tables, sum);
  if (steps != nullptr) {
    const RowSteps fast = row_steps<Counter, kRepeats>(layout, tally, steps, src);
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
    for (std::uint32_t c = holder_copies(layout, v, src.bitmap_item); c > 0; --c) {
      s = static_cast<float>(static_cast<double>(s) + term);
    }
  }
  const double self_term = pair_term(tables, src.self_overlap);
  for (std::uint32_t c = 0; c < src.self; ++c) {
    s = static_cast<float>(static_cast<double>(s) + self_term);
  }
  sum = s;
}

// The end of the holders of a list placed before active place a: a prefix,
// the list being in active order.
inline const Holder* before(const Holder* h, const Holder* h_end, std::uint32_t a) {
  return std::partition_point(h, h_end, [a](Holder x) { return active_of(x) < a; });
}

// How often the user of slot k stands in G(i, j): through the bitmap as
// often as in j's list, through the merge as often as in the shorter of
// the two.
inline std::uint32_t user_copies(const ItemLayout& layout, std::uint64_t k, std::uint32_t held_i,
                                 bool bitmap_item) {
  const std::uint32_t count = layout.slot_counts[k];
  return bitmap_item ? count : std::min(held_i, count);
}

struct ItemJob {
  const TermTables& tables;
  std::uint32_t i;
  bool bitmap_item;
};

// True when some pair that user a joins can still change: a sum with
// earlier holders that has not settled.
bool needs_overlaps(const ItemJob& job, const ItemLayout& layout, std::uint32_t a,
                    std::uint64_t end) {
  const std::uint32_t* slots = layout.slots.data();
  for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
    const std::uint32_t local = slots[k];
    const ItemLayout::Local& list = layout.lists[local];
    if (active_of(layout.holders[list.begin]) < a && !sum_is_settled(job.tables, list.s)) {
      return true;
    }
  }
  return false;
}

// Adds the rows of a user's `copies` copies in G(i, j) to `sum`: later
// copies also pair with its earlier ones, whose overlap with the user is its
// whole entry. The first copy of the first user in G(i, j) adds nothing.
// The source is taken by reference and copied only for later copies: a
// copy right after the caller built it would stall on the stores.
template <typename Counter>
void add_copies(const ItemJob& job, const ItemLayout& layout, const Tally& tally,
                std::vector<TermRun>& row, float& sum, const RowSource& src, std::uint32_t copies) {
  auto add = [&](const RowSource& with_self) {
    if (with_self.held_i > 1) {
      add_row<Counter, true>(job.tables, layout, tally, row, sum, with_self);
    } else {
      add_row<Counter, false>(job.tables, layout, tally, row, sum, with_self);
    }
  };
  if (src.h != src.h_end && !sum_is_settled(job.tables, sum)) add(src);
  for (std::uint32_t c = 1; c < copies; ++c) {
    if (sum_is_settled(job.tables, sum)) continue;
    RowSource later = src;
    later.self = c;
    add(later);
  }
}

// Scores an outer item on one thread, user by user.
template <typename Counter>
void score_alone(const ItemJob& job, ItemLayout& layout, Tally& tally) {
  std::vector<TermRun>& row = tally.row;
  const std::uint32_t active = static_cast<std::uint32_t>(layout.active_users.size());
  reset_tally<Counter>(tally, active);
  // Users come in order, so each list is filled as its holders are met:
  // what it holds at user a is what comes before a, with no search.
  const Holder* holders = layout.holders.data();
  for (std::uint32_t a = 0; a < active; ++a) {
    const std::uint32_t held_i = layout.active_counts[a];
    const std::uint64_t end = layout.prefix_end[a];
    const std::uint32_t* slots = layout.slots.data();
    bool needs = false;
    for (std::uint64_t k = layout.slot_begin[a]; k < end && !needs; ++k) {
      const ItemLayout::Local& list = layout.lists[slots[k]];
      needs = list.filled > 0 && !sum_is_settled(job.tables, list.s);
    }
    if (needs) {
      next_epoch<Counter>(tally, active);
      count_overlaps<Counter>(layout, a, tally, true);
    }
    for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
      const std::uint32_t local = slots[k];
      ItemLayout::Local& list = layout.lists[local];
      const std::uint32_t copies = user_copies(layout, k, held_i, job.bitmap_item);
      RowSource src{holders + list.begin, holders + list.begin + list.filled, held_i,
                    job.bitmap_item,      layout.active_lengths[a],           0};
      add_copies<Counter>(job, layout, tally, row, list.s, src, copies);
    }
    join_holder_lists(layout, a);
  }
}

// Everything the workers share, read only.
struct KernelInput {
  const PairweaveModel& model;
  const DistinctItems& d;
  const TermTables& tables;
  bool narrow_counters;
  std::int32_t n;
};

using ItemResult = std::vector<std::pair<std::uint32_t, float>>;  // (rank j, score)

// The pairs of item i with the items before it that share two or more
// entries: all of j's holders stand in G(i, j), as often as holder_copies.
void collect_result(const ItemJob& job, const ItemLayout& layout, ItemResult& result) {
  result.clear();
  const Holder* holders = layout.holders.data();
  for (std::size_t local = 0; local < layout.locals.size(); ++local) {
    if (layout.locals[local] >= job.i) continue;
    const ItemLayout::Local& list = layout.lists[local];
    const std::uint64_t count = layout.lists[local + 1].begin - list.begin;
    if (count >= 2 || holder_copies(layout, holders + list.begin, job.bitmap_item) >= 2) {
      result.emplace_back(layout.locals[local], list.s);
    }
  }
}

// Lays item i out with empty holder lists, which one-thread scoring fills
// as it meets the users.
void prepare_item(const KernelInput& in, std::uint32_t i, ItemLayout& layout) {
  collect_active_users(in.model, in.d, i, layout);
  number_local_items(in.d, i, layout);
}

ItemJob job_of(const KernelInput& in, std::uint32_t i) {
  const bool bitmap_item = in.model.item_offsets[i + 1] - in.model.item_offsets[i] > 50;
  return {in.tables, i, bitmap_item};
}

// Scores outer item i against every earlier item it shares users with.
void score_item(const KernelInput& in, std::uint32_t i, ItemLayout& layout, Tally& tally,
                ItemResult& result) {
  prepare_item(in, i, layout);
  const ItemJob job = job_of(in, i);
  if (in.narrow_counters) {
    score_alone<std::uint32_t>(job, layout, tally);
  } else {
    score_alone<std::uint64_t>(job, layout, tally);
  }
  collect_result(job, layout, result);
}

// Hands out outer items, the costliest first so that none is left to run
// alone at the end, and puts each result into the lists as it comes.
// Lists are cut by a total order, so what they hold does not depend on the
// order results come in.
struct ItemQueue {
  std::mutex dispatch;
  std::vector<std::uint32_t> order;  // the items scored one to a thread
  std::size_t next = 0;
  std::int32_t progress = 0;
  std::int32_t show_progress = 0;
  bool stopped = false;
  bool alone = false;  // one thread: nothing to lock
  // The lists are shared out in stripes by item number, each behind a lock
  // of its own, so that threads putting results in at once seldom wait.
  static constexpr std::uint32_t kStripes = 64;
  struct alignas(64) Stripe {
    std::mutex lock;
  };
  std::array<Stripe, kStripes> stripes;
};

// A thread's room for sorting a result by stripe.
struct CommitScratch {
  std::vector<std::uint32_t> starts;
  ItemResult by_stripe;
};

void show_next_progress(ItemQueue& queue, std::int32_t n) {
  if (queue.show_progress == 0) return;
  char text[32];
  std::snprintf(text, sizeof text, "\r%d of %d", queue.progress++, n);
  write_stderr(text);
}

// A neighbour by rank, and its score: half the size of a SimEntry, since
// the lists are most of what the kernel holds.
using Neighbour = std::pair<std::uint32_t, float>;
using NeighbourLists = std::vector<std::vector<Neighbour>>;

// compare_pairs2 on ranks: ranks go in id order.
inline bool neighbour_goes_first(const Neighbour& a, const Neighbour& b) {
  if (score_goes_first(a.second, b.second)) return true;
  if (score_goes_first(b.second, a.second)) return false;
  return a.first < b.first;
}

// Cuts `list` to its `keep` best entries: which stay depends only on what
// it holds.
void keep_best_neighbours(std::vector<Neighbour>& list, std::size_t keep) {
  if (list.size() <= keep) return;
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep - 1), list.end(),
                   neighbour_goes_first);
  list.resize(keep);
}

// Lists are cut back once they hold twice what is written, so that they
// stay small while they grow.
inline void cut_if_full(std::vector<Neighbour>& list) {
  const auto keep = static_cast<std::size_t>(max_sim_list_len);
  if (list.size() >= 2 * keep) keep_best_neighbours(list, keep);
}

inline void add_neighbour(std::vector<Neighbour>& list, std::uint32_t j, float score) {
  list.emplace_back(j, score);
  cut_if_full(list);
}

// Adds item i's result to its own list.
inline void add_own_row(std::vector<Neighbour>& row, const ItemResult& result) {
  row.insert(row.end(), result.begin(), result.end());
  cut_if_full(row);
}

// Puts item i's result into its own list and those of its neighbours,
// stripe by stripe.
void finish_item(ItemQueue& queue, NeighbourLists& lists, std::uint32_t i, const ItemResult& result,
                 CommitScratch& scratch) {
  if (queue.alone) {
    for (const auto& [j, score] : result) add_neighbour(lists[j], i, score);
    add_own_row(lists[i], result);
    return;
  }
  constexpr std::uint32_t kStripes = ItemQueue::kStripes;
  std::vector<std::uint32_t>& starts = scratch.starts;
  starts.assign(kStripes + 1, 0);
  for (const auto& entry : result) ++starts[entry.first % kStripes + 1];
  for (std::uint32_t s = 0; s < kStripes; ++s) starts[s + 1] += starts[s];
  scratch.by_stripe.resize(result.size());
  for (const auto& entry : result) scratch.by_stripe[starts[entry.first % kStripes]++] = entry;
  for (std::uint32_t s = 0, begin = 0; s < kStripes; begin = starts[s++]) {
    if (begin == starts[s]) continue;
    std::lock_guard<std::mutex> lock(queue.stripes[s].lock);
    for (std::uint32_t k = begin; k < starts[s]; ++k) {
      add_neighbour(lists[scratch.by_stripe[k].first], i, scratch.by_stripe[k].second);
    }
  }
  std::lock_guard<std::mutex> lock(queue.stripes[i % kStripes].lock);
  add_own_row(lists[i], result);
}

// A barrier for threads that meet often and briefly: it spins, yielding,
// rather than sleeping, since the wait is usually far shorter than a sleep.
class SpinBarrier {
 public:
  explicit SpinBarrier(int threads) : threads_(threads) {}
  void arrive_and_wait() {
    const unsigned round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      arrived_.store(0, std::memory_order_relaxed);
      round_.store(round + 1, std::memory_order_release);
      return;
    }
    for (int spins = 0; round_.load(std::memory_order_acquire) == round; ++spins) {
      if (spins > 64) std::this_thread::yield();
    }
  }

 private:
  const int threads_;
  std::atomic<int> arrived_{0};
  std::atomic<unsigned> round_{0};
};

// Scores the heaviest items with all threads together, a block of users
// at a time: first each thread counts the overlaps of its share of the
// block's users, each user into a tally of its own; then each thread adds
// the block's rows, in user order, to its share of the sums.
struct Team {
  SpinBarrier sync;
  ItemLayout layout;
  std::vector<Tally> tallies;  // one per user of a block
  // A row's steps in the binade of its sum at the start of the block and
  // the next ones, which the sum may reach within the block.
  static constexpr int kBinades = 3;
  struct Row {
    RowSteps steps[kBinades];
    std::uint32_t exponent;  // of the first; 0: none worked out
  };
  std::atomic<std::uint32_t> next_user{0};  // phase one hands users out
  std::vector<Row> rows;                    // per slot of the block's users
  std::uint32_t block = 0;                  // users per block for the current item
  std::uint32_t item = 0;
  // A thread that fails keeps meeting the others at every barrier, so that
  // none waits forever; all give up together at the next one.
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::exception_ptr error;
  explicit Team(int threads) : sync(threads) {}

  template <typename Step>
  void guarded(Step step) {
    try {
      if (!failed) step();
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_lock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  }
};

// The row source of active user a for local item `local` when users are
// not met in order: the holders before a are found by search.
inline RowSource team_row_source(const ItemJob& job, const ItemLayout& layout, std::uint32_t local,
                                 std::uint32_t a) {
  const Holder* h = layout.holders.data() + layout.lists[local].begin;
  return {h,
          before(h, layout.holders.data() + layout.lists[local + 1].begin, a),
          layout.active_counts[a],
          job.bitmap_item,
          layout.active_lengths[a],
          0};
}

// Phase one: counts the overlaps of the block's users, handed out one by
// one, each into its own tally, and works out the steps of each of their
// rows in the binades its sum can be in within the block (exponent 0 where
// that cannot be done).
template <typename Counter>
void count_block(const ItemJob& job, Team& team, std::uint32_t first, std::uint32_t last) {
  const ItemLayout& layout = team.layout;
  const std::uint32_t active = static_cast<std::uint32_t>(layout.active_users.size());
  const std::uint64_t base = layout.slot_begin[first];
  for (std::uint32_t a; (a = first + team.next_user.fetch_add(1)) < last;) {
    const std::uint64_t end = layout.prefix_end[a];
    Team::Row* rows = team.rows.data() - base;
    if (!needs_overlaps(job, layout, a, end)) {
      for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) rows[k].exponent = 0;
      continue;
    }
    Tally& tally = team.tallies[a - first];
    next_epoch<Counter>(tally, active);
    count_overlaps<Counter>(layout, a, tally, false);
    const std::uint32_t held_i = layout.active_counts[a];
    const std::uint32_t* slots = layout.slots.data();
    for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
      const std::uint32_t local = slots[k];
      rows[k].exponent = 0;
      const float s = layout.lists[local].s;
      const std::uint32_t* steps = binade_steps(job.tables, s);
      if (steps == nullptr || sum_is_settled(job.tables, s)) continue;
      const RowSource src = team_row_source(job, layout, local, a);
      const std::uint32_t exponent = exponent_field(s);
      const std::size_t width = TermTables::kMaxOverlap + 1;
      for (int b = 0; b < Team::kBinades && exponent + b <= 254; ++b) {
        rows[k].steps[b] = held_i > 1
                               ? row_steps<Counter, true>(layout, tally, steps + b * width, src)
                               : row_steps<Counter, false>(layout, tally, steps + b * width, src);
        if (exponent + b == 254) rows[k].steps[b].flags |= TermTables::kInvalid;
      }
      rows[k].exponent = exponent;
    }
  }
}

// Phase two: adds the block's rows, user by user, to the sums of the local
// items with local % threads == t.
template <typename Counter>
void add_block(const ItemJob& job, Team& team, std::uint32_t first, std::uint32_t last, int t,
               int threads, std::vector<TermRun>& row) {
  ItemLayout& layout = team.layout;
  const auto share = static_cast<std::uint32_t>(threads);
  for (std::uint32_t a = first; a < last; ++a) {
    const std::uint32_t held_i = layout.active_counts[a];
    const std::uint64_t end = layout.prefix_end[a];
    const std::uint32_t* slots = layout.slots.data();
    const Team::Row* rows = team.rows.data() - layout.slot_begin[first];
    Tally& tally = team.tallies[a - first];
    for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
      const std::uint32_t local = slots[k];
      if (local % share != static_cast<std::uint32_t>(t)) continue;
      ItemLayout::Local& list = layout.lists[local];
      float& sum = list.s;
      const std::uint32_t copies = user_copies(layout, k, held_i, job.bitmap_item);
      // The first copy's row, worked out in phase one, still applies while
      // the sum has not left the binade it was worked out for.
      if (copies == 1 && active_of(layout.holders[list.begin]) < a && rows[k].exponent != 0 &&
          !sum_is_settled(job.tables, sum)) {
        const std::uint32_t b = exponent_field(sum) - rows[k].exponent;
        if (b < Team::kBinades && apply_row_steps(sum, rows[k].steps[b])) continue;
      }
      const RowSource src = team_row_source(job, layout, local, a);
      add_copies<Counter>(job, layout, tally, row, sum, src, copies);
    }
  }
}

template <typename Counter>
void score_together(const KernelInput& in, Team& team, int t, int threads,
                    std::vector<TermRun>& row) {
  const ItemJob job = job_of(in, team.item);
  const std::uint32_t active = static_cast<std::uint32_t>(team.layout.active_users.size());
  const std::uint32_t block = team.block;
  for (std::uint32_t slot = static_cast<std::uint32_t>(t); slot < block;
       slot += static_cast<std::uint32_t>(threads)) {
    team.guarded([&] { reset_tally<Counter>(team.tallies[slot], active); });
  }
  if (t == 0) team.next_user = 0;
  team.sync.arrive_and_wait();
  if (team.failed) return;
  for (std::uint32_t first = 0; first < active; first += block) {
    const std::uint32_t last = std::min(active, first + block);
    team.guarded([&] { count_block<Counter>(job, team, first, last); });
    team.sync.arrive_and_wait();
    if (team.failed) return;
    if (t == 0) team.next_user = 0;
    team.guarded([&] { add_block<Counter>(job, team, first, last, t, threads, row); });
    team.sync.arrive_and_wait();
    if (team.failed) return;
  }
}

// Users per block: several per thread, within a budget for their tallies.
std::uint32_t block_users(std::size_t active, bool narrow_counters, int threads) {
  const double budget = 64.0 * 1024 * 1024;
  const double per_user = static_cast<double>(active) * (narrow_counters ? 4 : 8) + 64;
  double users = budget / per_user;
  users = std::max(users, static_cast<double>(threads));
  users = std::min(users, 8.0 * threads);
  return static_cast<std::uint32_t>(users);
}

// Frees what a large item left behind: the costliest items come first, so
// a thread would otherwise hold their room all run long, while the lists
// grow towards their largest near the end.
void let_go_if_large(ItemLayout& layout, Tally& tally, ItemResult& result) {
  constexpr std::size_t kLarge = std::size_t{1} << 16;
  if (layout.slots.capacity() < kLarge) return;
  std::vector<std::uint32_t>().swap(layout.slots);
  std::vector<std::uint32_t>().swap(layout.slot_counts);
  std::vector<Holder>().swap(layout.holders);
  std::vector<std::uint32_t>().swap(layout.holder_counts);
  std::vector<ItemLayout::Local>().swap(layout.lists);
  std::vector<std::uint64_t>().swap(layout.cursor);
  std::vector<std::uint32_t>().swap(tally.overlap32);
  std::vector<std::uint64_t>().swap(tally.overlap64);
  ItemResult().swap(result);
}

void run_worker(const KernelInput& in, ItemQueue& queue, NeighbourLists& lists, Team& team,
                const std::vector<std::uint32_t>& heavy, int t, int threads) {
  Tally tally;
  ItemResult result;
  CommitScratch scratch;
  // The heaviest items first, all threads on each.
  for (std::uint32_t i : heavy) {
    if (t == 0) {
      team.guarded([&] {
        {
          std::lock_guard<std::mutex> lock(queue.dispatch);
          show_next_progress(queue, in.n);
        }
        team.item = i;
        prepare_item(in, i, team.layout);
        fill_holder_lists(team.layout);
        team.block = block_users(team.layout.active_users.size(), in.narrow_counters, threads);
        if (team.tallies.size() < team.block) team.tallies.resize(team.block);
        const ItemLayout& layout = team.layout;
        std::uint64_t widest = 0;
        for (std::size_t first = 0; first < layout.active_users.size(); first += team.block) {
          std::size_t last = std::min(layout.active_users.size(), first + team.block);
          std::uint64_t end =
              last < layout.active_users.size() ? layout.slot_begin[last] : layout.slots.size();
          widest = std::max(widest, end - layout.slot_begin[first]);
        }
        team.rows.resize(widest);
      });
    }
    team.sync.arrive_and_wait();
    if (team.failed) break;
    if (in.narrow_counters) {
      score_together<std::uint32_t>(in, team, t, threads, tally.row);
    } else {
      score_together<std::uint64_t>(in, team, t, threads, tally.row);
    }
    if (team.failed) break;
    if (t == 0) {
      team.guarded([&] {
        collect_result(job_of(in, i), team.layout, result);
        finish_item(queue, lists, i, result, scratch);
      });
    }
  }
  if (team.failed) return;
  // The team is done with its room: the other threads left it at its last
  // barrier, and its last item's result has been handed over.
  if (t == 0) {
    std::vector<Tally>().swap(team.tallies);
    std::vector<Team::Row>().swap(team.rows);
    team.layout = ItemLayout{};
  }
  ItemLayout layout;
  layout.local_of.assign(static_cast<std::size_t>(in.n), kNoLocal);
  for (;;) {
    std::uint32_t i;
    {
      std::lock_guard<std::mutex> lock(queue.dispatch);
      if (queue.stopped || queue.next >= queue.order.size()) return;
      i = queue.order[queue.next++];
      show_next_progress(queue, in.n);
    }
    score_item(in, i, layout, tally, result);
    finish_item(queue, lists, i, result, scratch);
    let_go_if_large(layout, tally, result);
  }
}

// A rough cost of scoring each item alone: its active users times the
// items they hold, which the overlap counting grows with.
std::vector<double> item_weights(const PairweaveModel& model, const DistinctItems& d,
                                 std::int32_t n, int threads) {
  std::vector<double> weights(static_cast<std::size_t>(n), 0.0);
  const UserIndex* users = model.item_users.data();
  run_in_shares(weights.size(), threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = std::max<std::size_t>(first, 1); i < last; ++i) {
      double active = 0;
      double held = 0;
      const std::uint64_t end = model.item_offsets[i + 1];
      for (std::uint64_t k = model.item_offsets[i]; k < end; ++k) {
        const UserIndex u = users[k];
        if ((k > model.item_offsets[i] && users[k - 1] == u) || d.users[u].first >= i) continue;
        active += 1;
        held += static_cast<double>(d.users[u + 1].begin - d.users[u].begin);
      }
      weights[i] = active * held;
    }
  });
  return weights;
}

// The items that all threads score together: those that alone would take
// far longer than a thread's share of the whole. Together they go slower
// than one to a thread, so only an item that would hold up the end of the
// run is worth it.
std::vector<std::uint32_t> pick_heavy_items(const std::vector<double>& weights, int threads) {
  std::vector<std::uint32_t> heavy;
  if (threads < 2) return heavy;
  double total = 0;
  for (double w : weights) total += w;
  for (std::size_t i = 1; i < weights.size(); ++i) {
    if (weights[i] * threads > total * 3 && weights[i] > 1e7) {
      heavy.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return heavy;
}

// The best max_sim_list_len neighbours of each item, by id, in order; each
// list is let go as soon as it is copied, so the two forms never both stand
// whole. Sorting the small pairs here with the order inlined leaves the
// writer only its check.
SimMatrix to_sim_matrix(const PairweaveModel& model, NeighbourLists& lists, int threads) {
  SimMatrix matrix(lists.size());
  run_in_shares(lists.size(), threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      matrix[r].first = model.item_sequence[r].item;
      std::vector<Neighbour>& list = lists[r];
      keep_best_neighbours(list, static_cast<std::size_t>(max_sim_list_len));
      std::sort(list.begin(), list.end(),
                [](const Neighbour& a, const Neighbour& b) { return neighbour_goes_first(a, b); });
      matrix[r].second.reserve(list.size());
      for (const auto& [j, score] : list) {
        matrix[r].second.push_back({model.item_sequence[j].item, score});
      }
      std::vector<Neighbour>().swap(list);
    }
  });
  return matrix;
}

}  // namespace

SimMatrix compute_sim_matrix(const PairweaveModel& model, float alpha, std::int32_t show_progress,
                             std::int32_t n, int threads) {
  NeighbourLists lists(static_cast<std::size_t>(n));
  const DistinctItems d = distinct_items(model);
  const TermTables tables = make_term_tables(alpha);
  // An overlap never exceeds an entry's length.
  std::uint32_t longest = 0;
  for (const UserSpan& span : d.users) longest = std::max(longest, span.length);
  const bool narrow_counters = longest < (1u << 16);
  const KernelInput in{model, d, tables, narrow_counters, n};
  const int workers = std::max(1, std::min(threads, n));
  ItemQueue queue;
  queue.show_progress = show_progress;
  queue.alone = workers == 1;
  std::vector<std::uint32_t> heavy;
  if (workers == 1) {
    for (std::int32_t i = 1; i < n; ++i) queue.order.push_back(static_cast<std::uint32_t>(i));
  } else {
    const std::vector<double> weights = item_weights(model, d, n, workers);
    heavy = pick_heavy_items(weights, workers);
    for (std::int32_t i = 1; i < n; ++i) {
      if (!std::binary_search(heavy.begin(), heavy.end(), static_cast<std::uint32_t>(i))) {
        queue.order.push_back(static_cast<std::uint32_t>(i));
      }
    }
    std::stable_sort(
        queue.order.begin(), queue.order.end(),
        [&weights](std::uint32_t a, std::uint32_t b) { return weights[a] > weights[b]; });
  }
  Team team(workers);
  team.layout.local_of.assign(static_cast<std::size_t>(n), kNoLocal);
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&](int t) {
    try {
      run_worker(in, queue, lists, team, heavy, t, workers);
    } catch (...) {
      // Hand the first failure (memory) to the caller; the others stop at
      // their next item. A failure inside a team item ends the run the
      // same way, since memory is then exhausted for all.
      std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
      std::lock_guard<std::mutex> stop(queue.dispatch);
      queue.stopped = true;
    }
  };
  for (int t = 1; t < workers; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& t : pool) t.join();
  if (team.error) std::rethrow_exception(team.error);
  if (failure) std::rethrow_exception(failure);
  return to_sim_matrix(model, lists, workers);
}
