/*
 * Checks two CSR matrices, then ranks each user's candidates on several threads. Threads draw
 * blocks of users from one atomic counter and keep their own Scratch, so no locks are needed: each
 * user writes only its own k output places. For one user, neighbour scores are summed into dense
 * arrays, the touched places are filtered into candidates, and a partial sort puts the first k in
 * front. The checks must come first, as the summing indexes by the stored places without testing
 * them.
 */
#include "python/bindings/recommend.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/concurrency/threads.h"

namespace {

// Users handed out at a time: lists vary in length, so threads take the
// next block as they finish rather than a fixed share.
constexpr std::size_t kUserBlock = 256;

struct Candidate {
  double score;
  std::int64_t place;
};

// A user's candidates have distinct places, so equal scores are settled too, whatever order they
// were met in: 2.0 at place 3 goes before 2.0 at place 7.
bool goes_first(const Candidate& a, const Candidate& b) {
  return a.score > b.score || (a.score == b.score && a.place < b.place);
}

// One thread's dense room, by item place, cleared after each user.
struct Scratch {
  // All zero between users: recommend_user counts on finding sums, seen and trained so, and puts
  // them back.
  std::vector<double> sums;
  std::vector<char> seen, trained;
  std::vector<std::int64_t> touched;
  std::vector<Candidate> candidates;
};

void recommend_user(const CsrRows& train, const CsrRows& lists, std::span<const float> scores,
                    std::size_t u, std::size_t k, Scratch& s, std::int64_t* out,
                    double* out_scores) {
  const auto begin = static_cast<std::size_t>(train.indptr[u]);
  const auto end = static_cast<std::size_t>(train.indptr[u + 1]);
  for (std::size_t e = begin; e < end; ++e) s.trained[train.indices[e]] = 1;
  std::size_t touched = 0;
  for (std::size_t e = begin; e < end; ++e) {
    const auto i = static_cast<std::size_t>(train.indices[e]);
    const auto first = static_cast<std::size_t>(lists.indptr[i]);
    const auto last = static_cast<std::size_t>(lists.indptr[i + 1]);
    // Room for the case that all the row's places are new, so the unconditional store stays
    // inside.
    if (s.touched.size() < touched + (last - first)) s.touched.resize(touched + (last - first));
    for (std::size_t n = first; n < last; ++n) {
      const std::int64_t j = lists.indices[n];
      // Noted unconditionally: whether j is new is a coin toss that a
      // branch would mispredict.
      s.touched[touched] = j;
      // The count moves on only for a new place: for 4, 9, 4 it goes 1, 2, 2, and the second 4 is
      // overwritten or cut off.
      touched += s.seen[j] == 0;
      s.seen[j] = 1;
      s.sums[j] += static_cast<double>(scores[n]);
    }
  }
  s.touched.resize(touched);
  s.candidates.clear();
  for (std::int64_t j : s.touched) {
    if (!s.trained[j] && s.sums[j] != 0) s.candidates.push_back({s.sums[j], j});
    // Resetting only the touched places keeps the cost to this user's candidates, not all items.
    s.sums[j] = 0;
    s.seen[j] = 0;
  }
  s.touched.clear();
  for (std::size_t e = begin; e < end; ++e) s.trained[train.indices[e]] = 0;
  const std::size_t head = std::min(k, s.candidates.size());
  std::partial_sort(s.candidates.begin(), s.candidates.begin() + static_cast<std::ptrdiff_t>(head),
                    s.candidates.end(), goes_first);
  std::int64_t* row = out + u * k;
  for (std::size_t r = 0; r < k; ++r) row[r] = r < head ? s.candidates[r].place : -1;
  if (out_scores == nullptr) return;
  double* row_scores = out_scores + u * k;
  for (std::size_t r = 0; r < k; ++r) row_scores[r] = r < head ? s.candidates[r].score : 0.0;
}

void check_places(const CsrRows& rows, std::size_t items, const char* what) {
  for (std::int64_t place : rows.indices) {
    if (place < 0 || static_cast<std::size_t>(place) >= items) {
      throw std::invalid_argument(std::string(what) + " holds a place outside the lists");
    }
  }
  for (std::size_t r = 0; r + 1 < rows.indptr.size(); ++r) {
    if (rows.indptr[r] < 0 || rows.indptr[r + 1] < rows.indptr[r] ||
        static_cast<std::size_t>(rows.indptr[r + 1]) > rows.indices.size()) {
      throw std::invalid_argument(std::string(what) + "'s offsets are out of order");
    }
  }
}

}  // namespace

void recommend_top_k(const CsrRows& train, const CsrRows& lists, std::span<const float> scores,
                     std::size_t items, std::size_t k, int threads, std::int64_t* out,
                     double* out_scores) {
  if (lists.indptr.size() != items + 1 || scores.size() < lists.indices.size()) {
    throw std::invalid_argument("the lists' arrays do not fit together");
  }
  check_places(train, items, "the train matrix");
  check_places(lists, items, "the lists");
  const std::size_t users = train.indptr.empty() ? 0 : train.indptr.size() - 1;
  std::atomic<std::size_t> next{0};
  run_on_threads(std::max(threads, 1), [&](int, int) {
    Scratch s;
    s.sums.assign(items, 0.0);
    s.seen.assign(items, 0);
    s.trained.assign(items, 0);
    for (;;) {
      // With 600 users the blocks begin at 0, 256 and 512, the last cut at 600; a draw of 768 ends
      // the loop.
      const std::size_t first = next.fetch_add(kUserBlock);
      if (first >= users) break;
      for (std::size_t u = first; u < std::min(users, first + kUserBlock); ++u) {
        recommend_user(train, lists, scores, u, k, s, out, out_scores);
      }
    }
  });
}
