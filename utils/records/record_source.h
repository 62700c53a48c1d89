// Where a run's records come from: every record's tokens, in input order,
// whatever holds them (a descriptor, a shard's routed files, a caller's
// buffers).
#ifndef UTILS_RECORDS_RECORD_SOURCE_H_
#define UTILS_RECORDS_RECORD_SOURCE_H_

#include <functional>
#include <vector>

#include "utils/records/decoded_records.h"
#include "utils/types.h"

struct RecordSource {
  // Reads every record to its end: `prep`, when set, rewrites each one's
  // tokens (on the decoding threads, when the source has them), and `sink`
  // takes them on the calling thread in input order. Throws what reading
  // throws, after the records before.
  std::function<void(const DecodedRecordSink& sink, const DecodedRecordPrep& prep)> for_each;
  // The threads the source reads and decodes on: above 1, work handed to
  // `prep` runs beside the calling thread.
  int threads = 1;
  // The descriptor whose record lines these are, or -1: a model may then
  // read and decode the lines its own way.
  int fd = -1;
  // The records come as the model's `prep` would leave them (a shard's,
  // filtered when they were routed): none is given then.
  bool prepared = false;
};

// The record lines of `fd`, read as for_each_decoded_record reads them on
// `threads` threads.
RecordSource descriptor_source(int fd, int threads);

// `records`, which must outlive the source, on the calling thread.
RecordSource vector_source(const std::vector<std::vector<ItemScore>>& records);

#endif  // UTILS_RECORDS_RECORD_SOURCE_H_
