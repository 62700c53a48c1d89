/*
 * Turns item-to-item lists keyed by item id into CSR arrays keyed by place, an item's position in
 * the caller's id array, and formats such arrays as text. There are three ways in: to_sim_arrays
 * converts a finished matrix; collect_row and then collected_arrays take rows in any place order
 * through flat blocks; make_in_place_arrays, place_row and finish_in_place, called in that order,
 * build rows of ascending place where they stay. All three cut a list at max_sim_list_len through
 * kept_length and find places through IdPlaces. The index width is chosen beforehand with
 * needs_wide_indices or may_need_wide_indices.
 */
#include "python/bindings/sim_arrays.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "utils/concurrency/workers.h"
#include "utils/output/sim_writer.h"

// Ids that count up by one need no index: 100, 101, 102 only set `first` to 100. At 100, 101, 103
// the loop stops at the third, as 103 is not 100 + 2, and the index is built. With no ids the
// places count as consecutive.
IdPlaces make_id_places(const ItemId* ids, std::size_t count) {
  IdPlaces places;
  places.first = count > 0 ? ids[0] : 0;
  places.consecutive = true;
  for (std::size_t k = 0; k < count && places.consecutive; ++k) {
    places.consecutive = ids[k] == places.first + k;
  }
  if (places.consecutive) return places;
  places.index = make_id_index(count);
  for (std::size_t k = 0; k < count; ++k) find_or_add(places.index, ids[k]);
  return places;
}

namespace {

// Arrays with room for rows of `lengths` entries, the row pointers set.
template <typename Index>
SimArrays<Index> arrays_of_lengths(const std::vector<std::size_t>& lengths) {
  const std::size_t rows = lengths.size();
  SimArrays<Index> arrays;
  arrays.indptr.resize(rows + 1);
  arrays.indptr[0] = 0;
  for (std::size_t p = 0; p < rows; ++p) {
    // Running sum: lengths 2, 0, 3 give 0, 2, 2, 5. The sum is kept in Index, so the caller must
    // have picked a width that holds the total.
    arrays.indptr[p + 1] = static_cast<Index>(arrays.indptr[p] + static_cast<Index>(lengths[p]));
  }
  const auto entries = static_cast<std::size_t>(arrays.indptr[rows]);
  arrays.indices.resize(entries);
  arrays.data.resize(entries);
  return arrays;
}

std::size_t kept_length(const SimList& list) {
  return std::min(list.size(), static_cast<std::size_t>(max_sim_list_len));
}

}  // namespace

// Counts the entries after the cut, as the arrays will hold them. The row count matters too,
// because neighbour places run up to rows - 1 and are stored in the same type. A total of
// 2147483647 still fits; one more needs int64.
bool needs_wide_indices(const SimMatrix& matrix, std::size_t rows) {
  std::size_t entries = 0;
  for (const auto& row : matrix) entries += kept_length(row.second);
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return entries > kMost || rows > kMost;
}

template <typename Index>
SimArrays<Index> to_sim_arrays(SimMatrix& matrix, const IdPlaces& places, std::size_t rows,
                               int threads) {
  // Rows come by id; places may be in any order, so count first.
  std::vector<std::size_t> lengths(rows, 0);
  std::vector<std::int64_t> row_places(matrix.size());
  for (std::size_t r = 0; r < matrix.size(); ++r) {
    row_places[r] = place_of(places, matrix[r].first);
    lengths[static_cast<std::size_t>(row_places[r])] = kept_length(matrix[r].second);
  }
  SimArrays<Index> arrays = arrays_of_lengths<Index>(lengths);
  // Each row writes only its own range from indptr[p] to indptr[p + 1], so the shares need no
  // lock. The matrix is used up on the way: each list is freed once copied.
  run_in_shares(matrix.size(), threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      SimList& list = matrix[r].second;
      auto at = static_cast<std::size_t>(arrays.indptr[static_cast<std::size_t>(row_places[r])]);
      for (std::size_t e = 0; e < kept_length(list); ++e, ++at) {
        arrays.indices[at] = static_cast<Index>(place_of(places, list[e].item));
        arrays.data[at] = list[e].score;
      }
      SimList().swap(list);
    }
  });
  return arrays;
}

template SimArrays<std::int32_t> to_sim_arrays(SimMatrix&, const IdPlaces&, std::size_t, int);
template SimArrays<std::int64_t> to_sim_arrays(SimMatrix&, const IdPlaces&, std::size_t, int);

bool may_need_wide_indices(std::size_t rows) {
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // Compares by division to avoid overflow in rows times the cap. With a cap of 100, say, 21474836
  // rows could hold 2147483600 entries and stay narrow, and one row more goes wide.
  return rows > kMost / static_cast<std::size_t>(max_sim_list_len);
}

namespace {

// Entries per block: large enough that blocks are few, small enough that
// one more block than the arrays is little memory.
constexpr std::size_t kBlockEntries = std::size_t{1} << 20;

// Asks for the places of a row's entries all at once before any is read:
// the places' index is larger than the caches, and a row's worth of
// fetches in flight together waits for memory about once instead of once
// an entry (on the one thread that takes the rows in turn).
void prefetch_places(const IdPlaces& places, const SimList& list, std::size_t length) {
  for (std::size_t e = 0; e < length; ++e) prefetch_place(places, list[e].item);
}

}  // namespace

template <typename Index>
void collect_row(RowCollector<Index>& collector, ItemId item, const SimList& list) {
  const std::size_t length = kept_length(list);
  // A skipped row still gets its empty place in the result, as collected_arrays starts all lengths
  // at 0. The non-empty rule also lets it tell where a block ends.
  if (length == 0) return;
  collector.row_places.push_back(place_of(collector.places, item));
  collector.row_lengths.push_back(length);
  // A row stays in one block: blocks are far longer than rows.
  if (collector.index_blocks.empty() ||
      collector.index_blocks.back().size() + length > kBlockEntries) {
    collector.index_blocks.emplace_back().reserve(kBlockEntries);
    collector.score_blocks.emplace_back().reserve(kBlockEntries);
  }
  std::vector<Index>& indices = collector.index_blocks.back();
  std::vector<float>& scores = collector.score_blocks.back();
  const std::size_t at = indices.size();
  indices.resize(at + length);
  scores.resize(at + length);
  prefetch_places(collector.places, list, length);
  for (std::size_t e = 0; e < length; ++e) {
    indices[at + e] = static_cast<Index>(place_of(collector.places, list[e].item));
    scores[at + e] = list[e].score;
  }
}

template <typename Index>
SimArrays<Index> collected_arrays(RowCollector<Index>& collector, std::size_t rows) {
  std::vector<std::size_t> lengths(rows, 0);
  for (std::size_t r = 0; r < collector.row_places.size(); ++r) {
    lengths[static_cast<std::size_t>(collector.row_places[r])] = collector.row_lengths[r];
  }
  SimArrays<Index> arrays = arrays_of_lengths<Index>(lengths);
  // The rows come out of the blocks in the order they came in; each block
  // is let go once read.
  std::size_t block = 0, at = 0;
  for (std::size_t r = 0; r < collector.row_places.size(); ++r) {
    const std::size_t length = collector.row_lengths[r];
    // A block holds whole rows only, so this is true just when the block has been read to its end.
    // After rows of 2 and 3 in a block of 5, `at` is 5 and any further row, having at least one
    // entry, lies in the next block.
    if (at + length > collector.index_blocks[block].size()) {
      std::vector<Index>().swap(collector.index_blocks[block]);
      std::vector<float>().swap(collector.score_blocks[block]);
      ++block;
      at = 0;
    }
    const auto to = static_cast<std::ptrdiff_t>(
        arrays.indptr[static_cast<std::size_t>(collector.row_places[r])]);
    const auto from = static_cast<std::ptrdiff_t>(at);
    std::copy_n(collector.index_blocks[block].begin() + from, length, arrays.indices.begin() + to);
    std::copy_n(collector.score_blocks[block].begin() + from, length, arrays.data.begin() + to);
    at += length;
  }
  collector.index_blocks.clear();
  collector.score_blocks.clear();
  collector.row_places.clear();
  collector.row_lengths.clear();
  return arrays;
}

template void collect_row(RowCollector<std::int32_t>&, ItemId, const SimList&);
template void collect_row(RowCollector<std::int64_t>&, ItemId, const SimList&);
template SimArrays<std::int32_t> collected_arrays(RowCollector<std::int32_t>&, std::size_t);
template SimArrays<std::int64_t> collected_arrays(RowCollector<std::int64_t>&, std::size_t);

bool ids_ascend(const ItemId* ids, std::size_t count) {
  for (std::size_t k = 1; k < count; ++k) {
    if (ids[k] <= ids[k - 1]) return false;
  }
  return true;
}

template <typename Index>
InPlaceArrays<Index> make_in_place_arrays(const IdPlaces& places, std::size_t rows, int threads) {
  const auto longest = static_cast<std::size_t>(max_sim_list_len);
  // Room for every row at the longest a list may be, so growing never has to move the arrays and
  // the pointers into them stay good.
  const std::size_t most = rows < SIZE_MAX / longest ? rows * longest : 0;
  return {places,
          threads,
          std::vector<Index>(rows + 1),
          0,
          MappedArray<Index>(most),
          MappedArray<float>(most),
          {},
          {},
          0};
}

namespace {

// Entries taken before the pending rows are written: enough to keep every
// thread busy for a while, few enough that the taken lists are little
// memory.
constexpr std::size_t kPendingEntries = std::size_t{1} << 19;

// Each taken list knows its start in pending_at, so threads can fill the arrays without a lock and
// in any order. The lists are already cut to length by place_row, which is why size() is used
// directly.
template <typename Index>
void write_pending(InPlaceArrays<Index>& arrays) {
  run_in_shares(arrays.pending.size(), arrays.threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      SimList& list = arrays.pending[r];
      Index* indices = arrays.indices.data() + arrays.pending_at[r];
      float* scores = arrays.data.data() + arrays.pending_at[r];
      prefetch_places(arrays.places, list, list.size());
      for (std::size_t e = 0; e < list.size(); ++e) {
        indices[e] = static_cast<Index>(place_of(arrays.places, list[e].item));
        scores[e] = list[e].score;
      }
      SimList().swap(list);
    }
  });
  arrays.pending.clear();
  arrays.pending_at.clear();
  arrays.pending_entries = 0;
}

}  // namespace

// Fixes where the row goes at once, on the calling thread, but leaves the neighbours' place
// lookups to write_pending. The caller's list is taken over and left empty.
template <typename Index>
void place_row(InPlaceArrays<Index>& arrays, ItemId item, SimList& list) {
  const std::size_t length = kept_length(list);
  if (length == 0) return;
  const auto place = static_cast<std::size_t>(place_of(arrays.places, item));
  if (place < arrays.next_row) throw std::logic_error("a row came out of place order");
  // The row pointers of skipped places are filled along with this one's. With next_row 3, place 5
  // and start 40, indptr[3] to indptr[5] become 40, so rows 3 and 4 are empty.
  const std::size_t start = arrays.indices.size();
  while (arrays.next_row <= place) arrays.indptr[arrays.next_row++] = static_cast<Index>(start);
  arrays.indices.grow(length);
  arrays.data.grow(length);
  list.resize(length);
  arrays.pending.push_back(std::move(list));
  list = SimList();
  arrays.pending_at.push_back(start);
  arrays.pending_entries += length;
  if (arrays.pending_entries >= kPendingEntries) write_pending(arrays);
}

template <typename Index>
void finish_in_place(InPlaceArrays<Index>& arrays) {
  write_pending(arrays);
  // Closes the last placed row and all empty ones after it: with 8 rows, next_row 6 and 55
  // entries, indptr[6] to indptr[8] become 55.
  const auto end = static_cast<Index>(arrays.indices.size());
  while (arrays.next_row < arrays.indptr.size()) arrays.indptr[arrays.next_row++] = end;
  arrays.indices.shrink_to_fit();
  arrays.data.shrink_to_fit();
}

template InPlaceArrays<std::int32_t> make_in_place_arrays(const IdPlaces&, std::size_t, int);
template InPlaceArrays<std::int64_t> make_in_place_arrays(const IdPlaces&, std::size_t, int);
template void place_row(InPlaceArrays<std::int32_t>&, ItemId, SimList&);
template void place_row(InPlaceArrays<std::int64_t>&, ItemId, SimList&);
template void finish_in_place(InPlaceArrays<std::int32_t>&);
template void finish_in_place(InPlaceArrays<std::int64_t>&);

std::string format_sim_lines(std::span<const std::int64_t> indptr,
                             std::span<const std::int64_t> indices, std::span<const float> data,
                             const ItemId* ids, std::size_t rows) {
  // The length test comes first because it guarantees at least one offset, which indptr[0] needs.
  if (indptr.size() != rows + 1 || indptr[0] != 0 ||
      static_cast<std::size_t>(indptr[rows]) != indices.size() || indices.size() != data.size()) {
    throw std::invalid_argument("the lists' offsets do not match their entries");
  }
  // Sorts places, not ids, so that offsets and ids can still be looked up: ids 30, 10, 20 give
  // places 1, 2, 0.
  std::vector<std::size_t> by_id(rows);
  std::iota(by_id.begin(), by_id.end(), std::size_t{0});
  std::sort(by_id.begin(), by_id.end(),
            [ids](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  std::string out;
  ScoreTexts texts;
  SimList list;
  for (std::size_t p : by_id) {
    if (indptr[p + 1] < indptr[p]) throw std::invalid_argument("the lists' offsets fall");
    list.clear();
    for (auto k = static_cast<std::size_t>(indptr[p]); k < static_cast<std::size_t>(indptr[p + 1]);
         ++k) {
      if (indices[k] < 0 || static_cast<std::size_t>(indices[k]) >= rows) {
        throw std::invalid_argument("a neighbour's place is out of range");
      }
      list.push_back({ids[indices[k]], data[k]});
    }
    // An item without neighbours has no line.
    if (list.empty()) continue;
    format_sim_line(out, ids[p], list, static_cast<std::int32_t>(kept_length(list)), texts);
  }
  return out;
}
