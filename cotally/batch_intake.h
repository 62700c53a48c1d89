// Accumulating records with the work shared out over the decoding threads:
// each thread looks its chunk's ids up in a shared numbering, numbers the
// ids never seen before in its turn (chunks take turns in input order, so
// numbers still follow first sight), then holds its records on its own;
// one thread adds them to the tallies in input order, copying held records
// and adding dense ones, and decides every fold as accumulate_pairs does.
#ifndef COTALLY_BATCH_INTAKE_H_
#define COTALLY_BATCH_INTAKE_H_

#include <cstddef>

#include "cotally/cotally.h"
#include "utils/records/decoded_records.h"

// The ids the shared numbering has room for before it first grows.
inline constexpr std::size_t kIntakeExpectedIds = std::size_t{1} << 16;

// Reads every record of `fd` and accumulates its kept tokens into `stats`
// exactly as drop_unkept_items then accumulate_pairs on each, in input
// order, would: the same numbers, tallies, held records and folds. With
// `threads` above 1 on a reader thread and threads - 2 (at least one)
// decoding ones; else on the calling thread alone. Throws what reading and
// accumulate_pairs throw, after the records before. No record may be
// added by accumulate_pairs afterwards (as after release_intake_room).
void accumulate_decoded_records(int fd, int threads, PairStats& stats);

// The same with the chunks and decoders that `limits` says, the shared
// numbering first sized for about `expected_ids` (for the tests: a small
// one grows on small inputs).
void accumulate_decoded_records_ahead(int fd, const BatchLimits& limits, PairStats& stats,
                                      std::size_t expected_ids = kIntakeExpectedIds);

#endif  // COTALLY_BATCH_INTAKE_H_
