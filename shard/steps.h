// The steps of a sharded run, each one command of itemshard: count, plan,
// route, compute, merge, report. Each returns its exit status and throws on
// a failure (a message naming the file); every file it writes appears
// whole under its name or not at all.
#ifndef SHARD_STEPS_H_
#define SHARD_STEPS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shard/files.h"
#include "shard/plan.h"
#include "shard/routed_records.h"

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

// The shards one record line is routed to, each named once per record.
struct RouteTargets {
  explicit RouteTargets(std::uint32_t shard_count) : marked(shard_count, 0) {}
  std::vector<std::uint32_t> marked;  // the stamp of the record that last named each
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> shards;  // this record's, in the order first named
};

// Starts the next record with no shard named.
void start_route(RouteTargets& targets);

// Names `shard` for the current record; a second naming changes nothing.
void add_route(RouteTargets& targets, std::uint32_t shard);

// The frame of the routed file given to shard `shard`'s compute as its
// `position`-th: routed for this plan's job and that shard, from the
// plan's input `position` (or one routed alike).
ExpectedFrame routed_frame(const Plan& plan, std::uint32_t shard, std::size_t position);

// The frame of a part file (its shard and range); `check` as ExpectedFrame's.
ExpectedFrame part_frame(std::function<void(const FrameHeader&, const std::string&)> check = {});

// The pairweave and cotally halves of count, route, compute and merge. The
// counts and routes set `identity` to what the input was when read.
void pairweave_count(const Parameters& parameters, const std::string& file, const ByteRange& range,
                     Counts& counts, InputIdentity& identity);
void cotally_count(const Parameters& parameters, const std::string& file, const ByteRange& range,
                   Counts& counts, InputIdentity& identity);
// The routed files, one per shard, binary.
using RecordsOutputs = std::vector<std::unique_ptr<RoutedRecordsWriter>>;
void pairweave_route(const Plan& plan, const std::string& file, const ByteRange& range,
                     RecordsOutputs& shards, InputIdentity& identity);
void cotally_route(const Plan& plan, const std::string& file, const ByteRange& range,
                   RecordsOutputs& shards, InputIdentity& identity);
void pairweave_compute(const Plan& plan, std::uint32_t shard,
                       const std::vector<std::string>& routed, Outputs& parts);
void cotally_compute(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                     const std::string& dir, std::uint64_t pass_tokens, Outputs& parts);
// Each part is read as `expected` says.
void pairweave_merge(const std::vector<std::string>& parts, const ExpectedFrame& expected, int fd,
                     SimListLenHistogram& histogram);
void cotally_merge(const std::vector<std::string>& parts, const ExpectedFrame& expected, int fd,
                   SimListLenHistogram& histogram);

#endif  // SHARD_STEPS_H_
