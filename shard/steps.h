// The steps of a sharded run, each one command of itemshard: count, plan,
// route, compute, merge, report. Each returns its exit status and throws on
// a failure (a message naming the file); every file it writes appears
// whole under its name or not at all.
#ifndef SHARD_STEPS_H_
#define SHARD_STEPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "shard/files.h"
#include "shard/plan.h"

// The per-item counts of one input file (or of the lines of `range` in a
// plain one, counted as a file of their own), for planning.
int count_step(const Parameters& parameters, const std::string& out, const std::string& file,
               const ByteRange& range = {});

// The plan over the counts of every input file (in input order). Status
// 255 for pairweave with fewer than two items, as a single run ends; the
// plan is written all the same, so that the later steps and the report run.
int plan_step(std::uint32_t shards, std::uint32_t merges, const std::string& out,
              const std::vector<std::string>& counts);

// dir/shard-K for every shard: the records of `file` (or of `range` in
// it, counted so) it needs, in input order, framed (shard/frame.h): for
// pairweave the record lines, for cotally the records in binary
// (shard/routed_records.h), each without the tokens that take part in none
// of the shard's pairs.
// The bodies of a file's ranges taken in order hold the lines routed from
// the whole file. Throws naming the file when the plan never counted it,
// or when it is no longer what was counted.
int route_step(const std::string& plan, const std::string& dir, const std::string& file,
               const ByteRange& range = {});

// dir/part-R for every merge range: shard `shard`'s results from its
// routed files (one per input of the plan, in its order), each checked to
// be this plan's, this shard's and that input's. A cotally shard reads its records
// in passes, each tallying some of its sources and holding about
// `pass_tokens` tokens of records at most (0: the shard's share, its
// records' tokens / shards); the lines are the same whatever the passes.
int compute_step(const std::string& plan, std::uint32_t shard, const std::string& dir,
                 const std::vector<std::string>& routed, std::uint64_t pass_tokens = 0);

// `out`, the final lines of merge range `range` from every shard's part
// (one each, of this plan and range), and out.hist, the length counters
// of those lines.
int merge_step(const std::string& plan, std::uint32_t range, const std::string& out,
               const std::vector<std::string>& parts);

// Writes to standard error what a single run writes there, from the
// counters of every merge range (one each, of this plan); 255 where a
// single run ends so (no counters needed then).
int report_step(const std::string& plan, const std::vector<std::string>& hists);

#endif  // SHARD_STEPS_H_
