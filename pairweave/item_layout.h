// What scoring one outer item i works on, laid out once per item.
//
// For an outer item i only its "active" users matter: those holding an item
// before i. They are numbered by their place in i's user list (the active
// place a), and the items they hold get local numbers in order of first
// sight, so that everything kept per item is dense. Each local item has a
// holder list: the active users holding it, ascending by active place.
#ifndef PAIRWEAVE_ITEM_LAYOUT_H_
#define PAIRWEAVE_ITEM_LAYOUT_H_

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "pairweave/pairweave.h"
#include "pairweave/repeat_rule.h"

// What is looked up per user, side by side: a user met is one cache miss.
struct UserSpan {
  std::uint64_t begin;  // its first distinct item; the next user's begin ends them
  std::uint32_t first;  // the lowest rank kept, to tell active users at one look (UINT32_MAX: none)
  std::uint32_t length;  // entry length, repeats counted
};

// True when the item of rank r can have a score with another item: its
// user list holds two entries or more (repeats counted). An item held once
// by a single user stands in no G(i, j) of two entries, as the outer item
// or as the earlier one, whatever the repeat rule, and adds to no overlap
// of two users; so no pair work is done for it.
inline bool can_pair(const PairweaveModel& model, std::uint32_t r) {
  return model.item_offsets[r + 1] - model.item_offsets[r] >= 2;
}

// Users' item lists without repeats: distinct ranks with their counts, the
// items that cannot pair left out (a user's length still counts them all).
struct DistinctItems {
  std::vector<UserSpan> users;  // one more than there are users, the last ending the items
  std::vector<std::uint32_t> items;
  std::vector<std::uint32_t> counts;
  std::size_t item_count = 0;  // ranks run from 0 to item_count - 1
};

// The distinct items of every user of an ordered model, worked out on up
// to `threads` threads (the same whatever their number).
DistinctItems distinct_items(const PairweaveModel& model, int threads = 1);

// One active user in a holder list: its active place, with kMany set when
// it holds that item more than once (the count then stands at the same
// place of ItemLayout::holder_counts).
using Holder = std::uint32_t;
constexpr Holder kMany = 1u << 31;
constexpr std::uint32_t kNoLocal = UINT32_MAX;

inline std::uint32_t active_of(Holder h) { return h & ~kMany; }

// How often a user holds an item, per slot, in one byte: the per-slot
// counts are a large part of a layout's room, and nearly all are 1. A count
// of kLargeCount or more stands as kLargeCount, and whole in the layout's
// large_slot_counts. Not a character type, so that a store to one is not
// taken to change every other value in reach.
enum class SmallCount : std::uint8_t {};
constexpr auto kLargeCount = SmallCount{255};

struct ItemLayout {
  std::vector<std::uint32_t> active_users;
  std::vector<std::uint32_t> active_counts;   // how often each holds item i
  std::vector<std::uint32_t> active_lengths;  // each one's entry length
  std::vector<std::uint32_t> local_of;        // by rank; kNoLocal when unseen
  std::vector<std::uint32_t> locals;          // local number -> rank
  std::vector<std::uint64_t> slot_begin;      // per active user: its first slot
  std::vector<std::uint64_t> prefix_end;      // per active user: the slot of item i
  std::vector<std::uint32_t> cursor;          // per local item: its holders, while they are counted
  std::vector<std::uint64_t> item_begin;  // per active user: where its items start, while numbered
  std::vector<std::uint32_t> slots;       // per (active user, item): local number
  // Per slot: how often the user holds the item, kept beside the slots so
  // that scoring never goes back to the users' own lists.
  std::vector<SmallCount> slot_counts;
  // The slots whose count is kLargeCount or more, ascending, with the count.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> large_slot_counts;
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
  // Byte rows of the items that many active users hold: one byte per
  // active place, 1 where that user has joined the item's holder list
  // (whatever its count), so that a user's counts from such an item are
  // added many places at a time.
  std::vector<std::uint32_t> row_of;    // per local item: its row, or kNoLocal
  std::vector<std::uint8_t> byte_rows;  // row r from r * row_width
  std::uint64_t row_width = 0;          // the active places, padded
};

// The count at slot k. The rare large one is looked up without a call, so
// that the loops meeting a count keep their values in registers.
inline std::uint32_t slot_count(const ItemLayout& layout, std::uint64_t k) {
  const SmallCount count = layout.slot_counts[k];
  if (count != kLargeCount) return static_cast<std::uint32_t>(count);
  const auto& large = layout.large_slot_counts;
  const auto at = std::lower_bound(large.begin(), large.end(), k,
                                   [](const std::pair<std::uint64_t, std::uint32_t>& e,
                                      std::uint64_t key) { return e.first < key; });
  return at != large.end() && at->first == k ? at->second : static_cast<std::uint32_t>(kLargeCount);
}

// Lays item i (a rank from 1 on) out: its active users, their slots and one
// holder list per local item, each sum 0 and every list still unfilled; an
// item that cannot pair has no active users.
// Any layout will do, a fresh one or one left by an earlier item. When only
// the pairs with earlier items of ranks [keep_lo, keep_hi) are wanted, the
// active users are only those holding one of them; the sums of those pairs
// come out the same.
void lay_out_item(const PairweaveModel& model, const DistinctItems& d, std::uint32_t i,
                  ItemLayout& layout, std::uint32_t keep_lo = 0,
                  std::uint32_t keep_hi = UINT32_MAX);

// Appends active user a to the holder lists of its items, after those filled.
inline void join_holder_lists(ItemLayout& layout, std::uint32_t a) {
  for (std::uint64_t k = layout.slot_begin[a]; k < layout.slot_begin[a + 1]; ++k) {
    const std::uint32_t local = layout.slots[k];
    if (local == kNoLocal) continue;
    ItemLayout::Local& list = layout.lists[local];
    const std::uint64_t place = list.begin + list.filled++;
    const std::uint32_t count = slot_count(layout, k);
    if (const std::uint32_t row = layout.row_of[local]; row != kNoLocal) {
      layout.byte_rows[row * layout.row_width + a] = 1;
    }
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
void fill_holder_lists(ItemLayout& layout);

// How often holder v of item j stands in G(i, j). Never more than its
// count in j's list, so a count of 1 settles it without a look at i's.
inline std::uint32_t holder_copies(const ItemLayout& layout, const Holder* v,
                                   bool follow_earlier_item) {
  if ((*v & kMany) == 0) return 1;
  return copies_in_common(layout.active_counts[active_of(*v)],
                          layout.holder_counts[v - layout.holders.data()], follow_earlier_item);
}

// The end of the holders in [h, h_end) placed before active place a: a
// prefix, the list being in active order.
inline const Holder* holders_before(const Holder* h, const Holder* h_end, std::uint32_t a) {
  return std::partition_point(h, h_end, [a](Holder x) { return active_of(x) < a; });
}

// True when the layout's per-slot room is large enough to be worth giving
// back after its item rather than keeping for the next.
bool holds_large_room(const ItemLayout& layout);

// Gives back the per-slot and per-holder room, which grows with the item;
// the layout stays usable for the next item.
void let_go_of_room(ItemLayout& layout);

#endif  // PAIRWEAVE_ITEM_LAYOUT_H_
