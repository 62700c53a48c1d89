// Recommendations from item-to-item lists: a user's candidates scored by
// the sum of its train items' neighbour scores.
#ifndef PYTHON_BINDINGS_RECOMMEND_H_
#define PYTHON_BINDINGS_RECOMMEND_H_

#include <cstddef>
#include <cstdint>
#include <span>

// A CSR matrix by its arrays: row r is [indptr[r], indptr[r + 1]).
struct CsrRows {
  std::span<const std::int64_t> indptr;
  std::span<const std::int64_t> indices;
};

// For every user row of `train` (distinct item places), writes its best k
// candidates to out[u * k, u * k + k), -1 where it has fewer. Candidate j
// scores the sum, in double and in the rows' stored order, of scores[e] over
// the entries e of `lists` row i that hold j, for each train item i; train
// items and candidates summing to 0 are left out; equal scores go by the
// lower place. Where `out_scores` is not null, the candidates' sums go to
// out_scores[u * k, u * k + k) beside them, 0 where fewer. Users are shared
// out over `threads` threads. Throws std::invalid_argument for places
// outside the lists.
void recommend_top_k(const CsrRows& train, const CsrRows& lists, std::span<const float> scores,
                     std::size_t items, std::size_t k, int threads, std::int64_t* out,
                     double* out_scores = nullptr);

#endif  // PYTHON_BINDINGS_RECOMMEND_H_
