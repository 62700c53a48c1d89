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

#include "utils/types.h"

// Places of ids: where each id stands in the id array.
struct IdPlaces {
  std::vector<std::pair<ItemId, std::int64_t>> sorted;  // (id, place), ascending by id
};

IdPlaces make_id_places(const ItemId* ids, std::size_t count);

// The place of `id`, which must be in the array.
std::int64_t place_of(const IdPlaces& places, ItemId id);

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
// row as it is copied.
template <typename Index>
SimArrays<Index> to_sim_arrays(SimMatrix& matrix, const IdPlaces& places, std::size_t rows);

// The output lines of the CSR lists (offsets, neighbour places, scores) of
// items `ids`: rows in ascending id order, each its first max_sim_list_len
// entries in stored order, as the programs write them; empty rows give no
// line. Throws std::invalid_argument for offsets or places out of range.
std::string format_sim_lines(std::span<const std::int64_t> indptr,
                             std::span<const std::int64_t> indices, std::span<const float> data,
                             const ItemId* ids, std::size_t rows);

#endif  // PYTHON_BINDINGS_SIM_ARRAYS_H_
