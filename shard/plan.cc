/*
 * Adds up per-item counts, makes the plan from the sum and answers lookups in it. The item lists
 * stay ascending by id throughout: add_counts joins two of them in one pass, make_plan takes an
 * item's position as its number, and the lookups search by halves. Counts have to be added before
 * make_plan, which copies what it needs from them.
 */
#include "shard/plan.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "shard/pairweave_plan.h"

namespace {

// Merge bounds cutting the items into `merges` runs of about equal counts.
std::vector<ItemId> merge_bounds(const std::vector<ItemCount>& items, std::uint32_t merges) {
  // A first bound of 0 gives every id a range, so merge_range_of never steps before the start.
  std::vector<ItemId> bounds{0};
  double total = 0;
  // An item weighs its entries plus one. Ids 10, 20, 30 with 3, 1, 2 entries weigh 4, 2, 3; for
  // two merges the goal is 4.5, passed after id 20, so the bounds are 0 and 30.
  for (const ItemCount& c : items) total += 1.0 + static_cast<double>(c.entries);
  double running = 0;
  std::size_t k = 0;
  for (std::uint32_t r = 1; r < merges; ++r) {
    const double goal = total * r / merges;
    // `k` and `running` carry over from cut to cut, so bounds never descend; an item heavy enough
    // to pass two goals repeats a bound.
    while (k < items.size() && running < goal) {
      running += 1.0 + static_cast<double>(items[k].entries);
      ++k;
    }
    // Past the last item every later range stays empty.
    bounds.push_back(k < items.size() ? items[k].item : ItemId{UINT64_MAX});
  }
  return bounds;
}

}  // namespace

std::size_t earlier_bucket(std::uint64_t m) {
  // The floor of log2(m), capped at the last bucket: 1 gives 0, 2 and 3 give 1. `m` must be at
  // least 1, since 0 wraps round to the last bucket.
  return std::min<std::size_t>(static_cast<std::size_t>(std::bit_width(m)) - 1,
                               kEarlierBuckets - 1);
}

// Both checks run before `total` is touched, so a throw leaves it unchanged.
void add_counts(Counts& total, const Counts& more, const std::string& more_path) {
  if (!same_parameters(total.parameters, more.parameters)) {
    throw std::runtime_error(more_path + ": counts of another program or other parameters");
  }
  // Ranges of one file count the file as it was when the first was counted.
  for (std::size_t k = 0; k < more.files.size(); ++k) {
    const std::string file = more.files[k].substr(0, more.files[k].find('\t'));
    const InputIdentity& id = more.identities[k];
    for (std::size_t j = 0; j < total.files.size(); ++j) {
      const InputIdentity& other = total.identities[j];
      if (total.files[j].substr(0, total.files[j].find('\t')) == file &&
          (other.size != id.size || other.mtime_ns != id.mtime_ns || other.inode != id.inode)) {
        throw std::runtime_error(more_path + ": " + file + " changed between its counts");
      }
    }
  }
  total.users += more.users;
  std::vector<ItemCount> sum;
  sum.reserve(total.items.size() + more.items.size());
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < total.items.size() || b < more.items.size()) {
    if (b == more.items.size() ||
        (a < total.items.size() && total.items[a].item < more.items[b].item)) {
      sum.push_back(total.items[a++]);
    } else if (a == total.items.size() || more.items[b].item < total.items[a].item) {
      sum.push_back(more.items[b++]);
    } else {
      // Buckets add as plain sums, so the mean users_kept takes later is weighed over both counts:
      // held 4 and 6 with earlier 8 and 18 give 26 / 10, rounded to 3.
      ItemCount c = total.items[a++];
      const ItemCount& m = more.items[b++];
      c.entries += m.entries;
      c.active += m.active;
      c.held += m.held;
      for (std::size_t bucket = 0; bucket < kEarlierBuckets; ++bucket) {
        c.bucket_held[bucket] += m.bucket_held[bucket];
        c.bucket_earlier[bucket] += m.bucket_earlier[bucket];
      }
      sum.push_back(c);
    }
  }
  total.items = std::move(sum);
  // Files and identities grow together, because one index serves both.
  total.files.insert(total.files.end(), more.files.begin(), more.files.end());
  total.identities.insert(total.identities.end(), more.identities.begin(), more.identities.end());
}

std::uint32_t merge_count(const Plan& plan) {
  return static_cast<std::uint32_t>(plan.bounds.size());
}

std::uint32_t merge_range_of(const Plan& plan, ItemId item) {
  // The last bound not above the item: with bounds 0 and 30, id 20 falls in range 0 and id 30 in
  // range 1. Of repeated bounds the last takes the items.
  auto at = std::upper_bound(plan.bounds.begin(), plan.bounds.end(), item);
  return static_cast<std::uint32_t>(at - plan.bounds.begin() - 1);
}

std::pair<std::size_t, std::size_t> pieces_of(const Plan& plan, ItemId item) {
  auto at = std::lower_bound(plan.owned.begin(), plan.owned.end(), item);
  // An item without pieces gets an empty range, so callers' loops skip it.
  if (at == plan.owned.end() || *at != item) return {0, 0};
  const auto k = static_cast<std::size_t>(at - plan.owned.begin());
  return {plan.piece_begin[k], plan.piece_begin[k + 1]};
}

Plan make_plan(const Counts& counts, std::uint32_t shards, std::uint32_t merges) {
  Plan plan;
  plan.parameters = counts.parameters;
  // Set before plan_outer_items, which reads it.
  plan.shards = shards;
  plan.items = counts.items.size();
  plan.users = counts.users;
  plan.bounds = merge_bounds(counts.items, merges);
  plan.inputs = counts.files;
  plan.identities = counts.identities;
  // The items' numbers in the routed records. cotally's sources go by
  // cotally_shard_of: nothing more to plan.
  plan.numbered.reserve(counts.items.size());
  for (const ItemCount& c : counts.items) plan.numbered.push_back(c.item);
  if (counts.parameters.program == Program::kPairweave) plan_outer_items(counts.items, plan);
  return plan;
}

std::size_t plan_input(const Plan& plan, const std::string& name, const std::string& path) {
  auto input = std::find(plan.inputs.begin(), plan.inputs.end(), name);
  if (input == plan.inputs.end()) throw std::runtime_error(path + ": not an input of the plan");
  return static_cast<std::size_t>(input - plan.inputs.begin());
}

bool routes_alike(const Plan& plan, std::size_t a, std::size_t b) {
  return plan.inputs[a] == plan.inputs[b] && plan.identities[a] == plan.identities[b];
}
