// Reading and decoding every record of an input, optionally on a reader
// thread that works a few batches ahead of the consumer.
#ifndef UTILS_DECODED_RECORDS_H_
#define UTILS_DECODED_RECORDS_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "utils/types.h"

using DecodedRecordSink = std::function<void(const std::vector<ItemScore>& decoded)>;

// Reads every line of `fd` to its end, decodes it (decode_record_line) and
// calls `sink` with its tokens, once per line, in input order, on the
// calling thread. With `threads` above 1 a reader thread reads and decodes
// a few bounded batches ahead. A read failure (IoError, bad_alloc) is thrown
// here after every line before it has reached `sink`; what `sink` throws is
// thrown as it is. No thread is left running when this returns or throws.
void for_each_decoded_record(int fd, int threads, const DecodedRecordSink& sink);

// The bounds of one batch of the reader thread: it ends after the line that
// reaches any of them. Exposed for the tests.
struct BatchLimits {
  std::size_t bytes = std::size_t{1} << 20;
  std::size_t lines = 4096;
  std::size_t tokens = std::size_t{1} << 16;
};

// for_each_decoded_record on a reader thread with the given batch limits,
// whatever the thread count; falls back to the calling thread alone only
// when no thread can be started.
void for_each_decoded_record_ahead(int fd, const BatchLimits& limits,
                                   const DecodedRecordSink& sink);

#endif  // UTILS_DECODED_RECORDS_H_
