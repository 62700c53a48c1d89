#include "pairweave/item_layout.h"

#include <type_traits>
#include <utility>

#include "utils/concurrency/workers.h"

namespace {

// True when user u holds an item of rank in [lo, hi): its distinct items
// ascend by rank.
bool holds_rank_in(const DistinctItems& d, UserIndex u, std::uint32_t lo, std::uint32_t hi) {
  const auto* begin = d.items.data() + d.users[static_cast<std::size_t>(u)].begin;
  const auto* end = d.items.data() + d.users[static_cast<std::size_t>(u) + 1].begin;
  const auto* at = std::lower_bound(begin, end, lo);
  return at != end && *at < hi;
}

// Gathers the active users of item i, with how often each holds i. With a
// range of earlier items kept, only their holders: no other user is in any
// kept G(i, j), and the overlaps among those who are count every item they
// share all the same, so a share of a split item lays out and counts only
// its own part.
void collect_active_users(const PairweaveModel& model, const DistinctItems& d, std::uint32_t i,
                          std::uint32_t keep_lo, std::uint32_t keep_hi, ItemLayout& layout) {
  const bool whole = keep_lo == 0 && keep_hi >= i;
  layout.active_users.clear();
  layout.active_counts.clear();
  if (!can_pair(model, i)) return;
  const UserIndex* users = model.item_users.data();
  const std::uint64_t end = model.item_offsets[i + 1];
  for (std::uint64_t k = model.item_offsets[i]; k < end;) {
    UserIndex u = users[k];
    std::uint64_t run = k + 1;
    while (run < end && users[run] == u) ++run;
    if (d.users[u].first < i && (whole || holds_rank_in(d, u, keep_lo, keep_hi))) {
      layout.active_users.push_back(static_cast<std::uint32_t>(u));
      layout.active_counts.push_back(static_cast<std::uint32_t>(run - k));
    }
    k = run;
  }
}

// Users whose items are fetched ahead of their numbering: enough to cover
// a miss to memory at the time a user takes, few enough to stay in cache.
constexpr std::size_t kAhead = 16;
// The uint32 entries of one cache line: a user with more has its second
// line fetched too.
constexpr std::uint64_t kEntriesPerLine = 16;

constexpr auto kLargeValue = static_cast<std::uint32_t>(kLargeCount);

// Puts the slots' counts of kLargeValue or more whole beside their bytes.
void note_large_counts(const DistinctItems& d, ItemLayout& layout) {
  for (std::size_t a = 0; a + 1 < layout.slot_begin.size(); ++a) {
    for (std::uint64_t k = layout.slot_begin[a]; k < layout.slot_begin[a + 1]; ++k) {
      const std::uint32_t count = d.counts[layout.item_begin[a] + (k - layout.slot_begin[a])];
      if (count >= kLargeValue) layout.large_slot_counts.emplace_back(k, count);
    }
  }
}

// Active users from which items get byte rows: below, rows hardly pay.
constexpr std::size_t kLeastRowUsers = 256;
// An item gets a byte row when at least 1 / kRowShare of the active users
// hold it: a row is then added at about the cost of visiting its holders.
constexpr std::uint64_t kRowShare = 8;
// The rows take at most this many bytes per holder in all.
constexpr std::uint64_t kRowBytesPerHolder = 4;

// Gives the items held by many active users a byte row each, all 0; the
// lists' counts of holders stand in layout.cursor.
void place_byte_rows(ItemLayout& layout) {
  const std::size_t active = layout.active_users.size();
  layout.row_of.assign(layout.locals.size(), kNoLocal);
  layout.byte_rows.clear();
  layout.row_width = 0;
  if (active < kLeastRowUsers) return;
  // Padded so that the counters, sized alike, are read and written whole
  // 16 bytes at a time.
  const std::uint64_t width = (active + 15) / 16 * 16;
  const std::uint64_t most_rows = layout.holders.size() * kRowBytesPerHolder / width;
  std::uint32_t rows = 0;
  for (std::size_t local = 0; local < layout.locals.size() && rows < most_rows; ++local) {
    if (layout.cursor[local] * kRowShare >= active) layout.row_of[local] = rows++;
  }
  layout.row_width = width;
  layout.byte_rows.assign(rows * width, 0);
}

// Numbers the items of the active users locally (item i aside, which gets
// kNoLocal) and places one holder list per local item, none filled yet.
void number_local_items(const DistinctItems& d, std::uint32_t i, ItemLayout& layout) {
  if (layout.local_of.size() != d.item_count) {
    layout.local_of.assign(d.item_count, kNoLocal);
  } else {
    for (std::uint32_t x : layout.locals) layout.local_of[x] = kNoLocal;
  }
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
  layout.large_slot_counts.clear();
  bool any_large = false;
  layout.prefix_end.resize(active);
  SmallCount* slot_count = layout.slot_counts.data();
  // Counted in a dense array of its own: the per-item state is wider.
  std::vector<std::uint32_t>& cursor = layout.cursor;
  cursor.clear();
  std::uint32_t* slot = layout.slots.data();
  // Held in locals, so that the stores of the loop are not taken to move
  // them; only a new local item grows (and may move) the counts.
  std::uint32_t* const local_of = layout.local_of.data();
  std::uint32_t* held_by = cursor.data();
  // The users' items lie all over memory: fetch a few users ahead, their
  // first two lines.
  const std::uint32_t* items = d.items.data();
  const std::uint32_t* counts = d.counts.data();
  for (std::size_t a = 0; a < active; ++a) {
    if (a + kAhead < active) {
      const std::uint64_t ahead = layout.item_begin[a + kAhead];
      const std::uint64_t distinct =
          layout.slot_begin[a + kAhead + 1] - layout.slot_begin[a + kAhead];
      const bool counted = layout.active_lengths[a + kAhead] != distinct;
      __builtin_prefetch(items + ahead);
      if (counted) __builtin_prefetch(counts + ahead);
      if (distinct > kEntriesPerLine) {
        __builtin_prefetch(items + ahead + kEntriesPerLine);
        if (counted) __builtin_prefetch(counts + ahead + kEntriesPerLine);
      }
    }
    const std::uint64_t begin = layout.item_begin[a];
    const std::uint64_t distinct = layout.slot_begin[a + 1] - layout.slot_begin[a];
    const std::uint64_t end = begin + distinct;
    // An entry as long as its distinct items holds each once: its counts
    // are all 1 and need not be read.
    const bool once_each = layout.active_lengths[a] == distinct;
    if (once_each) std::fill_n(slot_count, distinct, SmallCount{1});
    // Two copies of the loop, so that the usual one tests nothing per slot
    // but the item itself and a new local item.
    auto number = [&](auto counted) {
      for (std::uint64_t k = begin; k < end; ++k, ++slot, ++slot_count) {
        const std::uint32_t x = items[k];
        if constexpr (decltype(counted)::value) {
          *slot_count = static_cast<SmallCount>(std::min(counts[k], kLargeValue));
          any_large = any_large || counts[k] >= kLargeValue;
        }
        if (x == i) {
          *slot = kNoLocal;
          layout.prefix_end[a] = static_cast<std::uint64_t>(slot - layout.slots.data());
          continue;
        }
        std::uint32_t local = local_of[x];
        if (local == kNoLocal) [[unlikely]] {
          local = static_cast<std::uint32_t>(layout.locals.size());
          local_of[x] = local;
          layout.locals.push_back(x);
          cursor.push_back(0);
          held_by = cursor.data();
        }
        ++held_by[local];
        *slot = local;
      }
    };
    once_each ? number(std::false_type{}) : number(std::true_type{});
  }
  if (any_large) note_large_counts(d, layout);
  layout.lists.resize(layout.locals.size() + 1);
  std::uint64_t start = 0;
  for (std::size_t local = 0; local < layout.locals.size(); ++local) {
    layout.lists[local] = {start, 0, 0.0f};
    start += cursor[local];
  }
  layout.lists.back() = {start, 0, 0.0f};
  layout.holders.resize(start);
  layout.holder_counts.resize(start);
  place_byte_rows(layout);
}

// Slots (of 4 bytes: 256 KiB) from which a layout's room is given back
// after its item: the costliest items come first, so a thread would
// otherwise hold their room all run long, while the neighbour lists grow
// towards their largest near the end.
constexpr std::size_t kLargeSlots = std::size_t{1} << 16;

}  // namespace

DistinctItems distinct_items(const PairweaveModel& model, int threads) {
  DistinctItems d;
  d.item_count = model.item_sequence.size();
  const std::uint64_t users = user_count(model);
  d.users.resize(users + 1);
  // Each user's items are worked out alone, so the users are shared out
  // in two passes: how many distinct items each keeps, then, at offsets
  // summed from those, the items themselves.
  auto distinct_of = [&model](std::uint64_t u, auto keep) {
    const std::uint64_t begin = model.user_offsets[u];
    const std::uint64_t end = model.user_offsets[u + 1];
    for (std::uint64_t k = begin; k < end; ++k) {
      const std::uint32_t x = model.user_items[k];
      // Held once by this user alone: one record of 10^5 such items would
      // otherwise cost every later item of it a visit to every earlier one.
      if (!can_pair(model, x)) continue;
      keep(x, k > begin && x == model.user_items[k - 1]);
    }
  };
  run_in_shares(users, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t u = first; u < last; ++u) {
      std::uint64_t distinct = 0;
      distinct_of(u, [&distinct](std::uint32_t, bool repeat) { distinct += repeat ? 0 : 1; });
      d.users[u].begin = distinct;
    }
  });
  std::uint64_t total = 0;
  for (std::uint64_t u = 0; u < users; ++u) total += std::exchange(d.users[u].begin, total);
  d.users[users] = {total, 0, 0};
  d.items.resize(total);
  d.counts.resize(total);
  run_in_shares(users, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t u = first; u < last; ++u) {
      std::uint64_t at = d.users[u].begin;
      distinct_of(u, [&](std::uint32_t x, bool repeat) {
        if (repeat) {
          ++d.counts[at - 1];
        } else {
          d.items[at] = x;
          d.counts[at++] = 1;
        }
      });
      const bool none = at == d.users[u].begin;
      d.users[u].first = none ? UINT32_MAX : d.items[d.users[u].begin];
      d.users[u].length =
          static_cast<std::uint32_t>(model.user_offsets[u + 1] - model.user_offsets[u]);
    }
  });
  return d;
}

void lay_out_item(const PairweaveModel& model, const DistinctItems& d, std::uint32_t i,
                  ItemLayout& layout, std::uint32_t keep_lo, std::uint32_t keep_hi) {
  collect_active_users(model, d, i, keep_lo, keep_hi, layout);
  number_local_items(d, i, layout);
}

void fill_holder_lists(ItemLayout& layout) {
  const auto active = static_cast<std::uint32_t>(layout.active_users.size());
  for (std::uint32_t a = 0; a < active; ++a) join_holder_lists(layout, a);
  for (ItemLayout::Local& list : layout.lists) list.filled = 0;
}

bool holds_large_room(const ItemLayout& layout) { return layout.slots.capacity() >= kLargeSlots; }

void let_go_of_room(ItemLayout& layout) {
  std::vector<std::uint32_t>().swap(layout.slots);
  std::vector<SmallCount>().swap(layout.slot_counts);
  std::vector<Holder>().swap(layout.holders);
  std::vector<std::uint32_t>().swap(layout.holder_counts);
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(layout.large_slot_counts);
  std::vector<ItemLayout::Local>().swap(layout.lists);
  std::vector<std::uint32_t>().swap(layout.cursor);
  std::vector<std::uint32_t>().swap(layout.row_of);
  std::vector<std::uint8_t>().swap(layout.byte_rows);
}
