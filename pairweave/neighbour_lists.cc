/*
 * Gathers each scored pair into the lists of both its items, then turns the lists into the output
 * matrix. A finished outer item's scores are mirrored into its neighbours' lists and appended
 * whole to its own; any list that grows too long is cut on the spot. Writers share the lists
 * through striped locks, while the final conversion takes none, so it must start only after the
 * last result is in.
 */
#include "pairweave/neighbour_lists.h"

#include <algorithm>

#include "utils/concurrency/workers.h"

namespace {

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

}  // namespace

void keep_best_neighbours(std::vector<Neighbour>& list, std::size_t keep) {
  if (list.size() <= keep) return;
  // Leaves the best `keep` entries in front but unsorted, which is all a cut needs.
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep - 1), list.end(),
                   neighbour_goes_first);
  list.resize(keep);
}

void add_item_result(NeighbourLists& lists, std::uint32_t i, const ItemResult& result,
                     CommitScratch& scratch) {
  if (lists.alone) {
    for (const auto& [j, score] : result) add_neighbour(lists.lists[j], i, score);
    add_own_row(lists.lists[i], result);
    return;
  }
  // Sorted by stripe first, so that each stripe's lock is taken once.
  constexpr std::uint32_t kStripes = NeighbourLists::kStripes;
  std::vector<std::uint32_t>& starts = scratch.starts;
  starts.assign(kStripes + 1, 0);
  // Counts go one place up, so that the sums below turn starts[s] into stripe s's first slot.
  // Ranks 3, 64 and 67 give starts[0] = 0 and starts[3] = 1.
  for (const auto& entry : result) ++starts[entry.first % kStripes + 1];
  for (std::uint32_t s = 0; s < kStripes; ++s) starts[s + 1] += starts[s];
  scratch.by_stripe.resize(result.size());
  // Placing moves starts[s] on to its stripe's end, here 1 and 3, so the next loop begins each
  // stripe where the one before ended.
  for (const auto& entry : result) scratch.by_stripe[starts[entry.first % kStripes]++] = entry;
  for (std::uint32_t s = 0, begin = 0; s < kStripes; begin = starts[s++]) {
    if (begin == starts[s]) continue;
    std::lock_guard<std::mutex> lock(lists.stripes[s].lock);
    for (std::uint32_t k = begin; k < starts[s]; ++k) {
      add_neighbour(lists.lists[scratch.by_stripe[k].first], i, scratch.by_stripe[k].second);
    }
  }
  // No stripe lock is still held here, so i may share a stripe with a neighbour without deadlock.
  std::lock_guard<std::mutex> lock(lists.stripes[i % kStripes].lock);
  add_own_row(lists.lists[i], result);
}

SimMatrix to_sim_matrix(const PairweaveModel& model, NeighbourLists& lists, int threads) {
  // Sorting the small pairs here with the order inlined leaves the writer
  // only its check.
  SimMatrix matrix(lists.lists.size());
  run_in_shares(lists.lists.size(), threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      matrix[r].first = model.item_sequence[r].item;
      std::vector<Neighbour>& list = lists.lists[r];
      // A list may still hold up to twice the limit less one.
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
