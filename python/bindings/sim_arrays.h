// Similarity lists as the three arrays of an items-by-items CSR matrix,
// rows and columns by the items' places in the id array, and back to the
// programs' output lines.
#ifndef PYTHON_BINDINGS_SIM_ARRAYS_H_
#define PYTHON_BINDINGS_SIM_ARRAYS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "python/bindings/mapped_array.h"
#include "utils/records/id_index.h"
#include "utils/types.h"

// Places of ids: where each id stands in the id array, by the programs'
// own dense numbering (numbered in array order, so the number is the place).
// Ids that run first, first + 1, ... (column numbers, a frame's dense ids)
// need no index.
struct IdPlaces {
  bool consecutive = false;
  ItemId first = 0;
  IdIndex index;
};

// The places of `count` distinct ids.
IdPlaces make_id_places(const ItemId* ids, std::size_t count);

// The place of `id`, which must be in the array; safe from several
// threads at once, as it only reads.
inline std::int64_t place_of(const IdPlaces& places, ItemId id) {
  if (places.consecutive) return static_cast<std::int64_t>(id - places.first);
  const IdIndex& index = places.index;
  const std::size_t mask = index.slots.size() - 1;
  auto pos = static_cast<std::size_t>(mix_id(id) >> index.shift);
  // The ids were numbered into the index, so the probe meets `id` before
  // any empty slot.
  while (index.slots[pos].index == IdIndex::kEmpty || index.slots[pos].key != id) {
    pos = (pos + 1) & mask;
  }
  return index.slots[pos].index;
}

// Fetches into the cache where place_of(places, id) will look.
inline void prefetch_place(const IdPlaces& places, ItemId id) {
  if (!places.consecutive) prefetch_id_slot(places.index, id);
}

// True when `rows` items' lists (at most max_sim_list_len entries each)
// may need 64-bit offsets or places; Index below is std::int64_t then,
// std::int32_t otherwise (what scipy keeps without a copy).
bool may_need_wide_indices(std::size_t rows);

// Lists as CSR arrays, built from rows handed over one at a time,
// ascending by id. Where the places ascend with the ids, the rows come in
// place order and are appended where they stay, into room reserved for
// every row's longest list that takes memory only as it is filled;
// otherwise they are kept flat in blocks as they come, and put in place
// order at the end, each block let go once copied. Either way the rows are
// taken in turn but written a batch at a time on `threads` threads:
// looking up the neighbours' places is most of the work.
template <typename Index>
struct SimArraysBuilder {
  const IdPlaces& places;
  int threads = 1;
  bool in_place = false;
  std::vector<Index> indptr = {};  // rows + 1 offsets; in place, set for the rows before next_row
  std::size_t next_row = 0;
  MappedArray<Index> indices = {};  // in place from the start, else once finished
  MappedArray<float> data = {};
  // Not in place: the rows' places and lengths in the order they came,
  // their entries in blocks.
  std::vector<std::int64_t> row_places = {};
  std::vector<std::size_t> row_lengths = {};
  std::vector<std::vector<Index>> index_blocks = {};
  std::vector<std::vector<float>> score_blocks = {};
  // Rows taken, their entries not yet written, and where they go.
  std::vector<SimList> pending = {};
  std::vector<Index*> pending_indices = {};
  std::vector<float*> pending_scores = {};
  std::size_t pending_entries = 0;
  std::size_t pending_limit = 0;  // pending entries that set off their writing
};

// Entries taken before the pending rows are written: enough to keep every
// thread busy for a while, few enough that the taken lists are little
// memory beside the arrays.
inline constexpr std::size_t kPendingEntries = std::size_t{1} << 19;

// A builder of the lists of the `rows` items `ids` (whose places `places`
// gives), written on `threads` threads each time `pending_limit` entries
// are pending (rows whose lists are all held anyway are best written in one
// go: SIZE_MAX).
template <typename Index>
SimArraysBuilder<Index> make_sim_arrays_builder(const IdPlaces& places, const ItemId* ids,
                                                std::size_t rows, int threads,
                                                std::size_t pending_limit = kPendingEntries);

// Appends the first max_sim_list_len entries of `item`'s list as its row,
// taking the list (which is left empty); `item`'s id must follow that of
// the row before (std::logic_error otherwise, where it is found out).
template <typename Index>
void add_sim_row(SimArraysBuilder<Index>& builder, ItemId item, SimList& list);

// Writes the rows still pending and leaves the finished arrays in
// indptr, indices and data, rows without a list empty; gives back the room
// left unused.
template <typename Index>
void finish_sim_arrays(SimArraysBuilder<Index>& builder);

// The output lines of the CSR lists (offsets, neighbour places, scores) of
// items `ids`: rows in ascending id order, each its first max_sim_list_len
// entries in stored order, as the programs write them; empty rows give no
// line. Throws std::invalid_argument for offsets or places out of range.
std::string format_sim_lines(std::span<const std::int64_t> indptr,
                             std::span<const std::int64_t> indices, std::span<const float> data,
                             const ItemId* ids, std::size_t rows);

#endif  // PYTHON_BINDINGS_SIM_ARRAYS_H_
