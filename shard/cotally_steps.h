// cotally's halves of the count, route, compute and merge steps: a shard
// tallies and scores the sources it owns with the model itself, its lines
// final; a merge interleaves them.
#ifndef SHARD_COTALLY_STEPS_H_
#define SHARD_COTALLY_STEPS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shard/files.h"
#include "shard/plan.h"
#include "shard/routed_records.h"
#include "utils/types.h"

// The per-item counts of `file` (or of the lines of `range` in it) into
// `counts`; `identity` is set to what the input was when read.
void cotally_count(const Parameters& parameters, const std::string& file, const ByteRange& range,
                   Counts& counts, InputIdentity& identity);

// The records of `file` (or of `range` in it) with a source of each shard,
// in input order and without the tokens that take part in none of its
// pairs, onto `shards`; `identity` as for the count.
void cotally_route(const Plan& plan, const std::string& file, const ByteRange& range,
                   RecordsOutputs& shards, InputIdentity& identity);

// Shard `shard`'s final lines from its routed files, in passes of about
// `pass_tokens` tokens (0: default_pass_tokens), onto `parts` (one per merge
// range); `dir` holds the step's scratch.
void cotally_compute(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                     const std::string& dir, std::uint64_t pass_tokens, Outputs& parts);

// The final lines of one merge range from every shard's part (each read as
// `expected` says) onto `fd`, counted in `histogram`.
void cotally_merge(const std::vector<std::string>& parts, const ExpectedFrame& expected, int fd,
                   SimListLenHistogram& histogram);

#endif  // SHARD_COTALLY_STEPS_H_
