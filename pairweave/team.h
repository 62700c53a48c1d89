// The team path: all threads score one outer item together, for the few
// items that alone would take far longer than a thread's share of the run.
//
// The item's active users are taken a block at a time. In phase one each
// thread counts the overlaps of users of the block, handed out one by one,
// each user into a tally of its own, and works out the steps of that
// user's rows; in phase two each thread adds the block's rows, in user
// order, to the sums of its share of the local items (local % threads ==
// t). Every sum thus sees its terms in the defined order, and the scores
// are those of score_item whatever the thread count.
#ifndef PAIRWEAVE_TEAM_H_
#define PAIRWEAVE_TEAM_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "pairweave/item_layout.h"
#include "pairweave/neighbour_lists.h"
#include "pairweave/overlap_tally.h"
#include "pairweave/row_sums.h"
#include "pairweave/score_item.h"
#include "utils/concurrency/spin_barrier.h"

struct Team {
  // For `thread_count` threads (at least 1): exactly those that run, each of
  // which must take part in every item the team scores.
  explicit Team(int thread_count) : threads(thread_count), sync(thread_count) {}

  const int threads;
  SpinBarrier sync;
  ItemLayout layout;
  std::vector<Tally> tallies;  // one per user of a block
  // A row's steps in the binade of its sum at the start of the block and
  // the next ones, which the sum may reach within the block.
  static constexpr int kBinades = 3;
  struct Row {
    RowSteps steps[kBinades];
    std::uint32_t exponent;  // of the first; 0: none worked out
  };
  std::atomic<std::uint32_t> next_user{0};  // phase one hands users out
  std::vector<Row> rows;                    // per slot of the block's users
  std::uint32_t block = 0;                  // users per block for the current item
  std::uint32_t item = 0;
  // A thread that fails keeps meeting the others at every barrier, so that
  // none waits forever; all give up together at the next one.
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::exception_ptr error;  // the first failure

  // Waits for the other threads; true, on every thread alike, when a step
  // failed on any before the last of them arrived. (Reading `failed` after
  // the barrier would not do: a thread quick to fail past it would be seen
  // by some and not by others, who would then wait for it forever.)
  bool meet_failed() {
    sync.arrive_and_wait([this] { failed_when_met_ = failed.load(); });
    return failed_when_met_;
  }

  // Runs step() unless the team has failed; a failure it throws is kept in
  // `error` and fails the team.
  template <typename Step>
  void guarded(Step step) {
    try {
      if (!failed) step();
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_lock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  }

 private:
  bool failed_when_met_ = false;  // written by the last to arrive
};

// Scores item i (a rank from 1 on) with the whole team: every thread t of
// [0, team.threads) calls it with the same i, and thread 0 then holds the
// item's result in `result` (the others' is untouched). `row` is the
// calling thread's scratch. Returns false on every thread alike when a step
// failed on any, here or in a guarded step since the last item; the failure
// is then in team.error. A failure in collecting the result shows at the
// next item.
bool score_as_team(const ScoringInput& in, Team& team, std::uint32_t i, int t,
                   std::vector<TermRun>& row, ItemResult& result);

// Gives back the team's room once it has scored its last item; thread 0
// only, after every thread has left score_as_team.
void let_go_of_team_room(Team& team);

#endif  // PAIRWEAVE_TEAM_H_
