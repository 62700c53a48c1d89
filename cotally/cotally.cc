#include "cotally/cotally.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "cotally/row_selection.h"

namespace {

// Counts are small in practice; their weights are looked up, not recomputed.
constexpr std::size_t kWeightTableSize = 4096;

// Every how many sources the size of a fold is estimated from.
constexpr std::uint32_t kSampleStride = 64;

// The tallies of `source`: its folded row, then its held records.
void tally_source(const PairStats& stats, const SourceIndex& index, std::uint32_t source,
                  NeighbourTally& tally) {
  tally_folded_pairs(stats.folded, source, tally);
  tally_held_pairs(stats.held, index, source, stats.threshold2, tally);
}

// Bytes that folding would take, estimated from every kSampleStride-th
// source: numbers are handed out in order of first sight, so a stride
// samples popular and rare items alike.
std::size_t estimate_folded_bytes(const PairStats& stats, const SourceIndex& index,
                                  NeighbourTally& tally) {
  std::size_t items = stats.items.ids.size();
  std::size_t entries = 0, sampled = 0;
  for (std::uint32_t source = 0; source < items; source += kSampleStride, ++sampled) {
    tally_source(stats, index, source, tally);
    entries += tally.touched_count;
    clear_tally(tally);
  }
  std::size_t estimate = sampled == 0 ? 0 : entries * items / sampled;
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

// An empty tally that covers every item number.
NeighbourTally make_source_tally(const PairStats& stats) {
  NeighbourTally tally;
  tally.count_limit = stats.tally_count_limit;
  fit_tally(tally, stats.items.ids.size());
  return tally;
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
  SourceIndex index = index_sources(stats.held, stats.items.ids.size(), stats.threshold1);
  NeighbourTally tally = make_source_tally(stats);
  FoldedPairs next;
  if ((forced || estimate_folded_bytes(stats, index, tally) <= limit) &&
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
// in ascending id order, each tally complete. A source's row reads nothing
// but shared data that no longer changes and its own tally, so sources can
// be shared out among threads, each with a tally of its own.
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

void collect_kept_items(const std::vector<ItemScore>& decoded, float threshold1, float threshold2,
                        std::vector<ItemScore>& kept) {
  kept.clear();
  for (const ItemScore& token : decoded) {
    if (token.score > threshold1 || token.score > threshold2) kept.push_back(token);
  }
}

void accumulate_pairs(const std::vector<ItemScore>& kept, PairStats& stats) {
  if (kept.size() < 2) return;
  stats.record.clear();
  for (const ItemScore& token : kept) {
    stats.record.push_back({find_or_add(stats.items, token.item), token.score});
  }
  std::vector<std::uint32_t>& group_of = stats.hold_scratch.group_of;
  if (group_of.size() < stats.items.ids.size()) group_of.resize(stats.items.ids.size(), 0);
  if (stats.record.size() >= kMaxHeldTokens) {
    throw std::length_error("more than 2^32 - 2 tokens in a record");
  }
  // Token offsets are 32-bit: a batch that would outgrow them is folded.
  if (stats.held.tokens.size() + stats.record.size() + 1 > kMaxHeldTokens) {
    fold_or_keep(stats, true);
  }
  hold_record(stats.held, stats.record, stats.threshold1, stats.threshold2, stats.hold_scratch);
  if (stats.held.tokens.size() >= stats.token_budget) fold_or_keep(stats, false);
}

namespace {

// What one thread needs to turn a source's tally into its row.
struct RowMaker {
  const PairStats& stats;
  const std::vector<double>& weights;
  std::size_t row_limit;
  std::vector<std::uint64_t> ranked;  // score rank << 32 | neighbour
  std::vector<std::uint64_t> scratch;

  float similarity(const PairStat& stat) const {
    double weight = static_cast<std::uint64_t>(stat.count) < kWeightTableSize
                        ? weights[stat.count]
                        : pair_weight(stat.count);
    return weighted_similarity(stat, weight);
  }

  void make(const NeighbourTally& tally, SimList& row) {
    const std::vector<ItemId>& ids = stats.items.ids;
    std::span<const std::uint32_t> neighbours = touched_neighbours(tally);
    ranked.resize(neighbours.size());
    for (std::size_t k = 0; k < neighbours.size(); ++k) {
      std::uint64_t rank = score_rank(similarity(tally_of(tally, neighbours[k])));
      ranked[k] = rank << 32 | neighbours[k];
    }
    // Best first by integer ranks: cheaper than comparing floats with NaN
    // care, and equal scores may come in any order.
    std::uint64_t* head = ranked.data() + std::min(row_limit, ranked.size());
    select_largest(ranked.data(), ranked.data() + ranked.size(), row_limit);
    sort_by_rank(ranked.data(), head, scratch);
    row.clear();
    for (const std::uint64_t* entry = ranked.data(); entry != head; ++entry) {
      auto neighbour = static_cast<std::uint32_t>(*entry);
      row.push_back({ids[neighbour], similarity(tally_of(tally, neighbour))});
    }
  }
};

// Sources in chunks, scored by any thread and handed to the sink in order.
struct RowQueue {
  std::mutex lock;
  std::mutex writing;  // held by the thread handing rows to the sink
  std::condition_variable moved;
  std::size_t next = 0;                                       // next chunk to score
  std::size_t committed = 0;                                  // chunks handed to the sink
  std::vector<std::vector<std::pair<ItemId, SimList>>> rows;  // per chunk
  std::vector<char> ready;
  bool failed = false;
  std::exception_ptr error;
};

}  // namespace

void score_pairs(const PairStats& stats, std::size_t row_limit, const SimRowSink& sink,
                 int threads) {
  std::vector<double> weights(kWeightTableSize);
  for (std::size_t count = 0; count < kWeightTableSize; ++count) {
    weights[count] = pair_weight(static_cast<std::int64_t>(count));
  }
  const std::vector<ItemId>& ids = stats.items.ids;
  const std::size_t items = ids.size();
  const SourceIndex index = index_sources(stats.held, items, stats.threshold1);
  const std::vector<std::uint32_t> order = sources_by_id(stats);

  constexpr std::size_t kChunk = 64;
  const std::size_t chunks = (items + kChunk - 1) / kChunk;
  const int workers = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), chunks)));
  // Chunks scored ahead of the sink, at most: bounds the rows held.
  const std::size_t ahead = 4 * static_cast<std::size_t>(workers);
  RowQueue queue;
  queue.rows.resize(chunks);
  queue.ready.assign(chunks, 0);

  auto work = [&] {
    try {
      RowMaker maker{stats, weights, row_limit, {}, {}};
      NeighbourTally tally = make_source_tally(stats);
      for (;;) {
        std::size_t chunk;
        {
          std::unique_lock<std::mutex> hold(queue.lock);
          queue.moved.wait(hold, [&] {
            return queue.failed || queue.next >= chunks || queue.next < queue.committed + ahead;
          });
          if (queue.failed || queue.next >= chunks) return;
          chunk = queue.next++;
        }
        std::vector<std::pair<ItemId, SimList>> done;
        const std::size_t end = std::min(items, (chunk + 1) * kChunk);
        for (std::size_t k = chunk * kChunk; k < end; ++k) {
          const std::uint32_t source = order[k];
          tally_source(stats, index, source, tally);
          if (tally.touched_count > 0) {
            done.emplace_back(ids[source], SimList{});
            maker.make(tally, done.back().second);
          }
          clear_tally(tally);
        }
        {
          std::lock_guard<std::mutex> hold(queue.lock);
          queue.rows[chunk].swap(done);
          queue.ready[chunk] = 1;
        }
        // One thread at a time writes the chunks that are ready, in source
        // order; the others go on scoring meanwhile.
        std::unique_lock<std::mutex> writing(queue.writing, std::try_to_lock);
        while (writing.owns_lock()) {
          std::vector<std::pair<ItemId, SimList>> next;
          {
            std::lock_guard<std::mutex> hold(queue.lock);
            if (!queue.failed && queue.committed < chunks && queue.ready[queue.committed]) {
              next.swap(queue.rows[queue.committed]);
            } else {
              writing.unlock();
              break;
            }
          }
          for (auto& [item, row] : next) sink(item, row);
          std::lock_guard<std::mutex> hold(queue.lock);
          ++queue.committed;
          queue.moved.notify_all();
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(queue.lock);
      if (!queue.error) queue.error = std::current_exception();
      queue.failed = true;
      queue.moved.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (queue.error) std::rethrow_exception(queue.error);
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
