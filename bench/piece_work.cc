// bench_piece_work: the pairweave kernel's work per shard of a plan,
// counted from the layouts the shards would build, without scoring: for
// every piece, its active users, its layout entries (slots), the overlap
// steps (every pair of holders of every local item, what count_overlaps
// walks) and the row terms (the same over the kept earlier items only).
// Beside them, the plan's own charge of the shard, from the counts.
//
//   bench_piece_work COUNTS PLAN FILE [PIECES]
//
// prints one line per shard and the max / mean of each column; with
// PIECES, also writes there a line per piece with the same counts and the
// seconds its scoring takes on one thread (the only timed figure). A layout
// holds the same users and items in a shard's model as in the whole
// input's, so one read of the input serves every shard.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairweave/item_layout.h"
#include "pairweave/pairweave.h"
#include "pairweave/run.h"
#include "pairweave/score_item.h"
#include "shard/files.h"
#include "shard/pairweave_plan.h"
#include "shard/plan_formats.h"
#include "utils/concurrency/workers.h"

namespace {

struct Work {
  double charge = 0;
  double active = 0;
  double slots = 0;
  double overlaps = 0;
  double rows = 0;
};

double pairs_of(std::uint64_t n) { return static_cast<double>(n) * static_cast<double>(n - 1) / 2; }

void add_piece_work(const ItemLayout& layout, std::uint32_t lo, std::uint32_t hi, Work& work) {
  work.active += static_cast<double>(layout.active_users.size());
  work.slots += static_cast<double>(layout.slots.size());
  for (std::size_t local = 0; local < layout.locals.size(); ++local) {
    const std::uint64_t n = layout.lists[local + 1].begin - layout.lists[local].begin;
    if (n < 2) continue;
    work.overlaps += pairs_of(n);
    const std::uint32_t j = layout.locals[local];
    if (j >= lo && j < hi) work.rows += pairs_of(n);
  }
}

void print_row(const char* name, const Work& w) {
  std::printf("%s\t%.4g\t%.4g\t%.4g\t%.4g\t%.4g\n", name, w.charge, w.active, w.slots, w.overlaps,
              w.rows);
}

int run(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fputs("usage: bench_piece_work COUNTS PLAN FILE [PIECES]\n", stderr);
    return 2;
  }
  const Counts counts = parse_counts(read_whole_file(argv[1]), argv[1]);
  const Plan plan = parse_plan(read_whole_file(argv[2]), argv[2]);
  PairweaveRun run;
  run.threshold = plan.parameters.threshold();
  const PairweaveModel model = build_pairweave_model(run, file_source(argv[3], worker_count()));
  const DistinctItems d = distinct_items(model);
  const std::size_t n = model.item_sequence.size();
  std::vector<ItemId> ids(n);
  for (std::size_t r = 0; r < n; ++r) ids[r] = model.item_sequence[r].item;
  auto rank_of = [&ids](ItemId id) {
    return static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  std::vector<Work> shards(plan.shards);
  // The plan's charge, from the counts alone.
  const std::vector<double> charges = shard_costs(counts.items, plan);
  for (std::uint32_t s = 0; s < plan.shards; ++s) shards[s].charge = charges[s];
  std::FILE* dump = argc == 5 ? std::fopen(argv[4], "w") : nullptr;
  if (argc == 5 && dump == nullptr)
    throw std::runtime_error(std::string(argv[4]) + ": cannot open");
  const TermTables tables = make_term_tables(plan.parameters.alpha());
  OuterFilter filter{std::vector<std::uint32_t>(n, 0), std::vector<std::uint32_t>(n, 0)};
  const ScoringInput in{model, d, tables, &filter};
  Tally tally;
  ItemResult result;
  std::vector<std::uint64_t> weights(n, 0);
  for (const ItemCount& c : counts.items) weights[rank_of(c.item)] = c.active * c.held;
  ItemLayout layout;
  for (std::size_t r = 1; r < n; ++r) {
    auto [first, last] = pieces_of(plan, ids[r]);
    for (std::size_t p = first; p < last; ++p) {
      const std::uint32_t lo = rank_of(plan.pieces[p].lo);
      const std::uint32_t hi =
          p + 1 < last ? rank_of(plan.pieces[p + 1].lo) : static_cast<std::uint32_t>(r);
      lay_out_item(model, d, static_cast<std::uint32_t>(r), layout, lo, hi);
      Work piece;
      add_piece_work(layout, lo, std::min<std::uint32_t>(hi, static_cast<std::uint32_t>(r)), piece);
      Work& shard = shards[plan.pieces[p].shard];
      shard.active += piece.active;
      shard.slots += piece.slots;
      shard.overlaps += piece.overlaps;
      shard.rows += piece.rows;
      if (dump == nullptr) continue;
      filter.lo[r] = lo;
      filter.hi[r] = hi;
      const auto start = std::chrono::steady_clock::now();
      score_item(in, static_cast<std::uint32_t>(r), layout, tally, result);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      filter.hi[r] = 0;
      std::fprintf(dump, "%zu %zu %zu %u %u %llu %.0f %.0f %.0f %.0f %.6f %u\n", r, p - first,
                   last - first, lo, hi, static_cast<unsigned long long>(weights[r]), piece.active,
                   piece.slots, piece.overlaps, piece.rows, took.count(), plan.pieces[p].shard);
    }
  }
  if (dump != nullptr) std::fclose(dump);
  std::printf("shard\tcharge\tactive\tslots\toverlaps\trows\n");
  Work most;
  Work mean;
  for (std::uint32_t s = 0; s < plan.shards; ++s) {
    const Work& w = shards[s];
    print_row(std::to_string(s).c_str(), w);
    most = {std::max(most.charge, w.charge), std::max(most.active, w.active),
            std::max(most.slots, w.slots), std::max(most.overlaps, w.overlaps),
            std::max(most.rows, w.rows)};
    mean = {mean.charge + w.charge, mean.active + w.active, mean.slots + w.slots,
            mean.overlaps + w.overlaps, mean.rows + w.rows};
  }
  const double s = plan.shards;
  std::printf("max/mean\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", most.charge * s / mean.charge,
              most.active * s / mean.active, most.slots * s / mean.slots,
              most.overlaps * s / mean.overlaps, most.rows * s / mean.rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_piece_work: %s\n", e.what());
    return 1;
  }
}
