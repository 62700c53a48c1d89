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

// True when every id is below the next: rows handed over in ascending id
// order then come in place order.
bool ids_ascend(const ItemId* ids, std::size_t count);

// Index is std::int32_t when the matrix's places and entries fit, std::int64_t
// otherwise (what scipy keeps without a copy).
template <typename Index>
struct SimArrays {
  std::vector<Index> indptr;   // rows + 1 offsets
  std::vector<Index> indices;  // neighbours' places, best first within a row
  std::vector<float> data;
};

// True when a matrix of `rows` rows and the entries of `matrix` needs
// 64-bit indices.
bool needs_wide_indices(const SimMatrix& matrix, std::size_t rows);

// The rows of `matrix` at their items' places among `rows` items, each its
// first max_sim_list_len entries in list order; `matrix` is emptied row by
// row as it is copied, on `threads` threads.
template <typename Index>
SimArrays<Index> to_sim_arrays(SimMatrix& matrix, const IdPlaces& places, std::size_t rows,
                               int threads);

// Rows handed over one at a time, ascending by id, kept flat in blocks as
// they come, so that no row keeps a list of its own and the blocks can be
// let go one by one as the arrays are filled.
template <typename Index>
struct RowCollector {
  const IdPlaces& places;
  std::vector<std::int64_t> row_places;  // in the order the rows came
  std::vector<std::size_t> row_lengths;
  std::vector<std::vector<Index>> index_blocks;
  std::vector<std::vector<float>> score_blocks;
};

// True when `rows` items' lists (at most max_sim_list_len entries each)
// may need 64-bit offsets or places.
bool may_need_wide_indices(std::size_t rows);

// Appends the first max_sim_list_len entries of `item`'s list.
template <typename Index>
void collect_row(RowCollector<Index>& collector, ItemId item, const SimList& list);

// The collected rows at their items' places among `rows` items; empties
// the collector.
template <typename Index>
SimArrays<Index> collected_arrays(RowCollector<Index>& collector, std::size_t rows);

// Lists built where they stay: rows handed over in place order are
// appended to arrays that have room reserved for every row's longest list
// and take memory only as they are filled, so no second copy is made. The
// rows are taken in turn but written a batch at a time on `threads`
// threads: looking up the neighbours' places is most of the work.
template <typename Index>
struct InPlaceArrays {
  const IdPlaces& places;
  int threads = 1;
  std::vector<Index> indptr;  // rows + 1 offsets, set for the rows before next_row
  std::size_t next_row = 0;
  MappedArray<Index> indices;
  MappedArray<float> data;
  std::vector<SimList> pending;         // rows taken, not yet written
  std::vector<std::size_t> pending_at;  // where each pending row's entries go
  std::size_t pending_entries = 0;
};

// Room for `rows` items' lists, written on `threads` threads; reserved()
// is false on the arrays when the address space cannot be had.
template <typename Index>
InPlaceArrays<Index> make_in_place_arrays(const IdPlaces& places, std::size_t rows, int threads);

// Appends the first max_sim_list_len entries of `item`'s list as its row,
// taking the list (which is left empty); `item`'s place must follow that
// of the row before (std::logic_error otherwise).
template <typename Index>
void place_row(InPlaceArrays<Index>& arrays, ItemId item, SimList& list);

// Writes the rows still pending, sets the offsets of the rows after the last one placed and gives
// back the room left unused.
template <typename Index>
void finish_in_place(InPlaceArrays<Index>& arrays);

// The output lines of the CSR lists (offsets, neighbour places, scores) of
// items `ids`: rows in ascending id order, each its first max_sim_list_len
// entries in stored order, as the programs write them; empty rows give no
// line. Throws std::invalid_argument for offsets or places out of range.
std::string format_sim_lines(std::span<const std::int64_t> indptr,
                             std::span<const std::int64_t> indices, std::span<const float> data,
                             const ItemId* ids, std::size_t rows);

#endif  // PYTHON_BINDINGS_SIM_ARRAYS_H_
