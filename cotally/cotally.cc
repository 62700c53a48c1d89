#include "cotally/cotally.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <numeric>
#include <string>
#include <utility>

#include "cotally/row_selection.h"
#include "utils/concurrency/ordered_chunks.h"
#include "utils/concurrency/scratch_pool.h"
#include "utils/concurrency/workers.h"
#include "utils/limit_error.h"
#include "utils/output/id_texts.h"
#include "utils/output/sim_line.h"

namespace {

// Counts are small in practice; their weights are looked up, not recomputed.
constexpr std::size_t kWeightTableSize = 4096;

// Every how many sources the size of a fold is estimated from.
constexpr std::uint32_t kSampleStride = 64;

// The tallies of `source`: its folded row, then its held records.
void tally_source(const PairStats& stats, const SourceIndex& index, std::uint32_t source,
                  NeighbourTally& tally) {
  if (!stats.source_kept.empty() && stats.source_kept[source] == 0) return;
  if (!stats.holding) tally_dense_row(stats.dense, source, tally);
  tally_folded_pairs(stats.folded, source, tally);
  tally_held_pairs(stats.held, index, source, stats.threshold2, tally);
}

// An empty tally that covers every item number.
NeighbourTally make_source_tally(const PairStats& stats) {
  NeighbourTally tally;
  tally.cells.count_limit = stats.tally_count_limit;
  fit_tally(tally, stats.items.ids.size());
  return tally;
}

// Sampled sources that each thread beside the first takes at least: below
// that, starting a thread and its tally costs more than it saves.
constexpr std::size_t kSamplesPerThread = 256;

// Bytes that folding would take, estimated from every kSampleStride-th
// source: numbers are handed out in order of first sight, so a stride
// samples popular and rare items alike. The samples are shared out among
// up to stats.threads threads, the first with `tally`, the others each
// with a tally of its own, while the intake waits; the sum is the same
// however they are shared.
std::size_t sample_fold_bytes(const PairStats& stats, const SourceIndex& index,
                              NeighbourTally& tally) {
  const std::size_t items = stats.items.ids.size();
  const std::size_t sampled = (items + kSampleStride - 1) / kSampleStride;
  const std::size_t workers = std::clamp<std::size_t>(
      sampled / kSamplesPerThread, 1, static_cast<std::size_t>(std::max(stats.threads, 1)));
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

// The item numbers in ascending id order: the order rows are written in.
std::vector<std::uint32_t> sources_by_id(const PairStats& stats) {
  const std::vector<ItemId>& ids = stats.items.ids;
  std::vector<std::uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  return order;
}

// A full batch: fold it when the tallies come out no larger than the folded
// tallies and held records together, else keep holding with twice the room.
// A forced fold happens whatever the sizes. The full fold is tried only
// when a sample says it will fit: giving up half way costs as much.
void fold_or_keep(PairStats& stats, bool forced) {
  forced |= stats.fold_every_batch;
  std::size_t limit = forced ? SIZE_MAX : folded_bytes(stats.folded) + held_bytes(stats.held);
  SourceIndex index =
      index_sources(stats.held, stats.items.ids.size(), stats.threshold1, stats.threads);
  NeighbourTally tally = make_source_tally(stats);
  FoldedPairs next;
  if ((forced || sample_fold_bytes(stats, index, tally) <= limit) &&
      fold_held_records(stats, index, limit, tally, next)) {
    stats.folded = std::move(next);
    clear_held_records(stats.held);
    ++stats.folds;
    // Every fold rewrites the folded tallies; hold at least as many tokens
    // as there are tallies, so that rewriting stays a fraction of the work.
    if (!stats.fold_every_batch) {
      stats.token_budget = std::max(stats.token_budget, stats.folded.entries.size());
    }
  } else {
    ++stats.batches_kept;
    stats.token_budget = 2 * stats.held.tokens.size();
  }
}

// Calls visit(source number, tally) for every source item with a neighbour,
// in ascending id order, each tally complete, on the calling thread.
template <typename Visit>
void for_each_source_row(const PairStats& stats, Visit visit) {
  SourceIndex index = index_sources(stats.held, stats.items.ids.size(), stats.threshold1);
  NeighbourTally tally = make_source_tally(stats);
  for (std::uint32_t source : sources_by_id(stats)) {
    tally_source(stats, index, source, tally);
    if (tally.touched_count > 0) visit(source, tally);
    clear_tally(tally);
  }
}

}  // namespace

PairStats make_pair_stats(float threshold1, float threshold2, std::size_t token_budget) {
  PairStats stats;
  stats.threshold1 = threshold1;
  stats.threshold2 = threshold2;
  stats.token_budget = std::max<std::size_t>(token_budget, 1);
  return stats;
}

void drop_unkept_items(std::vector<ItemScore>& tokens, float threshold1, float threshold2) {
  std::erase_if(tokens, [threshold1, threshold2](const ItemScore& token) {
    return !(token.score > threshold1 || token.score > threshold2);
  });
}

void accumulate_pairs(const std::vector<ItemScore>& kept, PairStats& stats) {
  accumulate_pairs(std::span<const ItemScore>(kept), stats);
}

void accumulate_pairs(std::span<const ItemScore> kept, PairStats& stats) {
  if (kept.size() < 2) return;
  stats.record.resize(kept.size());
  HeldToken* out = stats.record.data();
  if (!stats.holding) {
    // A small catalogue's ids are met over and over: a direct-mapped cache
    // before the id index saves mixing every id.
    IdCache& cache = stats.id_cache;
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
  std::vector<std::uint32_t>& group_of = stats.hold_scratch.group_of;
  const std::size_t items = stats.items.ids.size();
  if (stats.keeps_source) {
    // Decided once per item, as it is first numbered.
    for (std::size_t k = stats.source_kept.size(); k < items; ++k) {
      stats.source_kept.push_back(stats.keeps_source(stats.items.ids[k]) ? 1 : 0);
    }
  }
  if (group_of.size() < items) group_of.resize(items, 0);
  // Held offsets are 32-bit; dense rows hold a record the same way.
  const std::size_t bound = held_tokens_bound(stats.record.size());
  if (bound > kMaxHeldTokens) throw LimitError("2^30 kept tokens or more in a record");
  if (!stats.holding) {
    if (items <= stats.dense_items) {
      stats.dense.cells.count_limit = stats.tally_count_limit;
      fit_dense_pairs(stats.dense, items);
      add_dense_record(stats.dense, stats.record, stats.threshold1, stats.threshold2,
                       stats.hold_scratch);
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
  hold_record(stats.held, stats.record, stats.threshold1, stats.threshold2, stats.hold_scratch);
  if (stats.held.tokens.size() >= stats.token_budget) fold_or_keep(stats, false);
}

std::size_t estimate_fold_bytes(const PairStats& stats) {
  const SourceIndex index =
      index_sources(stats.held, stats.items.ids.size(), stats.threshold1, stats.threads);
  NeighbourTally tally = make_source_tally(stats);
  return sample_fold_bytes(stats, index, tally);
}

void release_intake_room(PairStats& stats) {
  stats.items.slots = {};
  stats.id_cache = {};
  stats.record = {};
  stats.hold_scratch = {};
}

namespace {

// Weights of the counts below kWeightTableSize.
std::vector<double> weight_table() {
  std::vector<double> weights(kWeightTableSize);
  for (std::size_t count = 0; count < kWeightTableSize; ++count) {
    weights[count] = pair_weight(static_cast<std::int64_t>(count));
  }
  return weights;
}

// What every thread shares while scoring.
struct ScoringPlan {
  const PairStats& stats;
  std::size_t row_limit;
  int threads;
  std::vector<double> weights = weight_table();
  SourceIndex index = index_sources(stats.held, stats.items.ids.size(), stats.threshold1, threads);
  std::vector<std::uint32_t> order = sources_by_id(stats);
};

// Tallies ahead that are fetched while a row's scores are ranked.
constexpr std::size_t kTallyLookahead = 16;

// Entries ahead whose id texts are fetched while a line is written.
constexpr std::size_t kTextLookahead = 8;

// Sources scored per chunk of work: a chunk's rows are held until their
// turn to be written.
constexpr std::size_t kChunk = 16;

// Chunks scored ahead of the one being committed, per thread: bounds the
// rows held.
constexpr std::size_t kAheadPerThread = 3;

std::size_t chunk_count(const ScoringPlan& plan) {
  return (plan.order.size() + kChunk - 1) / kChunk;
}

// What one thread needs to turn a source's tally into its best entries.
struct RowMaker {
  const ScoringPlan& plan;
  NeighbourTally tally = make_source_tally(plan.stats);
  std::vector<std::uint64_t> ranked = {};  // score rank << 32 | neighbour
  std::vector<std::uint64_t> scratch = {};
  std::vector<SimEntry> nans = {};  // dense neighbour number, NaN score

  float similarity(const PairStat& stat) const {
    double weight = static_cast<std::uint64_t>(stat.count) < kWeightTableSize
                        ? plan.weights[stat.count]
                        : pair_weight(stat.count);
    return weighted_similarity(stat, weight);
  }

  // Tallies `source` and leaves its best entries, best first, in
  // ranked[0, returned count), emptying the tally again.
  std::size_t rank(std::uint32_t source) {
    tally_source(plan.stats, plan.index, source, tally);
    const std::size_t limit = plan.row_limit;
    // Entries are gathered a few rows' worth at a time and cut to the best
    // `limit` whenever the room is full; an entry that ranks no higher
    // than the worst of those kept can only tie at the cut, so it is left
    // out (which of equal scores at the cut are kept is free).
    const std::size_t room = limit > SIZE_MAX / 4 ? SIZE_MAX : std::max<std::size_t>(4 * limit, 64);
    ranked.clear();
    nans.clear();
    bool cut = false;
    std::uint32_t worst = 0;
    TallyEntry* entries = tally.cells.entries.data();
    const std::span<const std::uint32_t> neighbours = touched_neighbours(tally);
    for (std::size_t k = 0; k < neighbours.size(); ++k) {
      // The tallies lie scattered in the order they were first touched.
      if (k + kTallyLookahead < neighbours.size()) {
        __builtin_prefetch(&entries[neighbours[k + kTallyLookahead]], 1);
      }
      const std::uint32_t neighbour = neighbours[k];
      float score = similarity(tally_of(tally, neighbour));
      // Each tally is emptied as it is read, while it is at hand.
      clear_cell(tally.cells, neighbour);
      std::uint32_t rank = score_rank(score);
      if (cut && rank <= worst) continue;
      // A NaN's rank has lost its bits, which are written.
      if (rank == 0) nans.push_back({neighbour, score});
      ranked.push_back(std::uint64_t{rank} << 32 | neighbour);
      if (ranked.size() >= room) {
        select_largest(ranked.data(), ranked.data() + ranked.size(), limit);
        ranked.resize(limit);
        worst = UINT32_MAX;
        for (std::uint64_t entry : ranked) {
          worst = std::min(worst, static_cast<std::uint32_t>(entry >> 32));
        }
        cut = true;
      }
    }
    tally.touched_count = 0;
    // Best first by integer ranks: cheaper than comparing floats with NaN
    // care, and equal scores may come in any order.
    std::size_t head = std::min(limit, ranked.size());
    select_largest(ranked.data(), ranked.data() + ranked.size(), limit);
    sort_by_rank(ranked.data(), ranked.data() + head, scratch);
    return head;
  }

  // The score of ranked entry `entry`.
  float score(std::uint64_t entry) const {
    auto rank = static_cast<std::uint32_t>(entry >> 32);
    if (rank != 0) return score_of_rank(rank);
    auto neighbour = static_cast<std::uint32_t>(entry);
    for (const SimEntry& nan : nans) {
      if (nan.item == neighbour) return nan.score;
    }
    return NAN;  // not reached: every NaN entry is noted
  }
};

}  // namespace

void score_pairs(const PairStats& stats, std::size_t row_limit, const SimRowSink& sink,
                 int threads) {
  const ScoringPlan plan{stats, row_limit, threads};
  const std::vector<ItemId>& ids = stats.items.ids;
  using Rows = std::vector<std::pair<ItemId, SimList>>;
  auto make_worker = [&plan, &ids] {
    return [&plan, &ids, maker = RowMaker{plan}](std::size_t chunk) mutable {
      Rows rows;
      const std::size_t end = std::min(plan.order.size(), (chunk + 1) * kChunk);
      for (std::size_t k = chunk * kChunk; k < end; ++k) {
        const std::uint32_t source = plan.order[k];
        std::size_t head = maker.rank(source);
        if (head > 0) {
          SimList& row = rows.emplace_back(ids[source], SimList{}).second;
          for (std::size_t e = 0; e < head; ++e) {
            auto neighbour = static_cast<std::uint32_t>(maker.ranked[e]);
            row.push_back({ids[neighbour], maker.score(maker.ranked[e])});
          }
        }
      }
      return rows;
    };
  };
  std::size_t ahead = kAheadPerThread * static_cast<std::size_t>(std::max(threads, 1));
  run_ordered_chunks<Rows>(chunk_count(plan), threads, ahead, make_worker, [&sink](Rows& rows) {
    for (auto& [item, row] : rows) sink(item, row);
  });
}

void write_scored_lines(const PairStats& stats, SimRowWriter& writer, int threads) {
  const ScoringPlan plan{stats, static_cast<std::size_t>(max_sim_list_len), threads};
  const std::vector<ItemId>& ids = stats.items.ids;
  const IdTexts neighbour_texts = make_id_texts(ids, ':');
  ScratchPool<SimLines> written;
  auto make_worker = [&] {
    return [&, maker = RowMaker{plan}](std::size_t chunk) mutable {
      SimLines lines = take_scratch(written);
      const std::size_t end = std::min(plan.order.size(), (chunk + 1) * kChunk);
      for (std::size_t k = chunk * kChunk; k < end; ++k) {
        const std::uint32_t source = plan.order[k];
        std::size_t head = maker.rank(source);
        if (head > 0) {
          const std::uint64_t* ranked = maker.ranked.data();
          append_sim_line(
              lines.text, ids[source], head, kIdTextRoom + kGeneral6Size,
              [&](char* at, std::size_t e) {
                // The texts lie scattered over a table larger than the caches.
                if (e + kTextLookahead < head) {
                  __builtin_prefetch(
                      &neighbour_texts
                           .slots[static_cast<std::uint32_t>(ranked[e + kTextLookahead])]);
                }
                at = append_id_text(at, neighbour_texts, static_cast<std::uint32_t>(ranked[e]));
                return write_general6(at, maker.score(ranked[e]));
              });
          lines.lengths.push_back(static_cast<std::int32_t>(head));
        }
      }
      return lines;
    };
  };
  std::size_t ahead = kAheadPerThread * static_cast<std::size_t>(std::max(threads, 1));
  run_ordered_chunks<SimLines>(chunk_count(plan), threads, ahead, make_worker,
                               [&writer, &written](SimLines& lines) {
                                 write_sim_lines(writer, lines);
                                 lines.text.clear();
                                 lines.lengths.clear();
                                 give_scratch(written, std::move(lines));
                               });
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
