#include "shard/pairweave_plan.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>

namespace {

// Calibrated on the reference inputs, one thread: a whole item walks about
// this many overlap steps per active user and item held; a row term takes
// about two overlap steps, and laying out one item of a user about twenty
// (a miss to memory).
constexpr double kOverlapsPerWeight = 0.015;
constexpr double kRowStep = 2.0;
constexpr double kSlotStep = 20.0;

// base^n by squaring: plain products, so that every machine plans alike,
// which a library's pow does not promise.
double power(double base, std::uint64_t n) {
  double result = 1.0;
  for (; n > 0; n >>= 1) {
    if ((n & 1) != 0) result *= base;
    base *= base;
  }
  return result;
}

// The fraction of the active users' items held by those holding one of the
// earlier items of fraction f of the entries: a user with m earlier items
// misses all of them with odds (1 - f)^m. Without buckets the users are
// taken to divide as the range does.
double users_kept(const ItemCount& c, double f) {
  if (f >= 1.0) return 1.0;
  double held = 0;
  double kept = 0;
  for (std::size_t b = 0; b < kEarlierBuckets; ++b) {
    if (c.bucket_held[b] == 0) continue;
    const auto h = static_cast<double>(c.bucket_held[b]);
    // The bucket's mean m, weighed by the items its users hold, rounded.
    const std::uint64_t m = (c.bucket_earlier[b] + c.bucket_held[b] / 2) / c.bucket_held[b];
    held += h;
    kept += h * (1.0 - power(1.0 - f, m));
  }
  return held > 0 ? kept / held : f;
}

// Where the earlier items of `count[0, end)` split into `parts` ranges of
// about equal entries: the lo of each piece, the first 0.
std::vector<ItemId> earlier_ranges(const std::vector<ItemCount>& items,
                                   const std::vector<double>& entries_before, std::size_t end,
                                   std::uint32_t parts) {
  // entries_before[k] is what a running sum over items[0, k) reaches, added
  // in the same order, so the cuts are those of that walk.
  const double total = entries_before[end];
  std::vector<ItemId> lo{0};
  std::size_t k = 0;
  for (std::uint32_t p = 1; p < parts; ++p) {
    const double goal = total * p / parts;
    k = static_cast<std::size_t>(
        std::lower_bound(entries_before.begin() + static_cast<std::ptrdiff_t>(k),
                         entries_before.begin() + static_cast<std::ptrdiff_t>(end), goal) -
        entries_before.begin());
    lo.push_back(k < end ? items[k].item : items[end].item);
  }
  return lo;
}

// The fewest parts, at most `most`, whose pieces each cost no more than
// `share`; `most` when none do.
std::uint32_t parts_within(const ItemCount& c, double rows, double share, std::uint32_t most) {
  for (std::uint32_t parts = 2; parts < most; ++parts) {
    if (outer_item_cost(c, rows, 1.0 / parts) <= share) return parts;
  }
  return most;
}

struct Split {
  std::vector<ItemId> lo;     // each piece's lowest earlier item
  std::vector<double> costs;  // and its cost
};

// The cost of each piece of item k whose ranges start at `lo`.
std::vector<double> piece_costs(const std::vector<ItemCount>& items,
                                const std::vector<double>& entries_before, double rows,
                                std::size_t k, const std::vector<ItemId>& lo) {
  std::vector<double> costs;
  const auto parts = static_cast<std::uint32_t>(lo.size());
  if (parts == 1) return {outer_item_cost(items[k], rows)};
  // Each piece by its own range's entries: the cuts fall between items.
  const double total = entries_before[k];
  std::size_t at = 0;
  for (std::uint32_t p = 0; p < parts; ++p) {
    const std::size_t begin = at;
    while (at < k && (p + 1 == parts || items[at].item < lo[p + 1])) ++at;
    const double f = total > 0 ? (entries_before[at] - entries_before[begin]) / total : 0;
    costs.push_back(outer_item_cost(items[k], rows, std::max(f, 1e-9)));
  }
  return costs;
}

// Each item's row terms against its overlap steps: the pairs of its users
// within its earlier items against those within all its items, both about
// the squares of the items' entries, since an item's holders among the
// users of another follow its own entries.
std::vector<double> row_shares(const std::vector<ItemCount>& items) {
  std::vector<double> squares_before(items.size() + 1, 0.0);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto e = static_cast<double>(items[k].entries);
    squares_before[k + 1] = squares_before[k] + e * e;
  }
  std::vector<double> shares(items.size(), 0.0);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto e = static_cast<double>(items[k].entries);
    const double others = squares_before.back() - e * e;
    shares[k] = others > 0 ? squares_before[k] / others : 0;
  }
  return shares;
}

std::vector<double> running_entries(const std::vector<ItemCount>& items) {
  std::vector<double> entries_before(items.size() + 1, 0.0);
  for (std::size_t k = 0; k < items.size(); ++k) {
    entries_before[k + 1] = entries_before[k] + static_cast<double>(items[k].entries);
  }
  return entries_before;
}

Split split_item(const std::vector<ItemCount>& items, const std::vector<double>& entries_before,
                 double rows, std::size_t k, std::uint32_t parts) {
  Split split;
  split.lo = parts == 1 ? std::vector<ItemId>{0} : earlier_ranges(items, entries_before, k, parts);
  split.costs = piece_costs(items, entries_before, rows, k, split.lo);
  return split;
}

}  // namespace

double outer_item_cost(const ItemCount& c, double rows, double f) {
  if (c.active == 0) return 0;
  const double q = users_kept(c, f);
  const double held = static_cast<double>(c.held);
  const double overlaps = kOverlapsPerWeight * static_cast<double>(c.active) * held;
  return overlaps * (q * q + kRowStep * rows * f) + kSlotStep * q * held;
}

void plan_outer_items(const std::vector<ItemCount>& items, Plan& plan) {
  const std::uint32_t shards = plan.shards;
  const std::vector<double> rows = row_shares(items);
  std::vector<double> cost(items.size());
  std::vector<std::size_t> order;
  double total = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    cost[k] = outer_item_cost(items[k], rows[k]);
    total += cost[k];
    if (items[k].active > 0) order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&cost](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
  // Running sums of the entries, once: a split item's ranges are cut by them.
  const std::vector<double> entries_before = running_entries(items);
  // Splitting adds work, since the pieces share users: the share is the
  // least load that every piece fits and that the shards' mean, pieces
  // included, stays under.
  std::vector<std::uint32_t> parts(items.size(), 1);
  auto split_for = [&](double share) {
    double with_pieces = 0;
    double largest = 0;
    for (std::size_t k : order) {
      parts[k] = 1;
      if (cost[k] > share && shards > 1 && k > 1) {
        parts[k] = parts_within(items[k], rows[k], share,
                                std::min<std::uint32_t>(shards, static_cast<std::uint32_t>(k)));
      }
      const double piece =
          parts[k] == 1 ? cost[k] : outer_item_cost(items[k], rows[k], 1.0 / parts[k]);
      with_pieces += parts[k] * piece;
      largest = std::max(largest, piece);
    }
    return std::max(largest, with_pieces / shards) <= share;
  };
  double low = total / shards;
  double high = low;
  for (double c : cost) high = std::max(high, c);
  if (!split_for(low)) {
    for (int step = 0; step < 40; ++step) {
      const double mid = (low + high) / 2;
      (split_for(mid) ? high : low) = mid;
    }
    split_for(high);
  }
  using Load = std::pair<double, std::uint32_t>;
  std::priority_queue<Load, std::vector<Load>, std::greater<>> loads;
  for (std::uint32_t s = 0; s < shards; ++s) loads.push({0.0, s});
  std::vector<std::vector<Piece>> pieces(items.size());
  for (std::size_t k : order) {
    const Split split = split_item(items, entries_before, rows[k], k, parts[k]);
    // The pieces go to the least loaded shards, the costliest piece to the
    // least loaded, each to another: a shard scores one range of an item's
    // earlier items, never two.
    std::vector<std::size_t> by_cost(parts[k]);
    std::iota(by_cost.begin(), by_cost.end(), std::size_t{0});
    std::stable_sort(by_cost.begin(), by_cost.end(), [&split](std::size_t a, std::size_t b) {
      return split.costs[a] > split.costs[b];
    });
    std::vector<Load> least(parts[k]);
    pieces[k].resize(parts[k]);
    for (std::size_t p : by_cost) {
      Load load = loads.top();
      loads.pop();
      pieces[k][p] = {load.second, split.lo[p]};
      load.first += split.costs[p];
      least[p] = load;
    }
    for (const Load& load : least) loads.push(load);
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (pieces[k].empty()) continue;
    plan.owned.push_back(items[k].item);
    plan.pieces.insert(plan.pieces.end(), pieces[k].begin(), pieces[k].end());
    plan.piece_begin.push_back(static_cast<std::uint32_t>(plan.pieces.size()));
  }
}

std::vector<double> shard_costs(const std::vector<ItemCount>& items, const Plan& plan) {
  std::vector<double> costs(plan.shards, 0.0);
  const std::vector<double> entries_before = running_entries(items);
  const std::vector<double> rows = row_shares(items);
  for (std::size_t k = 0; k < items.size(); ++k) {
    auto [first, last] = pieces_of(plan, items[k].item);
    std::vector<ItemId> lo;
    for (std::size_t p = first; p < last; ++p) lo.push_back(plan.pieces[p].lo);
    if (lo.empty()) continue;
    const std::vector<double> piece = piece_costs(items, entries_before, rows[k], k, lo);
    for (std::size_t p = first; p < last; ++p) costs[plan.pieces[p].shard] += piece[p - first];
  }
  return costs;
}
