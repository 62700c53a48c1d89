// The pair-overlap kernel, visiting only item pairs that share users: the
// scheduling of outer items over threads.
//
// Each outer item is scored alone on one thread (score_item.h), the
// costliest first, the light ones at the end several to a turn, and its
// result goes into the neighbour lists as it comes, or as soon as their
// stripes are free (neighbour_lists.h). The few items that alone would hold up the
// end of the run are scored first, by all threads together (team.h).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include "pairweave/item_layout.h"
#include "pairweave/neighbour_lists.h"
#include "pairweave/overlap_tally.h"
#include "pairweave/pairweave.h"
#include "pairweave/score_item.h"
#include "pairweave/team.h"
#include "pairweave/term_sum.h"
#include "utils/concurrency/threads.h"
#include "utils/concurrency/workers.h"
#include "utils/output/score_order.h"
#include "utils/run_log.h"

namespace {

// Hands out outer items, the costliest first so that none is left to run
// alone at the end, and shows the progress counter.
struct ItemQueue {
  std::mutex dispatch;
  std::vector<std::uint32_t> order;  // the items scored one to a thread
  // Their weights, with several threads: the light ones at the end are
  // handed out several at a time, up to batch_weight together.
  std::vector<double> weights;
  double batch_weight = 0;
  std::size_t next = 0;
  std::int32_t progress = 0;
  std::int32_t show_progress = 0;
  std::int32_t n = 0;
  bool stopped = false;
};

// Writes the progress text of the next item; under queue.dispatch.
void show_next_progress(ItemQueue& queue) {
  if (queue.show_progress == 0) return;
  char text[32];
  std::snprintf(text, sizeof text, "\r%d of %d", queue.progress++, queue.n);
  write_stderr(text);
}

// Items handed out together at most: enough to make the queue's lock
// rare in the tail of light items, few enough to share that tail evenly.
constexpr std::size_t kMostBatch = 64;

// Takes the next items for one thread into `batch` and shows their
// progress: one item, or several light ones up to the queue's batch weight.
// Empty when the queue is done or stopped.
void take_batch(ItemQueue& queue, std::vector<std::uint32_t>& batch) {
  batch.clear();
  std::lock_guard<std::mutex> lock(queue.dispatch);
  if (queue.stopped) return;
  double weight = 0;
  while (queue.next < queue.order.size() && batch.size() < kMostBatch) {
    const std::uint32_t i = queue.order[queue.next];
    if (!batch.empty()) {
      weight += queue.weights.empty() ? queue.batch_weight : queue.weights[i];
      if (weight > queue.batch_weight) break;
    } else if (!queue.weights.empty()) {
      weight = queue.weights[i];
    }
    batch.push_back(i);
    ++queue.next;
    show_next_progress(queue);
  }
}

void run_worker(const ScoringInput& in, ItemQueue& queue, NeighbourLists& lists, Team& team,
                const std::vector<std::uint32_t>& heavy, int t) {
  Tally tally;
  ItemResult result;
  CommitScratch scratch;
  // The heaviest items first, all threads on each.
  for (std::uint32_t i : heavy) {
    if (t == 0) {
      team.guarded([&] {
        std::lock_guard<std::mutex> lock(queue.dispatch);
        show_next_progress(queue);
      });
    }
    if (!score_as_team(in, team, i, t, tally.row, result)) break;
    if (t == 0) team.guarded([&] { add_item_result(lists, i, result, scratch); });
  }
  if (team.failed) return;
  // The team is done with its room: the other threads left it at its last
  // barrier, and its last item's result has been handed over.
  if (t == 0) let_go_of_team_room(team);
  ItemLayout layout;
  std::vector<std::uint32_t> batch;
  for (take_batch(queue, batch); !batch.empty(); take_batch(queue, batch)) {
    for (std::uint32_t i : batch) {
      score_item(in, i, layout, tally, result);
      add_item_result(lists, i, result, scratch);
      if (holds_large_room(layout)) {
        let_go_of_room(layout);
        let_go_of_counters(tally);
        ItemResult().swap(result);
      }
    }
  }
  hand_in_held_entries(lists, scratch);
}

// A rough cost of scoring each item alone: its active users times the
// items they hold, which the overlap counting grows with.
std::vector<double> item_weights(const PairweaveModel& model, const DistinctItems& d,
                                 std::int32_t n, int threads) {
  std::vector<double> weights(static_cast<std::size_t>(n), 0.0);
  const UserIndex* users = model.item_users.data();
  run_in_shares(weights.size(), threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = std::max<std::size_t>(first, 1); i < last; ++i) {
      if (!can_pair(model, static_cast<std::uint32_t>(i))) continue;
      double active = 0;
      double held = 0;
      const std::uint64_t end = model.item_offsets[i + 1];
      for (std::uint64_t k = model.item_offsets[i]; k < end; ++k) {
        const UserIndex u = users[k];
        if ((k > model.item_offsets[i] && users[k - 1] == u) || d.users[u].first >= i) continue;
        active += 1;
        held += static_cast<double>(d.users[u + 1].begin - d.users[u].begin);
      }
      weights[i] = active * held;
    }
  });
  return weights;
}

// Together the threads score an item more slowly than each would score
// items of its own, so only an item that alone would take this many
// threads' shares of the whole run is worth it: it would hold up the end.
constexpr double kTeamShares = 3;
// Below this weight an item takes too little time for the team's barriers
// to pay off, however small the run.
constexpr double kTeamLeastWeight = 1e7;

// A batch of light items weighs at most this small share of a thread's
// part of the run, so that the last batches end close together.
constexpr double kBatchShares = 2000;

// The items that all threads score together, ascending.
std::vector<std::uint32_t> pick_heavy_items(const std::vector<double>& weights, int threads) {
  std::vector<std::uint32_t> heavy;
  if (threads < 2) return heavy;
  double total = 0;
  for (double w : weights) total += w;
  for (std::size_t i = 1; i < weights.size(); ++i) {
    if (weights[i] * threads > total * kTeamShares && weights[i] > kTeamLeastWeight) {
      heavy.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return heavy;
}

SimMatrix compute(const PairweaveModel& model, float alpha, std::int32_t show_progress,
                  std::int32_t n, int threads, const OuterFilter* filter) {
  const int wanted = std::max(1, std::min(threads, n));
  const DistinctItems d = distinct_items(model, wanted);
  const TermTables tables = make_term_tables(alpha);
  const ScoringInput in{model, d, tables, filter};
  NeighbourLists lists(static_cast<std::size_t>(n), wanted == 1);
  ItemQueue queue;
  queue.show_progress = show_progress;
  queue.n = n;
  // Which items go to the team and in which order the rest are handed out
  // only shapes the run: the scores are the same for any thread count, so
  // they are planned for the threads wanted.
  // A filtered run scores only the items it was given.
  auto scored = [filter](std::uint32_t i) {
    return filter == nullptr || filter->lo[i] < filter->hi[i];
  };
  std::vector<std::uint32_t> heavy;
  if (wanted == 1) {
    for (std::int32_t i = 1; i < n; ++i) {
      if (scored(static_cast<std::uint32_t>(i)))
        queue.order.push_back(static_cast<std::uint32_t>(i));
    }
  } else {
    std::vector<double> weights = item_weights(model, d, n, wanted);
    for (std::size_t i = 0; i < weights.size(); ++i) {
      if (!scored(static_cast<std::uint32_t>(i))) weights[i] = 0;
    }
    heavy = pick_heavy_items(weights, wanted);
    double total = 0;
    for (double w : weights) total += w;
    queue.batch_weight = total / (static_cast<double>(wanted) * kBatchShares);
    for (std::int32_t i = 1; i < n; ++i) {
      if (scored(static_cast<std::uint32_t>(i)) &&
          !std::binary_search(heavy.begin(), heavy.end(), static_cast<std::uint32_t>(i))) {
        queue.order.push_back(static_cast<std::uint32_t>(i));
      }
    }
    std::stable_sort(
        queue.order.begin(), queue.order.end(),
        [&weights](std::uint32_t a, std::uint32_t b) { return weights[a] > weights[b]; });
    queue.weights = std::move(weights);
  }
  // The team meets at barriers, so it is made for the threads that run.
  std::optional<Team> team;
  std::once_flag team_made;
  std::exception_ptr failure;
  std::mutex failure_lock;
  const int ran = run_on_threads(wanted, [&](int t, int running) {
    try {
      std::call_once(team_made, [&] { team.emplace(running); });
      run_worker(in, queue, lists, *team, heavy, t);
    } catch (...) {
      // Hand the first failure (memory) to the caller; the others stop at
      // their next item. A failure inside a team item ends the run the
      // same way, since memory is then exhausted for all.
      std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
      std::lock_guard<std::mutex> stop(queue.dispatch);
      queue.stopped = true;
    }
  });
  if (team && team->error) std::rethrow_exception(team->error);
  if (failure) std::rethrow_exception(failure);
  return to_sim_matrix(model, lists, ran);
}

}  // namespace

SimMatrix compute_sim_matrix(const PairweaveModel& model, float alpha, std::int32_t show_progress,
                             std::int32_t n, int threads) {
  return compute(model, alpha, show_progress, n, threads, nullptr);
}

SimMatrix compute_filtered_sim_matrix(const PairweaveModel& model, float alpha, std::int32_t n,
                                      int threads, const OuterFilter& filter) {
  return compute(model, alpha, 0, n, threads, &filter);
}
