// Records from a users-by-items matrix in CSR form, read in place from the
// caller's buffers.
#ifndef PYTHON_BINDINGS_CSR_RECORDS_H_
#define PYTHON_BINDINGS_CSR_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "python/bindings/interrupts.h"
#include "utils/records/record_source.h"
#include "utils/types.h"

// Row u is user u: its tokens are (ids[indices[k]], data[k]) for k in
// [indptr[u], indptr[u + 1]), in stored order. Offsets and indices are
// 32- or 64-bit signed integers, scores float32 or float64 (rounded to
// float as a record line's score text is).
struct CsrInput {
  const void* indptr = nullptr;
  bool indptr64 = false;
  const void* indices = nullptr;
  bool indices64 = false;
  const void* data = nullptr;
  bool data64 = false;
  std::size_t rows = 0;     // indptr holds rows + 1 offsets
  std::size_t entries = 0;  // indices and data hold this many
  const ItemId* ids = nullptr;
  std::size_t columns = 0;  // ids holds this many, all distinct
};

// Throws std::invalid_argument, saying what is wrong, unless the offsets
// start at 0, never fall and end at `entries`, every index lies in
// [0, columns) and the ids are distinct. In these and the functions below,
// `check` is called along the way and what it throws stops the work.
void check_csr_input(const CsrInput& input, const InterruptCheck& check);

// Calls `sink` with every row's tokens, rows in order (check_csr_input first).
void for_each_csr_record(const CsrInput& input,
                         const std::function<void(const std::vector<ItemScore>&)>& sink,
                         const InterruptCheck& check);

// The records of `input` as a run's source (check_csr_input first),
// read on the calling thread.
RecordSource csr_source(const CsrInput& input, const InterruptCheck& check);

#endif  // PYTHON_BINDINGS_CSR_RECORDS_H_
