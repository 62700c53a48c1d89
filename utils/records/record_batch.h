// Records of decoded tokens back to back, so that many records are handed
// from one thread to another at once.
#ifndef UTILS_RECORDS_RECORD_BATCH_H_
#define UTILS_RECORDS_RECORD_BATCH_H_

#include <cstddef>
#include <span>
#include <vector>

#include "utils/types.h"

// Record r is tokens[ends[r - 1], ends[r]), record 0 starting at 0.
struct RecordBatch {
  std::vector<ItemScore> tokens;
  std::vector<std::size_t> ends;
};

// Ends the batch's next record after the tokens appended to `tokens` since
// the last record's end (for a caller that decodes straight into them).
inline void end_record(RecordBatch& batch) { batch.ends.push_back(batch.tokens.size()); }

// Appends `record` as the batch's next record.
inline void append_record(RecordBatch& batch, std::span<const ItemScore> record) {
  batch.tokens.insert(batch.tokens.end(), record.begin(), record.end());
  end_record(batch);
}

// Calls visit(record) for every record of `batch`, in order.
template <typename Visit>
void for_each_record(const RecordBatch& batch, Visit visit) {
  std::size_t begin = 0;
  for (std::size_t end : batch.ends) {
    visit(std::span<const ItemScore>(batch.tokens.data() + begin, end - begin));
    begin = end;
  }
}

// Empties `batch`, keeping its room.
inline void clear_batch(RecordBatch& batch) {
  batch.tokens.clear();
  batch.ends.clear();
}

#endif  // UTILS_RECORDS_RECORD_BATCH_H_
