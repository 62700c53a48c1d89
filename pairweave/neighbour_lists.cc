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

namespace {

// Entries one thread may hold before it waits for the stripes: a few
// hundred kilobytes, while a busy stripe is seldom busy for long.
constexpr std::size_t kMostHeld = std::size_t{1} << 15;

// Puts the held entries of every stripe it can take into the lists, each
// stripe taken once, beginning where the last turn left off; with `wait`,
// waits for every stripe that has entries.
void hand_in(NeighbourLists& lists, CommitScratch& scratch, bool wait) {
  constexpr std::uint32_t kStripes = NeighbourLists::kStripes;
  for (std::uint32_t k = 0; k < kStripes; ++k) {
    const std::uint32_t s = (scratch.next_stripe + k) % kStripes;
    std::vector<HeldEntry>& held = scratch.held[s];
    if (held.empty()) continue;
    std::unique_lock<std::mutex> lock(lists.stripes[s].lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (!wait) continue;
      lock.lock();
    }
    for (const HeldEntry& e : held) add_neighbour(lists.lists[e.item], e.neighbour, e.score);
    scratch.held_count -= held.size();
    held.clear();
  }
  // Threads that meet at one stripe go on from different ones next time.
  scratch.next_stripe = (scratch.next_stripe + 1) % kStripes;
}

}  // namespace

void add_item_result(NeighbourLists& lists, std::uint32_t i, const ItemResult& result,
                     CommitScratch& scratch) {
  if (lists.alone) {
    for (const auto& [j, score] : result) add_neighbour(lists.lists[j], i, score);
    add_own_row(lists.lists[i], result);
    return;
  }
  constexpr std::uint32_t kStripes = NeighbourLists::kStripes;
  std::vector<HeldEntry>& own = scratch.held[i % kStripes];
  for (const auto& [j, score] : result) {
    scratch.held[j % kStripes].push_back({j, i, score});
    own.push_back({i, j, score});
  }
  scratch.held_count += 2 * result.size();
  hand_in(lists, scratch, scratch.held_count > kMostHeld);
}

void hand_in_held_entries(NeighbourLists& lists, CommitScratch& scratch) {
  if (scratch.held_count > 0) hand_in(lists, scratch, true);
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
