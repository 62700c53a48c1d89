// The pairweave model: retained users, the item-user index and the
// pair-overlap similarity of items.
#ifndef PAIRWEAVE_PAIRWEAVE_H_
#define PAIRWEAVE_PAIRWEAVE_H_

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "utils/records/id_index.h"
#include "utils/types.h"

using UserIndex = std::int32_t;

// A reference to one indexed item: its id and its dense number.
struct ItemRef {
  ItemId item;
  std::uint32_t dense;
};

struct PairweaveModel {
  float threshold = 0;
  std::vector<ItemId> retained;  // the current record's retained items

  // UserTable: user u holds user_items[user_offsets[u] .. user_offsets[u+1]),
  // ascending by ItemId. Items are dense numbers until order_items, ranks
  // (positions in item_sequence) after it; both keep the id order.
  std::vector<std::uint64_t> user_offsets{0};
  std::vector<std::uint32_t> user_items;

  IdIndex item_index = make_id_index(160000);  // the keys of i2ulist_map

  // i2ulist_map's values: item d's users are item_users[item_offsets[d] ..
  // item_offsets[d+1]), ascending with repeats side by side; built by
  // order_items, indexed by rank.
  std::vector<std::uint64_t> item_offsets;
  std::vector<UserIndex> item_users;

  std::vector<ItemRef> item_sequence;  // ItemSequence; ascending after order_items

  // When set, called now and then by the scoring threads; what it throws
  // abandons the run (a caller's interrupt).
  std::function<void()> interrupt_check;
};

// Keeps the tokens scoring above model.threshold; a record keeping two or
// more becomes the next user, its items sorted, each indexed as often as kept.
// Throws LimitError past 2^31 - 1 users.
void add_user_record(PairweaveModel& model, const std::vector<ItemScore>& decoded);

// Keeps, in place, the tokens scoring above `threshold`, sorted by item: what
// add_user_record retains of them. Touches nothing shared, so that it can
// run on the threads that decode.
void retain_items(std::vector<ItemScore>& tokens, float threshold);

// add_user_record for tokens that retain_items has prepared.
void add_retained_record(PairweaveModel& model, const std::vector<ItemScore>& retained);

// The run's step of the user lists: builds the unordered ItemSequence, one
// entry per item, and leaves the lists themselves to order_items, which
// builds every item's ascending user list once, in rank order.
void sort_user_lists(PairweaveModel& model);

// The ItemSequence's order, which order_items sorts by: true when `a`'s id
// is below `b`'s (unsigned).
bool compare_i2ulist_map_iters2(const ItemRef& a, const ItemRef& b);

// Sorts ItemSequence by id, renumbers items by their rank in it and builds
// every item's user list, on up to `threads` threads (the same whatever
// their number).
void order_items(PairweaveModel& model, int threads = 1);

std::uint64_t item_count(const PairweaveModel& model);
std::uint64_t user_count(const PairweaveModel& model);

// True when `a`'s score goes before `b`'s (greater; NaN after numbers);
// equal scores go in ascending id order.
bool compare_pairs2(const SimEntry& a, const SimEntry& b);

// Which outer items a run scores, by rank, and against which earlier items:
// outer item i is scored when lo[i] < hi[i], and only its pairs with the
// earlier items of ranks [lo[i], hi[i]) are kept. A run that shares out the
// pairs by outer item (and, for one costly item, by ranges of the earlier
// one) scores each share with the very same sums.
struct OuterFilter {
  std::vector<std::uint32_t> lo;
  std::vector<std::uint32_t> hi;
};

// Scores every pair of the first n ordered items that shares two or more
// users (n >= 2, the model ordered), on `threads` threads, or on as many as
// can be started. Row r of the result is item r with its best
// max_sim_list_len neighbours by compare_pairs2 (all when it has fewer),
// in that order: the same whatever the thread count. Writes "\r%d of %d"
// progress to standard error when show_progress is not 0.
SimMatrix compute_sim_matrix(const PairweaveModel& model, float alpha, std::int32_t show_progress,
                             std::int32_t n, int threads = 1);

// compute_sim_matrix with only the pairs `filter` (an entry per item) keeps
// scored, mirrored into both lists, without progress.
SimMatrix compute_filtered_sim_matrix(const PairweaveModel& model, float alpha, std::int32_t n,
                                      int threads, const OuterFilter& filter);

#endif  // PAIRWEAVE_PAIRWEAVE_H_
