#include "cotally/cotally.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>

#include "cotally/source_tally.h"
#include "cotally/token_roles.h"
#include "utils/concurrency/workers.h"
#include "utils/limit_error.h"

void tally_source(const PairStats& stats, const SourceIndex& index, std::uint32_t source,
                  NeighbourTally& tally) {
  if (!keeps_number(stats.sources, source)) return;
  if (!stats.holding) tally_dense_row(stats.dense, source, tally);
  tally_folded_pairs(stats.folded, source, tally);
  tally_held_pairs(stats.held, index, source, tally);
}

SourceIndex index_pair_sources(const PairStats& stats, int threads) {
  SourceIndex index =
      index_sources(stats.held, stats.items.ids.size(), threads, stats.sources.kept);
  // A tally starts from a folded row (dense rows are never tallied with
  // held records) and takes the held records' contributions.
  const std::uint64_t start = static_cast<std::uint64_t>(stats.folded.max_count);
  index.counts_fit = stats.holding && start <= std::uint64_t{1} << 62 &&
                     start + stats.held.count_bound <= stats.options.tally_count_limit;
  return index;
}

NeighbourTally make_source_tally(const PairStats& stats) {
  NeighbourTally tally;
  tally.cells.count_limit = stats.options.tally_count_limit;
  fit_tally(tally, stats.items.ids.size());
  return tally;
}

std::vector<std::uint32_t> sources_by_id(const PairStats& stats) {
  const std::vector<ItemId>& ids = stats.items.ids;
  std::vector<std::uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0);
  // A run that keeps some sources has no rows for the others: scoring
  // need not step over them.
  std::erase_if(order, [&stats](std::uint32_t a) { return !keeps_number(stats.sources, a); });
  if (!std::is_sorted(ids.begin(), ids.end())) {
    std::sort(order.begin(), order.end(),
              [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  }
  return order;
}

namespace {

// Every how many sources the size of a fold is estimated from.
constexpr std::uint32_t kSampleStride = 64;

// Sampled sources that each thread beside the first takes at least: below
// that, starting a thread and its tally costs more than it saves.
constexpr std::size_t kSamplesPerThread = 256;

// Bytes that folding would take, estimated from every kSampleStride-th
// source: numbers are handed out in order of first sight, so a stride
// samples popular and rare items alike. The samples are shared out among
// up to stats.options.threads threads, the first with `tally`, the others each
// with a tally of its own, while the intake waits; the sum is the same
// however they are shared.
std::size_t sample_fold_bytes(const PairStats& stats, const SourceIndex& index,
                              NeighbourTally& tally) {
  const std::size_t items = stats.items.ids.size();
  const std::size_t sampled = (items + kSampleStride - 1) / kSampleStride;
  const std::size_t workers = std::clamp<std::size_t>(
      sampled / kSamplesPerThread, 1, static_cast<std::size_t>(std::max(stats.options.threads, 1)));
  std::atomic<std::size_t> entries{0};
  // Worker w takes every workers-th sample from the w-th on: popular items,
  // numbered first, are shared out with the rest.
  run_each(workers, [&](std::size_t w) {
    NeighbourTally own;
    if (w != 0) own = make_source_tally(stats);
    NeighbourTally& share_tally = w == 0 ? tally : own;
    std::size_t counted = 0;
    for (std::size_t k = w; k < sampled; k += workers) {
      tally_source(stats, index, static_cast<std::uint32_t>(k * kSampleStride), share_tally);
      counted += share_tally.touched_count;
      clear_tally(share_tally);
    }
    entries += counted;
  });
  const std::size_t estimate = sampled == 0 ? 0 : entries.load() * items / sampled;
  return (items + 1) * sizeof(std::uint64_t) + estimate * sizeof(FoldedEntry);
}

// Folds the held records into `next`; gives up, returning false, as soon as
// `next` takes more than `limit` bytes.
bool fold_held_records(const PairStats& stats, const SourceIndex& index, std::size_t limit,
                       NeighbourTally& tally, FoldedPairs& next) {
  std::size_t items = stats.items.ids.size();
  next.entries.reserve(stats.folded.entries.size());
  for (std::uint32_t source = 0; source < items; ++source) {
    tally_source(stats, index, source, tally);
    append_folded_row(next, tally);
    clear_tally(tally);
    if (folded_bytes(next) > limit) return false;
  }
  return true;
}

// A full batch: fold it when the tallies come out no larger than the folded
// tallies and held records together, else keep holding with twice the room.
// A forced fold happens whatever the sizes. The full fold is tried only
// when a sample says it will fit: giving up half way costs as much.
void fold_or_keep(PairStats& stats, bool forced) {
  forced |= stats.options.fold_every_batch;
  std::size_t limit = forced ? SIZE_MAX : folded_bytes(stats.folded) + held_bytes(stats.held);
  SourceIndex index = index_pair_sources(stats, stats.options.threads);
  NeighbourTally tally = make_source_tally(stats);
  FoldedPairs next;
  if ((forced || sample_fold_bytes(stats, index, tally) <= limit) &&
      fold_held_records(stats, index, limit, tally, next)) {
    stats.folded = std::move(next);
    clear_held_records(stats.held);
    ++stats.folds;
    // Every fold rewrites the folded tallies; hold at least as many tokens
    // as there are tallies, so that rewriting stays a fraction of the work.
    if (!stats.options.fold_every_batch) {
      stats.fold_budget = std::max(stats.fold_budget, stats.folded.entries.size());
    }
  } else {
    ++stats.batches_kept;
    stats.fold_budget = 2 * stats.held.tokens.size();
  }
}

// Decides the source filter once per item, as it is first numbered.
void note_kept_sources(PairStats& stats) {
  for (std::size_t k = stats.sources.kept.size(); k < stats.items.ids.size(); ++k) {
    stats.sources.kept.push_back(stats.sources.keeps(stats.items.ids[k]) ? 1 : 0);
  }
}

// The roles of the current record's tokens, decided here once for all
// that adds it.
const std::uint8_t* classify_record(PairStats& stats) {
  classify_tokens(stats.intake.record, stats.options.threshold1, stats.options.threshold2,
                  stats.intake.roles);
  return stats.intake.roles.data();
}

// Renumbers the items so that the number order is the id order: rows are
// then written in number order and equal scores go by number, with no
// lookup per entry. The tallies and the filter follow their items.
void number_in_id_order(PairStats& stats) {
  std::vector<ItemId>& ids = stats.items.ids;
  if (std::is_sorted(ids.begin(), ids.end())) return;
  std::vector<std::pair<ItemId, std::uint32_t>> sorted(ids.size());
  for (std::size_t a = 0; a < ids.size(); ++a) sorted[a] = {ids[a], static_cast<std::uint32_t>(a)};
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> old_number(ids.size());
  std::vector<std::uint32_t> new_number(ids.size());
  for (std::size_t place = 0; place < sorted.size(); ++place) {
    ids[place] = sorted[place].first;
    old_number[place] = sorted[place].second;
    new_number[sorted[place].second] = static_cast<std::uint32_t>(place);
  }
  sorted = {};
  if (!stats.holding) {
    // The dense rows are laid out by number: folded rows carry their
    // numbers with them.
    stats.folded = fold_dense_pairs(stats.dense, ids.size());
  }
  renumber_folded_pairs(stats.folded, old_number, new_number);
  renumber_held_records(stats.held, new_number);
  if (!stats.sources.kept.empty()) {
    std::vector<std::uint8_t> kept(ids.size());
    for (std::size_t place = 0; place < kept.size(); ++place) {
      kept[place] = stats.sources.kept[old_number[place]];
    }
    stats.sources.kept = std::move(kept);
  }
}

// Calls visit(source number, tally) for every source item with a neighbour,
// in ascending id order, each tally complete, on the calling thread.
template <typename Visit>
void for_each_source_row(const PairStats& stats, Visit visit) {
  SourceIndex index = index_pair_sources(stats, 1);
  NeighbourTally tally = make_source_tally(stats);
  for (std::uint32_t source : sources_by_id(stats)) {
    tally_source(stats, index, source, tally);
    if (tally.touched_count > 0) visit(source, tally);
    clear_tally(tally);
  }
}

}  // namespace

PairStats make_pair_stats(float threshold1, float threshold2, std::size_t token_budget) {
  PairOptions options;
  options.threshold1 = threshold1;
  options.threshold2 = threshold2;
  options.token_budget = token_budget;
  return make_pair_stats(options);
}

PairStats make_pair_stats(const PairOptions& options) {
  PairStats stats;
  stats.options = options;
  stats.fold_budget = std::max<std::size_t>(options.token_budget, 1);
  return stats;
}

void drop_unkept_items(std::vector<ItemScore>& tokens, float threshold1, float threshold2) {
  // Whether a token is kept is a coin toss at thresholds inside the
  // scores: each is written and the count moved on, with no branch.
  std::size_t kept = 0;
  for (const ItemScore& token : tokens) {
    tokens[kept] = token;
    kept += token_roles(token.score, threshold1, threshold2) != 0;
  }
  tokens.resize(kept);
}

void accumulate_pairs(const std::vector<ItemScore>& kept, PairStats& stats) {
  accumulate_pairs(std::span<const ItemScore>(kept), stats);
}

void accumulate_pairs(std::span<const ItemScore> kept, PairStats& stats) {
  if (kept.size() < 2) return;
  stats.intake.record.resize(kept.size());
  HeldToken* out = stats.intake.record.data();
  if (!stats.holding) {
    // A small catalogue's ids are met over and over: a direct-mapped cache
    // before the id index saves mixing every id.
    IdCache& cache = stats.intake.id_cache;
    for (const ItemScore& token : kept) {
      IdCache::Slot& slot = cache.slots[id_cache_slot(token.item)];
      if (slot.id != token.item || slot.number == IdIndex::kEmpty) {
        slot = {token.item, find_or_add(stats.items, token.item)};
      }
      *out++ = {slot.number, token.score};
    }
  } else {
    // A large catalogue's table is larger than the caches: the record's
    // lookups are set going together rather than missing one by one.
    for (const ItemScore& token : kept) prefetch_id_slot(stats.items, token.item);
    for (const ItemScore& token : kept)
      *out++ = {find_or_add(stats.items, token.item), token.score};
  }
  add_numbered_record(stats, stats.intake.record.size(), nullptr);
}

void add_numbered_record(PairStats& stats, std::size_t size,
                         const std::span<const HeldToken>* held_form) {
  std::vector<std::uint32_t>& group_of = stats.intake.hold.group_of;
  const std::size_t items = stats.items.ids.size();
  if (stats.sources.keeps) note_kept_sources(stats);
  if (group_of.size() < items) group_of.resize(items, 0);
  // Held offsets are 32-bit; dense rows hold a record the same way.
  const std::size_t bound = held_tokens_bound(size);
  if (bound > kMaxHeldTokens) throw LimitError("2^30 kept tokens or more in a record");
  if (!stats.holding) {
    if (items <= stats.options.dense_items) {
      stats.dense.cells.count_limit = stats.options.tally_count_limit;
      fit_dense_pairs(stats.dense, items);
      add_dense_record(stats.dense, stats.intake.record, classify_record(stats), stats.intake.hold);
      return;
    }
    // Too many items for dense rows: they become the folded tallies, and
    // this record is the first to be held.
    stats.folded = fold_dense_pairs(stats.dense, items);
    stats.holding = true;
  }
  // Token offsets are 32-bit: a batch that would outgrow them is folded.
  if (stats.held.tokens.size() + bound > kMaxHeldTokens) {
    fold_or_keep(stats, true);
  }
  if (held_form != nullptr) {
    append_held_record(stats.held, *held_form);
  } else {
    hold_record(stats.held, stats.intake.record, classify_record(stats), stats.intake.hold);
  }
  if (stats.held.tokens.size() >= stats.fold_budget) fold_or_keep(stats, false);
}

std::size_t estimate_fold_bytes(const PairStats& stats) {
  const SourceIndex index = index_pair_sources(stats, stats.options.threads);
  NeighbourTally tally = make_source_tally(stats);
  return sample_fold_bytes(stats, index, tally);
}

void release_intake_room(PairStats& stats) {
  // Items numbered after the last record added are decided here, so that
  // every source's mark is at hand when scoring.
  if (stats.sources.keeps) note_kept_sources(stats);
  stats.items.slots = {};
  stats.intake = {};
  number_in_id_order(stats);
}

void tally_pairs(
    const PairStats& stats,
    const std::function<void(ItemId source, ItemId neighbour, const PairStat& stat)>& visit) {
  const std::vector<ItemId>& ids = stats.items.ids;
  for_each_source_row(stats, [&](std::uint32_t source, const NeighbourTally& tally) {
    for (std::uint32_t neighbour : touched_neighbours(tally)) {
      visit(ids[source], ids[neighbour], tally_of(tally, neighbour));
    }
  });
}
