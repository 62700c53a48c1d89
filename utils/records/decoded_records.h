// Reading and decoding every record of an input, optionally on a reader
// thread that works a few chunks of lines ahead of the consumer, with
// other threads decoding them.
#ifndef UTILS_RECORDS_DECODED_RECORDS_H_
#define UTILS_RECORDS_DECODED_RECORDS_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "utils/types.h"

using DecodedRecordSink = std::function<void(const std::vector<ItemScore>& decoded)>;

// Rewrites one record's tokens before they reach the sink (dropping those
// the program does not keep, say). It may run on a decoding thread, several
// records at once, so it must touch nothing shared; empty: none.
using DecodedRecordPrep = std::function<void(std::vector<ItemScore>& tokens)>;

// Reads every line of `fd` to its end, decodes it (decode_record_line),
// hands its tokens to `prep` when there is one, and calls `sink` with them,
// once per line, in input order, on the calling thread. With `threads` above 1 a reader thread
// reads a few bounded chunks of lines ahead and other threads decode them. A read failure (IoError,
// bad_alloc) is thrown here after every line before it has reached `sink`; what `sink` throws is
// thrown as it is. No thread is left running when this returns or throws.
void for_each_decoded_record(int fd, int threads, const DecodedRecordSink& sink,
                             const DecodedRecordPrep& prep = {});

// The most threads that decode beside the reader: the consumer of the
// records works alone, and a few decoders keep up with it.
inline constexpr int kMostDecoders = 6;

// How the reading ahead is cut up: a chunk of lines ends after the line
// that reaches `bytes` or `lines`; `decoders` threads decode chunks beside
// the reader thread (the consumer decodes a chunk itself when none has
// taken it). Exposed for the tests.
struct BatchLimits {
  std::size_t bytes = std::size_t{1} << 18;
  std::size_t lines = 1024;
  int decoders = 1;
};

// for_each_decoded_record on a reader thread and decoders as `limits` say,
// whatever the thread count; falls back to the calling thread alone only
// when no reader thread can be started.
void for_each_decoded_record_ahead(int fd, const BatchLimits& limits, const DecodedRecordSink& sink,
                                   const DecodedRecordPrep& prep = {});

#endif  // UTILS_RECORDS_DECODED_RECORDS_H_
