#include "shard/steps.h"

#include <charconv>
#include <memory>
#include <stdexcept>

#include "cotally/run.h"
#include "pairweave/run.h"
#include "shard/cotally_steps.h"
#include "shard/defaults.h"
#include "shard/pairweave_steps.h"
#include "shard/plan_formats.h"
#include "shard/routed_records.h"
#include "shard/step_frames.h"
#include "utils/output/sim_stats.h"
#include "utils/output/sim_writer.h"

namespace {

Plan read_plan(const std::string& path) { return parse_plan(read_whole_file(path), path); }

// One output per shard or merge range, named prefix-K in `dir`, framed
// with the header header_of(K).
template <typename HeaderOf>
Outputs open_outputs(const std::string& dir, const char* prefix, std::uint32_t count,
                     HeaderOf header_of) {
  Outputs outs;
  for (std::uint32_t k = 0; k < count; ++k) {
    outs.push_back(std::make_unique<OutputFile>(dir + "/" + prefix + std::to_string(k),
                                                format_frame_header(header_of(k))));
  }
  return outs;
}

// Called once all writing is done, so that an exception on the way there commits none of the
// files.
void commit_all(Outputs& outs) {
  for (auto& out : outs) out->commit();
}

// Marks `index` among `count` seen; throws naming `path` when it was.
void mark_once(std::vector<bool>& seen, std::uint64_t index, const char* what,
               const std::string& path) {
  if (index >= seen.size()) {
    throw std::runtime_error(path + ": of " + what + " " + std::to_string(index) +
                             ", which the plan does not have");
  }
  if (seen[index]) {
    throw std::runtime_error(path + ": a second file of " + what + " " + std::to_string(index));
  }
  seen[index] = true;
}

// Throws naming the plan when a file of some index in `seen` was not given.
void expect_all(const std::vector<bool>& seen, const char* what, const std::string& plan_path) {
  for (std::size_t k = 0; k < seen.size(); ++k) {
    if (!seen[k]) {
      throw std::runtime_error(plan_path + ": no file of " + what + " " + std::to_string(k) +
                               " given");
    }
  }
}

// The routed files of input `input`, one per shard, of `kind` and
// `version`, filled by `route`; they stand only once the input proved to
// be what was counted.
template <typename Route>
void route_input(const Plan& plan, std::size_t input, const std::string& dir,
                 const std::string& file, const ByteRange& range, const InputIdentity& counted,
                 const char* kind, std::uint64_t version, Route route) {
  InputIdentity identity;
  RecordsOutputs shards;
  for (std::uint32_t k = 0; k < plan.shards; ++k) {
    shards.push_back(std::make_unique<RoutedRecordsWriter>(
        dir + "/" + kRoutedFilePrefix + std::to_string(k),
        FrameHeader{kind, version, plan.job, {{"shard", k}, {"input", input}}}));
  }
  route(plan, file, range, shards, identity);
  if (identity != counted) throw std::runtime_error(file + ": changed since it was counted");
  for (auto& shard : shards) shard->commit();
}

// pairweave's routed files are its users in binary, cotally's its records.
void route_pairweave_input(const Plan& plan, std::size_t input, const std::string& dir,
                           const std::string& file, const ByteRange& range,
                           const InputIdentity& counted) {
  route_input(plan, input, dir, file, range, counted, kRoutedUsersKind, kRoutedUsersVersion,
              pairweave_route);
}

void route_cotally_input(const Plan& plan, std::size_t input, const std::string& dir,
                         const std::string& file, const ByteRange& range,
                         const InputIdentity& counted) {
  route_input(plan, input, dir, file, range, counted, kRoutedRecordsKind, kRoutedRecordsVersion,
              cotally_route);
}

// pairweave's shard holds its routed users whole: no passes, no scratch.
void compute_pairweave_shard(const Plan& plan, std::uint32_t shard,
                             const std::vector<std::string>& routed, const std::string& /*dir*/,
                             std::uint64_t /*pass_tokens*/, Outputs& parts) {
  pairweave_compute(plan, shard, routed, parts);
}

// The single run's report lines up to its first similarity line, as the
// run writes them.
void report_pairweave_head(const Plan& plan) {
  log_pairweave_start(plan.parameters.alpha(), plan.parameters.threshold());
  log_pairweave_sizes(plan.items, plan.users);
  log_pairweave_sorted();
}

void report_cotally_head(const Plan& plan) {
  log_cotally_start(plan.parameters.threshold1(), plan.parameters.threshold2());
}

// What each program does in the steps; a step picks its program's once.
struct ProgramSteps {
  void (*count)(const Parameters& parameters, const std::string& file, const ByteRange& range,
                Counts& counts, InputIdentity& identity);
  // Routes input `input` of the plan into dir/shard-K, committed only when
  // the file is still what was counted.
  void (*route)(const Plan& plan, std::size_t input, const std::string& dir,
                const std::string& file, const ByteRange& range, const InputIdentity& counted);
  void (*compute)(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                  const std::string& dir, std::uint64_t pass_tokens, Outputs& parts);
  void (*merge)(const std::vector<std::string>& parts, const ExpectedFrame& expected, int fd,
                SimListLenHistogram& histogram);
  // A single run of fewer than two items ends with status 255 before any
  // line (pairweave's does).
  bool ends_below_two_items;
  // The single run's report up to its first line, and after its last.
  void (*report_head)(const Plan& plan);
  void (*report_end)(const SimListLenHistogram& histogram);
};

constexpr ProgramSteps kPairweaveSteps{
    .count = pairweave_count,
    .route = route_pairweave_input,
    .compute = compute_pairweave_shard,
    .merge = pairweave_merge,
    .ends_below_two_items = true,
    .report_head = report_pairweave_head,
    .report_end = log_pairweave_end,
};

constexpr ProgramSteps kCotallySteps{
    .count = cotally_count,
    .route = route_cotally_input,
    .compute = cotally_compute,
    .merge = cotally_merge,
    .ends_below_two_items = false,
    .report_head = report_cotally_head,
    .report_end = log_cotally_end,
};

const ProgramSteps& steps_of(Program program) {
  return program == Program::kPairweave ? kPairweaveSteps : kCotallySteps;
}

// Whether a single run of this plan ends with status 255 before any line.
bool ends_early(const Plan& plan) {
  return steps_of(plan.parameters.program).ends_below_two_items && plan.items < 2;
}

SimListLenHistogram read_hist(const std::string& path, const Plan& plan, std::vector<bool>& seen) {
  const std::string text = read_whole_file(path);
  FrameHeader header;
  const std::string_view body = framed_body(text, "hist", kHistVersion, {"range"}, path, header);
  if (header.job != plan.job) throw std::runtime_error(path + ": counters of another plan");
  mark_once(seen, place_of(header, "range"), "range", path);
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  const char* at = body.data();
  const char* end = body.data() + body.size();
  auto blank = [&at, end] { return at < end && (*at == ' ' || *at == '\n'); };
  // The counters with blanks between them, and nothing but blanks after the last.
  bool first = true;
  for (std::int32_t& count : histogram) {
    if (!first && !blank()) throw bad_file(path, "hist", "counters");
    first = false;
    while (blank()) ++at;
    auto [next, error] = std::from_chars(at, end, count);
    if (error != std::errc()) throw bad_file(path, "hist", "counters");
    at = next;
  }
  while (blank()) ++at;
  if (at != end) throw bad_file(path, "hist", "counters");
  return histogram;
}

}  // namespace

int count_step(const Parameters& parameters, const std::string& out, const std::string& file,
               const ByteRange& range) {
  Counts counts;
  counts.parameters = parameters;
  // The route step finds its file among the plan's inputs by this name.
  counts.files.push_back(input_name(file, range));
  InputIdentity identity;
  steps_of(parameters.program).count(parameters, file, range, counts, identity);
  counts.identities.push_back(identity);
  OutputFile output(out);
  output.write(format_counts(counts));
  output.commit();
  return 0;
}

int plan_step(std::uint32_t shards, std::uint32_t merges, const std::string& out,
              const std::vector<std::string>& counts) {
  Counts total = parse_counts(read_whole_file(counts[0]), counts[0]);
  for (std::size_t k = 1; k < counts.size(); ++k) {
    add_counts(total, parse_counts(read_whole_file(counts[k]), counts[k]), counts[k]);
  }
  const Plan plan = make_plan(total, shards, merges);
  OutputFile output(out);
  output.write(format_plan(plan));
  output.commit();
  return ends_early(plan) ? 255 : 0;
}

int route_step(const std::string& plan_path, const std::string& dir, const std::string& file,
               const ByteRange& range) {
  const Plan plan = read_plan(plan_path);
  const std::size_t input = plan_input(plan, input_name(file, range), file);
  const InputIdentity& counted = plan.identities[input];
  // Refused before any work when its size or time tell already.
  check_unchanged(file, counted);
  steps_of(plan.parameters.program).route(plan, input, dir, file, range, counted);
  return 0;
}

int compute_step(const std::string& plan_path, std::uint32_t shard, const std::string& dir,
                 const std::vector<std::string>& routed, std::uint64_t pass_tokens) {
  const Plan plan = read_plan(plan_path);
  if (shard >= plan.shards)
    throw std::runtime_error("shard " + std::to_string(shard) + " not in the plan");
  if (routed.size() != plan.inputs.size()) {
    throw std::runtime_error(plan_path + ": " + std::to_string(routed.size()) +
                             " routed files given for its " + std::to_string(plan.inputs.size()) +
                             " inputs");
  }
  Outputs parts = open_outputs(dir, kPartFilePrefix, merge_count(plan), [&](std::uint32_t r) {
    return FrameHeader{"part", kPartVersion, plan.job, {{"shard", shard}, {"range", r}}};
  });
  steps_of(plan.parameters.program).compute(plan, shard, routed, dir, pass_tokens, parts);
  commit_all(parts);
  return 0;
}

int merge_step(const std::string& plan_path, std::uint32_t range, const std::string& out,
               const std::vector<std::string>& parts) {
  const Plan plan = read_plan(plan_path);
  if (range >= merge_count(plan))
    throw std::runtime_error("range " + std::to_string(range) + " not in the plan");
  // One part of every shard, each of this plan and range.
  std::vector<bool> seen(plan.shards, false);
  const ExpectedFrame expected =
      part_frame([&plan, &seen, range](const FrameHeader& header, const std::string& path) {
        if (header.job != plan.job) throw std::runtime_error(path + ": a part of another plan");
        const std::uint64_t part_range = place_of(header, "range");
        if (part_range != range) {
          throw std::runtime_error(path + ": a part of range " + std::to_string(part_range) +
                                   ", not " + std::to_string(range));
        }
        mark_once(seen, place_of(header, "shard"), "shard", path);
      });
  if (parts.size() != plan.shards) {
    throw std::runtime_error(plan_path + ": " + std::to_string(parts.size()) +
                             " parts given for its " + std::to_string(plan.shards) + " shards");
  }
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  OutputFile lines(out);
  steps_of(plan.parameters.program).merge(parts, expected, lines.fd(), histogram);
  expect_all(seen, "shard", plan_path);
  OutputFile hist(out + kCountersSuffix,
                  format_frame_header({"hist", kHistVersion, plan.job, {{"range", range}}}));
  std::string text;
  for (std::int32_t count : histogram) {
    if (!text.empty()) text += ' ';
    text += std::to_string(count);
  }
  text += '\n';
  hist.write(text);
  // The lines first: a hist file stands only beside its complete lines.
  lines.commit();
  hist.commit();
  return 0;
}

int report_step(const std::string& plan_path, const std::vector<std::string>& hists) {
  const Plan plan = read_plan(plan_path);
  const ProgramSteps& steps = steps_of(plan.parameters.program);
  const bool stops = ends_early(plan);
  std::vector<std::int64_t> sum(static_cast<std::size_t>(max_sim_list_len) + 1, 0);
  std::vector<bool> seen(merge_count(plan), false);
  for (const std::string& path : hists) {
    const SimListLenHistogram one = read_hist(path, plan, seen);
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += one[k];
  }
  if (!stops) expect_all(seen, "range", plan_path);
  // The counters wrap as a single run's 32-bit ones would.
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  for (std::size_t k = 0; k < sum.size(); ++k) {
    histogram[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum[k]));
  }
  steps.report_head(plan);
  if (stops) return 255;
  steps.report_end(histogram);
  return 0;
}
