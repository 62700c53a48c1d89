// Reading and decoding every record of an input, optionally on a reader
// thread that works a few chunks of lines ahead of the consumer, with
// other threads decoding them.
#ifndef UTILS_RECORDS_DECODED_RECORDS_H_
#define UTILS_RECORDS_DECODED_RECORDS_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "utils/records/record_batch.h"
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

// Work on each chunk of decoded records beside the decoding, so that what
// must follow input order (numbering items, say) takes a short turn while
// the rest is shared out: `before_turn` and `after_turn` run on the thread
// that decoded the chunk, on several chunks at once; `in_turn`, between
// them, on one chunk at a time in input order; `consume` on the calling
// thread, in input order. Each is given the chunk's slot: `start(slots)`
// is called first, and a chunk's state may be kept in slot k of [0, slots),
// which is not reused before its chunk is consumed. A chunk that one of
// them throws for is not consumed: the failure is thrown instead, after
// the chunks before it, and no later chunk's in_turn or after_turn runs.
struct ChunkStages {
  std::function<void(std::size_t slots)> start;
  std::function<void(std::size_t slot, RecordBatch& batch)> before_turn;
  std::function<void(std::size_t slot, RecordBatch& batch)> in_turn;
  std::function<void(std::size_t slot, RecordBatch& batch)> after_turn;
  std::function<void(std::size_t slot, const RecordBatch& batch)> consume;
};

// Reads every line of `fd` to its end in chunks, decodes them (with `prep`
// as for_each_decoded_record) and puts every chunk through `stages`. With
// `threads` above 1 a reader thread reads ahead and threads - 2 (at least
// one) decode and do the threads' stages; else, or when no thread can be
// had, the calling thread does all, one chunk at a time. A read failure is
// thrown after every chunk before it is consumed.
void for_each_decoded_chunk(int fd, int threads, const ChunkStages& stages,
                            const DecodedRecordPrep& prep = {});

// for_each_decoded_chunk with the chunks and decoders `limits` says, whatever
// the thread count (falling back to the calling thread alone only when no
// reader thread can be started).
void for_each_decoded_chunk_ahead(int fd, const BatchLimits& limits, const ChunkStages& stages,
                                  const DecodedRecordPrep& prep = {});

#endif  // UTILS_RECORDS_DECODED_RECORDS_H_
