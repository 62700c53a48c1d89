#include "pairweave/pairweave.h"

#include <algorithm>
#include <utility>

#include "utils/concurrency/workers.h"
#include "utils/limit_error.h"
#include "utils/output/score_order.h"

namespace {

// Makes model.retained, the items of a record in ascending order, the next
// user when it holds two or more.
void add_retained_user(PairweaveModel& model) {
  if (model.retained.size() < 2) return;
  if (user_count(model) >= static_cast<std::uint64_t>(INT32_MAX)) {
    throw LimitError("more than 2^31 - 1 users");
  }
  // A large catalogue's table is larger than the caches: the record's
  // lookups are set going together rather than missing one by one.
  for (ItemId item : model.retained) prefetch_id_slot(model.item_index, item);
  for (ItemId item : model.retained) {
    model.user_items.push_back(find_or_add(model.item_index, item));
  }
  model.user_offsets.push_back(model.user_items.size());
}

}  // namespace

void add_user_record(PairweaveModel& model, const std::vector<ItemScore>& decoded) {
  // Ids alone sort faster than whole tokens.
  model.retained.clear();
  for (const ItemScore& token : decoded) {
    if (token.score > model.threshold) model.retained.push_back(token.item);
  }
  std::sort(model.retained.begin(), model.retained.end());
  add_retained_user(model);
}

void retain_items(std::vector<ItemScore>& tokens, float threshold) {
  std::erase_if(tokens, [threshold](const ItemScore& token) { return !(token.score > threshold); });
  std::sort(tokens.begin(), tokens.end(),
            [](const ItemScore& a, const ItemScore& b) { return a.item < b.item; });
}

void add_retained_record(PairweaveModel& model, const std::vector<ItemScore>& retained) {
  model.retained.clear();
  for (const ItemScore& token : retained) model.retained.push_back(token.item);
  add_retained_user(model);
}

std::uint64_t item_count(const PairweaveModel& model) { return model.item_index.ids.size(); }

std::uint64_t user_count(const PairweaveModel& model) { return model.user_offsets.size() - 1; }

namespace {

// Entries per item below which the users are indexed on one thread: a
// share's counts per item would cost more than its share of the entries.
constexpr std::uint64_t kEntriesPerItemPerShare = 4;

// Fills item_offsets/item_users from the user table, item numbers as they
// stand in user_items, on up to `threads` threads. The users are cut into
// consecutive shares, each counting its own entries per item, so that a
// share's users go in after every earlier share's: every list comes out
// ascending, the same whatever the thread count.
void index_users(PairweaveModel& model, std::size_t items, int threads) {
  const std::uint64_t users = user_count(model);
  const std::uint64_t entries = model.user_items.size();
  const std::uint64_t most_shares = std::max<std::uint64_t>(
      1, entries / (kEntriesPerItemPerShare * std::max<std::size_t>(items, 1)));
  const std::size_t shares = static_cast<std::size_t>(
      std::min<std::uint64_t>({static_cast<std::uint64_t>(std::max(threads, 1)), most_shares,
                               std::max<std::uint64_t>(users, 1)}));
  auto first_user = [&](std::size_t s) { return users * s / shares; };
  // Per share and item: its entries, then where its first one goes.
  std::vector<std::vector<std::uint64_t>> at(shares);
  // The loops' bounds and tables are held in locals: their stores of
  // 64-bit counts could otherwise be taken to change the users' offsets.
  run_each(shares, [&](std::size_t s) {
    at[s].assign(items, 0);
    std::uint64_t* count = at[s].data();
    const std::uint32_t* user_items = model.user_items.data();
    const std::uint64_t end = model.user_offsets[first_user(s + 1)];
    for (std::uint64_t k = model.user_offsets[first_user(s)]; k < end; ++k) {
      ++count[user_items[k]];
    }
  });
  std::vector<std::uint64_t>& offsets = model.item_offsets;
  offsets.assign(items + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t d = 0; d < items; ++d) {
    offsets[d] = total;
    for (std::size_t s = 0; s < shares; ++s) total += std::exchange(at[s][d], total);
  }
  offsets[items] = total;
  model.item_users.resize(entries);
  run_each(shares, [&](std::size_t s) {
    std::uint64_t* fill = at[s].data();
    const std::uint32_t* user_items = model.user_items.data();
    UserIndex* item_users = model.item_users.data();
    const std::uint64_t last = first_user(s + 1);
    std::uint64_t k = model.user_offsets[first_user(s)];
    for (std::uint64_t u = first_user(s); u < last; ++u) {
      const std::uint64_t end = model.user_offsets[u + 1];
      for (; k < end; ++k) item_users[fill[user_items[k]]++] = static_cast<UserIndex>(u);
    }
  });
}

}  // namespace

void sort_user_lists(PairweaveModel& model) {
  // The lists themselves are built once, by order_items, in rank order.
  std::size_t items = model.item_index.ids.size();
  model.item_sequence.clear();
  model.item_sequence.reserve(items);
  for (std::size_t d = 0; d < items; ++d) {
    model.item_sequence.push_back({model.item_index.ids[d], static_cast<std::uint32_t>(d)});
  }
}

bool compare_i2ulist_map_iters2(const ItemRef& a, const ItemRef& b) { return a.item < b.item; }

void order_items(PairweaveModel& model, int threads) {
  std::sort(model.item_sequence.begin(), model.item_sequence.end(), compare_i2ulist_map_iters2);
  std::size_t items = model.item_sequence.size();
  std::vector<std::uint32_t> rank(items);
  for (std::size_t r = 0; r < items; ++r) {
    rank[model.item_sequence[r].dense] = static_cast<std::uint32_t>(r);
    model.item_sequence[r].dense = static_cast<std::uint32_t>(r);
  }
  run_in_shares(model.user_items.size(), threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) model.user_items[k] = rank[model.user_items[k]];
  });
  index_users(model, items, threads);
}

bool compare_pairs2(const SimEntry& a, const SimEntry& b) {
  // Equal scores go by id, so that a list's order depends only on what it
  // holds, not on the order its entries came in.
  if (score_goes_first(a.score, b.score)) return true;
  if (score_goes_first(b.score, a.score)) return false;
  return a.item < b.item;
}
