/*
 * Builds CSR arrays from similarity lists handed over a row at a time, and turns such arrays back
 * into text lines. A builder is made once, fed through add_sim_row and closed by
 * finish_sim_arrays; its offsets are complete only after that last call. Each row is given its
 * destination as it is added, while its entries wait in the pending vectors until write_pending
 * fills them in on several threads. That destination is the final array when the ids ascend and
 * the room could be reserved, otherwise a block that place_blocks copies from.
 */
#include "python/bindings/sim_arrays.h"

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "utils/concurrency/workers.h"
#include "utils/output/sim_writer.h"

IdPlaces make_id_places(const ItemId* ids, std::size_t count) {
  IdPlaces places;
  places.first = count > 0 ? ids[0] : 0;
  places.consecutive = true;
  for (std::size_t k = 0; k < count && places.consecutive; ++k) {
    // The scan stops at the first gap: for ids 5, 6, 8 the third should be 5 + 2 = 7, so an index
    // is built. With no ids the run counts as consecutive.
    places.consecutive = ids[k] == places.first + k;
  }
  if (places.consecutive) return places;
  places.index = make_id_index(count);
  for (std::size_t k = 0; k < count; ++k) find_or_add(places.index, ids[k]);
  return places;
}

namespace {

std::size_t kept_length(const SimList& list) {
  return std::min(list.size(), static_cast<std::size_t>(max_sim_list_len));
}

// True when every id is below the next: rows handed over in ascending id
// order then come in place order.
bool ids_ascend(const ItemId* ids, std::size_t count) {
  // Equal neighbours count as not ascending; an empty or single-id array ascends.
  for (std::size_t k = 1; k < count; ++k) {
    if (ids[k] <= ids[k - 1]) return false;
  }
  return true;
}

// Entries per block: large enough that blocks are few, small enough that
// one more block than the arrays is little memory.
constexpr std::size_t kBlockEntries = std::size_t{1} << 20;

// Asks for the places of a row's entries all at once before any is read:
// the places' index is larger than the caches, and a row's worth of
// fetches in flight together waits for memory about once instead of once
// an entry.
void prefetch_places(const IdPlaces& places, const SimList& list, std::size_t length) {
  for (std::size_t e = 0; e < length; ++e) prefetch_place(places, list[e].item);
}

// Turns the ids of the pending rows into places and writes them with their scores. The
// destinations were fixed when the rows were added and do not overlap, so the shares need no lock.
template <typename Index>
void write_pending(SimArraysBuilder<Index>& builder) {
  run_in_shares(builder.pending.size(), builder.threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      SimList& list = builder.pending[r];
      Index* indices = builder.pending_indices[r];
      float* scores = builder.pending_scores[r];
      prefetch_places(builder.places, list, list.size());
      for (std::size_t e = 0; e < list.size(); ++e) {
        indices[e] = static_cast<Index>(place_of(builder.places, list[e].item));
        scores[e] = list[e].score;
      }
      // Lets go of this list's memory as soon as it is written, rather than holding the whole
      // batch until the clear below.
      SimList().swap(list);
    }
  });
  builder.pending.clear();
  builder.pending_indices.clear();
  builder.pending_scores.clear();
  builder.pending_entries = 0;
}

// Where a row of `length` entries at `place` goes while it is built, not
// in place: the end of the last block, which never moves, as a block is
// reserved whole and a row stays in one (blocks are far longer than rows).
template <typename Index>
std::pair<Index*, float*> block_room(SimArraysBuilder<Index>& builder, std::int64_t place,
                                     std::size_t length) {
  builder.row_places.push_back(place);
  builder.row_lengths.push_back(length);
  if (builder.index_blocks.empty() || builder.index_blocks.back().size() + length > kBlockEntries) {
    // Growing the outer vector may move the inner ones but not their buffers, so pointers already
    // handed to pending rows stay good.
    builder.index_blocks.emplace_back().reserve(kBlockEntries);
    builder.score_blocks.emplace_back().reserve(kBlockEntries);
  }
  std::vector<Index>& indices = builder.index_blocks.back();
  std::vector<float>& scores = builder.score_blocks.back();
  const std::size_t at = indices.size();
  indices.resize(at + length);
  scores.resize(at + length);
  return {indices.data() + at, scores.data() + at};
}

// The rows kept in blocks, put in place order into arrays of their size.
template <typename Index>
void place_blocks(SimArraysBuilder<Index>& builder) {
  const std::size_t rows = builder.indptr.size() - 1;
  std::vector<std::size_t> lengths(rows, 0);
  for (std::size_t r = 0; r < builder.row_places.size(); ++r) {
    lengths[static_cast<std::size_t>(builder.row_places[r])] = builder.row_lengths[r];
  }
  builder.indptr[0] = 0;
  for (std::size_t p = 0; p < rows; ++p) {
    // Lengths 2, 0, 3 give the offsets 0, 2, 2, 5.
    builder.indptr[p + 1] = static_cast<Index>(builder.indptr[p] + static_cast<Index>(lengths[p]));
  }
  const auto entries = static_cast<std::size_t>(builder.indptr[rows]);
  builder.indices = MappedArray<Index>(entries);
  builder.data = MappedArray<float>(entries);
  if (!builder.indices.reserved() || !builder.data.reserved()) throw std::bad_alloc();
  builder.indices.grow(entries);
  builder.data.grow(entries);
  // The rows come out of the blocks in the order they came in; each block
  // is let go once read.
  std::size_t block = 0, at = 0;
  for (std::size_t r = 0; r < builder.row_places.size(); ++r) {
    const std::size_t length = builder.row_lengths[r];
    // Finds the same block ends that block_room made: a row that does not fit in what is left of a
    // block's used size began the next one. After 7 of 7 entries are read, a row of 2 gives 9 > 7
    // and moves on.
    if (at + length > builder.index_blocks[block].size()) {
      std::vector<Index>().swap(builder.index_blocks[block]);
      std::vector<float>().swap(builder.score_blocks[block]);
      ++block;
      at = 0;
    }
    const auto to =
        static_cast<std::size_t>(builder.indptr[static_cast<std::size_t>(builder.row_places[r])]);
    std::copy_n(builder.index_blocks[block].data() + at, length, builder.indices.data() + to);
    std::copy_n(builder.score_blocks[block].data() + at, length, builder.data.data() + to);
    at += length;
  }
  builder.index_blocks.clear();
  builder.score_blocks.clear();
  builder.row_places.clear();
  builder.row_lengths.clear();
}

}  // namespace

bool may_need_wide_indices(std::size_t rows) {
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // Dividing avoids a product that could overflow. Were the longest list 100 entries, 21474836
  // rows would still fit 32 bits and 21474837 would not.
  return rows > kMost / static_cast<std::size_t>(max_sim_list_len);
}

// The builder keeps a reference to `places`, which must therefore outlive it.
template <typename Index>
SimArraysBuilder<Index> make_sim_arrays_builder(const IdPlaces& places, const ItemId* ids,
                                                std::size_t rows, int threads,
                                                std::size_t pending_limit) {
  SimArraysBuilder<Index> builder{places, threads};
  builder.pending_limit = pending_limit;
  builder.indptr.assign(rows + 1, 0);
  if (ids_ascend(ids, rows)) {
    const auto longest = static_cast<std::size_t>(max_sim_list_len);
    const std::size_t most = rows < SIZE_MAX / longest ? rows * longest : 0;
    builder.indices = MappedArray<Index>(most);
    builder.data = MappedArray<float>(most);
    // Without the address space, the rows go to blocks as any others.
    builder.in_place = builder.indices.reserved() && builder.data.reserved();
    // Both arrays are reset even if only one failed, as a row needs its places and scores kept the
    // same way.
    if (!builder.in_place) {
      builder.indices = MappedArray<Index>();
      builder.data = MappedArray<float>();
    }
  }
  return builder;
}

template <typename Index>
void add_sim_row(SimArraysBuilder<Index>& builder, ItemId item, SimList& list) {
  const std::size_t length = kept_length(list);
  // An empty list leaves no trace here; its offsets are filled in by a later row or at the end.
  if (length == 0) return;
  const std::int64_t place = place_of(builder.places, item);
  if (builder.in_place) {
    const auto row = static_cast<std::size_t>(place);
    // next_row is one past the last row taken, so a repeated row is refused as well as an earlier
    // one.
    if (row < builder.next_row) throw std::logic_error("a row came out of place order");
    // Rows skipped since the last one become empty by starting where this one does. With next_row
    // 1, 5 entries stored and row 3 arriving, indptr[1], indptr[2] and indptr[3] all become 5.
    const std::size_t start = builder.indices.size();
    while (builder.next_row <= row) builder.indptr[builder.next_row++] = static_cast<Index>(start);
    builder.pending_indices.push_back(builder.indices.grow(length));
    builder.pending_scores.push_back(builder.data.grow(length));
  } else {
    auto [indices, scores] = block_room(builder, place, length);
    builder.pending_indices.push_back(indices);
    builder.pending_scores.push_back(scores);
  }
  // Cut before it is queued: write_pending goes by the list's size and would otherwise write past
  // the room taken above.
  list.resize(length);
  builder.pending.push_back(std::move(list));
  list = SimList();
  builder.pending_entries += length;
  // Tested after the row is added, so a batch may pass the limit by part of a row.
  if (builder.pending_entries >= builder.pending_limit) write_pending(builder);
}

template <typename Index>
void finish_sim_arrays(SimArraysBuilder<Index>& builder) {
  // Must come first: the pending pointers lead into the blocks or arrays that the steps below
  // read, free or shrink.
  write_pending(builder);
  if (!builder.in_place) {
    place_blocks(builder);
    return;
  }
  // Closes the last row taken and leaves those after it empty: with 5 rows and next_row 4,
  // indptr[4] and indptr[5] both get the end.
  const auto end = static_cast<Index>(builder.indices.size());
  while (builder.next_row < builder.indptr.size()) builder.indptr[builder.next_row++] = end;
  builder.indices.shrink_to_fit();
  builder.data.shrink_to_fit();
}

// The templates are defined in this source file, so other files can link only against the index
// types instantiated here.
template SimArraysBuilder<std::int32_t> make_sim_arrays_builder(const IdPlaces&, const ItemId*,
                                                                std::size_t, int, std::size_t);
template SimArraysBuilder<std::int64_t> make_sim_arrays_builder(const IdPlaces&, const ItemId*,
                                                                std::size_t, int, std::size_t);
template void add_sim_row(SimArraysBuilder<std::int32_t>&, ItemId, SimList&);
template void add_sim_row(SimArraysBuilder<std::int64_t>&, ItemId, SimList&);
template void finish_sim_arrays(SimArraysBuilder<std::int32_t>&);
template void finish_sim_arrays(SimArraysBuilder<std::int64_t>&);

std::string format_sim_lines(std::span<const std::int64_t> indptr,
                             std::span<const std::int64_t> indices, std::span<const float> data,
                             const ItemId* ids, std::size_t rows) {
  if (indptr.size() != rows + 1 || indptr[0] != 0 ||
      static_cast<std::size_t>(indptr[rows]) != indices.size() || indices.size() != data.size()) {
    throw std::invalid_argument("the lists' offsets do not match their entries");
  }
  std::vector<std::size_t> by_id(rows);
  std::iota(by_id.begin(), by_id.end(), std::size_t{0});
  // Sorts places rather than ids, so that each row's offsets can still be found.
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
      // Covers the whole row, including entries past the kept length that are not printed.
      if (indices[k] < 0 || static_cast<std::size_t>(indices[k]) >= rows) {
        throw std::invalid_argument("a neighbour's place is out of range");
      }
      list.push_back({ids[indices[k]], data[k]});
    }
    if (list.empty()) continue;
    format_sim_line(out, ids[p], list, static_cast<std::int32_t>(kept_length(list)), texts);
  }
  return out;
}
