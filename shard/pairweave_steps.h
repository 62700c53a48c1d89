// pairweave's halves of the count, route, compute and merge steps: a shard
// scores the pairs of the outer items it owns (or of its piece of one),
// from the records of every user holding one, with the model's own kernel.
#ifndef SHARD_PAIRWEAVE_STEPS_H_
#define SHARD_PAIRWEAVE_STEPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "shard/files.h"
#include "shard/plan.h"
#include "shard/routed_records.h"
#include "utils/types.h"

// The per-item counts of `file` (or of the lines of `range` in it) into
// `counts`; `identity` is set to what the input was when read.
void pairweave_count(const Parameters& parameters, const std::string& file, const ByteRange& range,
                     Counts& counts, InputIdentity& identity);

// The users of `file` (or of `range` in it) that each shard needs, their
// retained items as the plan's numbers, in input order, onto `shards` (one
// per shard); `identity` as for the count.
void pairweave_route(const Plan& plan, const std::string& file, const ByteRange& range,
                     RecordsOutputs& shards, InputIdentity& identity);

// Shard `shard`'s partial lists from its routed files, onto `parts` (one
// per merge range).
void pairweave_compute(const Plan& plan, std::uint32_t shard,
                       const std::vector<std::string>& routed, Outputs& parts);

// The final lines of one merge range from every shard's part (each read as
// `expected` says) onto `fd`, counted in `histogram`.
void pairweave_merge(const std::vector<std::string>& parts, const ExpectedFrame& expected, int fd,
                     SimListLenHistogram& histogram);

#endif  // SHARD_PAIRWEAVE_STEPS_H_
