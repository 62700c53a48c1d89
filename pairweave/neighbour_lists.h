// Every item's neighbour lists, filled as outer items finish, and their cut
// to the best max_sim_list_len entries.
//
// Lists are cut by a total order, score then rank (compare_pairs2 on
// ranks), so what they hold does not depend on the order results come in.
#ifndef PAIRWEAVE_NEIGHBOUR_LISTS_H_
#define PAIRWEAVE_NEIGHBOUR_LISTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "pairweave/pairweave.h"
#include "utils/output/score_order.h"

// A neighbour by rank, and its score: half the size of a SimEntry, since
// the lists are most of what the kernel holds.
using Neighbour = std::pair<std::uint32_t, float>;

// The scores of an outer item i with earlier items: (rank j, S(i, j)).
using ItemResult = std::vector<Neighbour>;

// compare_pairs2 on ranks: ranks go in id order.
inline bool neighbour_goes_first(const Neighbour& a, const Neighbour& b) {
  if (score_goes_first(a.second, b.second)) return true;
  if (score_goes_first(b.second, a.second)) return false;
  return a.first < b.first;
}

// Cuts `list` to its `keep` best entries (keep >= 1) by neighbour_goes_first:
// which stay depends only on what it holds.
void keep_best_neighbours(std::vector<Neighbour>& list, std::size_t keep);

struct NeighbourLists {
  // Lists for `items` items; `one_thread` when a single thread adds to
  // them, which then takes no locks.
  NeighbourLists(std::size_t items, bool one_thread) : lists(items), alone(one_thread) {}

  std::vector<std::vector<Neighbour>> lists;  // by rank
  bool alone;
  // The lists are shared out in stripes by rank, each behind a lock of its
  // own, so that threads putting results in at once seldom wait.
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

// Puts outer item i's result into its own list and, mirrored, into those of
// its neighbours; safe from several threads at once unless the lists were
// made for one. Each list keeps at least its max_sim_list_len best entries.
void add_item_result(NeighbourLists& lists, std::uint32_t i, const ItemResult& result,
                     CommitScratch& scratch);

// The best max_sim_list_len neighbours of each item, by id, ordered by
// compare_pairs2; row r is the item of rank r. Each list is let go as soon
// as it is copied, so the two forms never both stand whole.
SimMatrix to_sim_matrix(const PairweaveModel& model, NeighbourLists& lists, int threads);

#endif  // PAIRWEAVE_NEIGHBOUR_LISTS_H_
