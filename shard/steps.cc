/*
 * Runs each step of a sharded run as a function from files to files, with the plan file as the
 * state the later steps share. Counting one input gives a counts file, planning sums those,
 * routing splits the record lines by shard, computing turns a shard's lines into parts by merge
 * range, and merging joins the parts of one range and writes its length histogram, which the
 * report adds up. The steps check their arguments, open and commit the outputs, and hand the work
 * itself to the pairweave or cotally half that the parameters name.
 */
#include "shard/steps.h"

#include <charconv>
#include <stdexcept>

#include "utils/output/sim_stats.h"
#include "utils/output/sim_writer.h"
#include "utils/run_log.h"

void start_route(RouteTargets& targets) {
  // A new stamp makes all earlier marks stale at once, so the cost of a record does not grow with
  // the number of shards. Stamp and marks both start at 0, so this must run before the first
  // add_route, which would otherwise take each shard for one already named.
  ++targets.stamp;
  targets.shards.clear();
}

void add_route(RouteTargets& targets, std::uint32_t shard) {
  // With stamp 5, the first naming of shard 2 sets marked[2] to 5 and a second returns here; at
  // stamp 6 the old 5 no longer matches. `shard` must be below the shard count given to
  // RouteTargets, as it indexes `marked` unchecked.
  if (targets.marked[shard] == targets.stamp) return;
  targets.marked[shard] = targets.stamp;
  targets.shards.push_back(shard);
}

void write_routed(const RouteTargets& targets, std::string_view line, Outputs& shards) {
  for (std::uint32_t shard : targets.shards) {
    shards[shard]->write(line);
    shards[shard]->write("\n");
  }
}

namespace {

constexpr const char* kHistMagic = "itemshard-hist 1";

Plan read_plan(const std::string& path) { return parse_plan(read_whole_file(path), path); }

// One output per shard or merge range, named prefix-K in `dir`.
Outputs open_outputs(const std::string& dir, const char* prefix, std::uint32_t count) {
  Outputs outs;
  for (std::uint32_t k = 0; k < count; ++k) {
    outs.push_back(std::make_unique<OutputFile>(dir + "/" + prefix + std::to_string(k)));
  }
  return outs;
}

// Called once all writing is done, so that an exception on the way there commits none of the
// files.
void commit_all(Outputs& outs) {
  for (auto& out : outs) out->commit();
}

SimListLenHistogram read_hist(const std::string& path) {
  const std::string text = read_whole_file(path);
  const std::string_view magic = kHistMagic;
  if (text.compare(0, magic.size(), magic) != 0) throw std::runtime_error(path + ": bad hist file");
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  const char* at = text.data() + magic.size();
  const char* end = text.data() + text.size();
  auto blank = [&at, end] { return at < end && (*at == ' ' || *at == '\n'); };
  // Every counter after a blank, and nothing but blanks after the last.
  for (std::int32_t& count : histogram) {
    // The blank is required before the first counter too, so a header that runs on, such as
    // "itemshard-hist 12", is refused rather than read as version 1 with a counter of 2.
    if (!blank()) throw std::runtime_error(path + ": bad hist file");
    while (blank()) ++at;
    // from_chars skips no blanks itself, hence the loop above. It fails at the end of the text,
    // which catches a file with too few counters, and on a number outside 32 bits.
    auto [next, error] = std::from_chars(at, end, count);
    if (error != std::errc()) throw std::runtime_error(path + ": bad hist file");
    at = next;
  }
  while (blank()) ++at;
  if (at != end) throw std::runtime_error(path + ": bad hist file");
  return histogram;
}

}  // namespace

int count_step(const Parameters& parameters, const std::string& out, const std::string& file,
               const ByteRange& range) {
  Counts counts;
  counts.parameters = parameters;
  // The route step finds its file among the plan's inputs by this name.
  counts.files.push_back(input_name(file, range));
  if (parameters.program == Program::kPairweave) {
    pairweave_count(parameters, file, range, counts);
  } else {
    cotally_count(parameters, file, range, counts);
  }
  // Taken after the count has filled `counts`; with a single file, the items first met in it are
  // all the items met.
  counts.met_in_file.push_back(counts.met);
  OutputFile output(out);
  output.write(format_counts(counts));
  output.commit();
  return 0;
}

int plan_step(std::uint32_t shards, std::uint32_t merges, const std::string& out,
              const std::vector<std::string>& counts) {
  // The first file seeds the total and its parameters, so `counts` must name at least one. The
  // rest are added in the order given, which has to be the input order because the first-met
  // numbers of cotally build on the files before.
  Counts total = parse_counts(read_whole_file(counts[0]), counts[0]);
  for (std::size_t k = 1; k < counts.size(); ++k) {
    add_counts(total, parse_counts(read_whole_file(counts[k]), counts[k]));
  }
  const Plan plan = make_plan(total, shards, merges);
  OutputFile output(out);
  output.write(format_plan(plan));
  output.commit();
  // The status is chosen after the commit, so a caller that gets 255 still finds the plan in
  // place.
  return plan.parameters.program == Program::kPairweave && plan.items < 2 ? 255 : 0;
}

int route_step(const std::string& plan_path, const std::string& dir, const std::string& file,
               const ByteRange& range) {
  const Plan plan = read_plan(plan_path);
  Outputs shards = open_outputs(dir, "shard-", plan.shards);
  if (plan.parameters.program == Program::kPairweave) {
    pairweave_route(plan, file, range, shards);
  } else {
    cotally_route(plan, file, range, shards);
  }
  commit_all(shards);
  return 0;
}

int compute_step(const std::string& plan_path, std::uint32_t shard, const std::string& dir,
                 const std::vector<std::string>& routed, std::uint64_t pass_tokens) {
  const Plan plan = read_plan(plan_path);
  if (shard >= plan.shards)
    throw std::runtime_error("shard " + std::to_string(shard) + " not in the plan");
  // A part is opened and committed for each merge range, even one this shard has no results for,
  // so that a merge can name a part from every shard.
  Outputs parts = open_outputs(dir, "part-", merge_count(plan));
  if (plan.parameters.program == Program::kPairweave) {
    pairweave_compute(plan, shard, routed, parts);
  } else {
    cotally_compute(plan, shard, routed, dir, pass_tokens, parts);
  }
  commit_all(parts);
  return 0;
}

int merge_step(const std::string& plan_path, std::uint32_t range, const std::string& out,
               const std::vector<std::string>& parts) {
  const Plan plan = read_plan(plan_path);
  if (range >= merge_count(plan))
    throw std::runtime_error("range " + std::to_string(range) + " not in the plan");
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  OutputFile lines(out);
  // The merge writes its lines straight to the descriptor and fills the histogram as it goes, so
  // the counters can be written out only after it returns.
  if (plan.parameters.program == Program::kPairweave) {
    pairweave_merge(parts, lines.fd(), histogram);
  } else {
    cotally_merge(parts, lines.fd(), histogram);
  }
  OutputFile hist(out + ".hist");
  std::string text = kHistMagic;
  for (std::int32_t count : histogram) text += ' ' + std::to_string(count);
  text += '\n';
  hist.write(text);
  // The lines first: a hist file stands only beside its complete lines.
  lines.commit();
  hist.commit();
  return 0;
}

int report_step(const std::string& plan_path, const std::vector<std::string>& hists) {
  const Plan plan = read_plan(plan_path);
  // Summed in 64 bits, where adding 32-bit counters from many ranges does not overflow; the
  // narrowing comes once, at the end.
  std::vector<std::int64_t> sum(static_cast<std::size_t>(max_sim_list_len) + 1, 0);
  for (const std::string& path : hists) {
    const SimListLenHistogram one = read_hist(path);
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += one[k];
  }
  // The counters wrap as a single run's 32-bit ones would.
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  for (std::size_t k = 0; k < sum.size(); ++k) {
    // Keeps the sum modulo 2^32: a sum of 2147483648 becomes -2147483648, and 4294967297 becomes
    // 1.
    histogram[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum[k]));
  }
  const Parameters& p = plan.parameters;
  log_line(" start... ");
  if (p.program == Program::kPairweave) {
    log_value(" alpha ", p.p1);
    log_value(" threshold ", p.p2);
    log_line(" items num: ", plan.items);
    log_line(" users num: ", plan.users);
    log_line(" sort..");
    log_line(" sort finished");
    // Ends after the sort lines and before the matrix statistics, under the same condition that
    // makes plan_step return 255. The histograms have been read by then, so a bad one still
    // throws.
    if (plan.items < 2) return 255;
    log_sim_rows_finished();
    print_sim_stats(histogram, " print stats info of sim matrix... ");
  } else {
    log_value(" threshold1 ", p.p1);
    log_value(" threshold2 ", p.p2);
    log_sim_rows_finished();
    print_sim_stats(histogram, " print staits info of sim matrix... ");
  }
  return 0;
}
