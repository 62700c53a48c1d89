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

// An entry on its way to a list: `neighbour` and its score, for the list
// of `item`.
struct HeldEntry {
  std::uint32_t item;
  std::uint32_t neighbour;
  float score;
};

// A thread's entries that wait for their stripe: a stripe another thread
// holds is passed by and its entries kept for a later turn, so that no
// thread waits for another.
struct CommitScratch {
  std::array<std::vector<HeldEntry>, NeighbourLists::kStripes> held;
  std::size_t held_count = 0;
  std::uint32_t next_stripe = 0;  // where the next turn starts
};

// Puts outer item i's result into its own list and, mirrored, into those of
// its neighbours; safe from several threads at once unless the lists were
// made for one. Each list keeps at least its max_sim_list_len best entries.
// With several threads, entries whose stripe is busy are held in `scratch`
// (a bounded number; past it the thread waits) until a later call or
// hand_in_held_entries.
void add_item_result(NeighbourLists& lists, std::uint32_t i, const ItemResult& result,
                     CommitScratch& scratch);

// Puts every entry still held in `scratch` into the lists, waiting for the
// stripes as needed. Each thread calls it once it has added its last result.
void hand_in_held_entries(NeighbourLists& lists, CommitScratch& scratch);

// The best max_sim_list_len neighbours of each item, by id, ordered by
// compare_pairs2; row r is the item of rank r. Each list is let go as soon
// as it is copied, so the two forms never both stand whole.
SimMatrix to_sim_matrix(const PairweaveModel& model, NeighbourLists& lists, int threads);

#endif  // PAIRWEAVE_NEIGHBOUR_LISTS_H_
