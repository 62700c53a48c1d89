// Scoring: every source's tally turned into its best entries, rows handed
// over or written in ascending id order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>
#include <span>
#include <utility>

#include "cotally/cotally.h"
#include "cotally/row_selection.h"
#include "cotally/score_keys.h"
#include "cotally/source_tally.h"
#include "utils/concurrency/ordered_chunks.h"
#include "utils/concurrency/threads.h"
#include "utils/output/id_texts.h"
#include "utils/output/line_chunks.h"
#include "utils/output/sim_line.h"

namespace {

// Counts are small in practice; their weights are looked up, not recomputed.
constexpr std::size_t kWeightTableSize = 4096;

// Weights of the counts below kWeightTableSize.
std::vector<double> weight_table() {
  std::vector<double> weights(kWeightTableSize);
  for (std::size_t count = 0; count < kWeightTableSize; ++count) {
    weights[count] = pair_weight(static_cast<std::int64_t>(count));
  }
  return weights;
}

// Every item number in ascending id order.
std::vector<std::uint32_t> items_by_id(const std::vector<ItemId>& ids) {
  std::vector<std::uint32_t> by_id(ids.size());
  std::iota(by_id.begin(), by_id.end(), 0);
  if (!std::is_sorted(ids.begin(), ids.end())) {
    std::sort(by_id.begin(), by_id.end(),
              [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  }
  return by_id;
}

// An entry's tie, the lower half of its key: the complement of the
// neighbour's place in ascending id order, so that of equal scores the
// lower id has the larger key. The order of equal scores then depends on
// the ids alone, not on the order the items were first met in, and so is
// the same for a run that meets fewer records (a shard) or meets them on
// other threads. Once the items are numbered in id order (as
// release_intake_room leaves them), a place is the number itself.
struct Ties {
  bool by_number = false;
  std::vector<std::uint32_t> of_number;               // by item number, unless by_number
  std::vector<ItemId> sorted_ids;                     // by place, unless by_number
  const std::vector<ItemId>* numbered_ids = nullptr;  // by number

  // By place: the ids ascending.
  const std::vector<ItemId>& ids() const { return by_number ? *numbered_ids : sorted_ids; }
};

Ties make_ties(const std::vector<ItemId>& ids, const std::vector<std::uint32_t>& by_id) {
  Ties ties;
  if (std::is_sorted(ids.begin(), ids.end())) {
    ties.by_number = true;
    ties.numbered_ids = &ids;
    return ties;
  }
  ties.of_number.resize(ids.size());
  ties.sorted_ids.resize(ids.size());
  for (std::size_t place = 0; place < by_id.size(); ++place) {
    ties.of_number[by_id[place]] = ~static_cast<std::uint32_t>(place);
    ties.sorted_ids[place] = ids[by_id[place]];
  }
  return ties;
}

// The tie of the item numbered `number`.
std::uint32_t tie_of(const Ties& ties, std::uint32_t number) {
  return ties.by_number ? ~number : ties.of_number[number];
}

// The id of the neighbour whose tie is `tie`.
ItemId id_of_tie(const Ties& ties, std::uint32_t tie) { return ties.ids()[~tie]; }

// The numbers of the sources scored, in ascending id order.
std::vector<std::uint32_t> scored_sources(const PairStats& stats,
                                          std::vector<std::uint32_t> by_id) {
  // A run that keeps some sources has no rows for the others: scoring
  // need not step over them.
  std::erase_if(by_id, [&stats](std::uint32_t a) { return !keeps_number(stats.sources, a); });
  return by_id;
}

// What every thread shares while scoring.
struct ScoringPlan {
  const PairStats& stats;
  std::size_t row_limit;
  int threads;
  std::vector<double> weights = weight_table();
  SourceIndex index = index_pair_sources(stats, threads);
  std::vector<std::uint32_t> by_id = items_by_id(stats.items.ids);
  Ties ties = make_ties(stats.items.ids, by_id);
  std::vector<std::uint32_t> order = scored_sources(stats, std::move(by_id));
};

// Tallies ahead that are fetched while a row's scores are ranked.
constexpr std::size_t kTallyLookahead = 16;

// Entries ahead whose id texts are fetched while a line is written.
constexpr std::size_t kTextLookahead = 24;

// Sources scored per chunk of work: a chunk's rows are held until their
// turn to be written.
constexpr std::size_t kChunk = 8;

// Chunks scored ahead of the one being committed, per thread: bounds the
// rows held. A thread's share of the window is then three times the work of
// the costliest chunk not ranked early (kChunk sources of kEarlyCost
// means): writes to a file stall now and then, and the threads go on
// meanwhile (at 8, on 15 threads they waited for most of the writing).
constexpr std::size_t kAheadPerThread = 24;

std::size_t chunk_count(const ScoringPlan& plan) {
  return (plan.order.size() + kChunk - 1) / kChunk;
}

// What one thread needs to turn a source's tally into its best entries.
struct RowMaker {
  explicit RowMaker(const ScoringPlan& plan_)
      : plan(plan_),
        tally(make_source_tally(plan_.stats)),
        // Uninitialised: only the slots a row uses take memory.
        keys(std::make_unique_for_overwrite<std::uint64_t[]>(plan_.stats.items.ids.size() + 1)),
        odd_slots(std::make_unique_for_overwrite<SimEntry[]>(plan_.stats.items.ids.size() + 1)) {}

  const ScoringPlan& plan;
  NeighbourTally tally;
  // keys[0, key_count): score rank << 32 | tie, the row being ranked.
  std::unique_ptr<std::uint64_t[]> keys;
  std::size_t key_count = 0;
  // odd_slots[0, odd_count): the tie and score of the scores whose rank
  // does not give them back (NaN, -0).
  std::unique_ptr<SimEntry[]> odd_slots;
  std::size_t odd_count = 0;
  std::vector<std::uint64_t> scratch = {};

  double weight(std::int64_t count) const {
    return static_cast<std::uint64_t>(count) < kWeightTableSize ? plan.weights[count]
                                                                : pair_weight(count);
  }

  // The touched tallies, gathered in the order they were first touched
  // (each emptied while it is at hand) and then scored side by side into
  // their keys; the NaN scores noted. The touched list, read once, takes
  // the neighbours' ties in its place: their numbers' complements when
  // the numbers follow the ids, else looked up.
  template <bool kByNumber>
  void key_touched() {
    TallyEntry* entries = tally.cells.entries.data();
    const std::uint32_t* tie_of = plan.ties.of_number.data();
    std::uint32_t* touched = tally.touched.get();
    const std::size_t count = tally.touched_count;
    std::uint64_t* out = keys.get();
    for (std::size_t k = 0; k < count; ++k) {
      // The tallies and ties lie scattered.
      if (k + kTallyLookahead < count) {
        __builtin_prefetch(&entries[touched[k + kTallyLookahead]], 1);
        if constexpr (!kByNumber) __builtin_prefetch(&tie_of[touched[k + kTallyLookahead]]);
      }
      const std::uint32_t neighbour = touched[k];
      out[k] = tally_bits(entries[neighbour]);
      entries[neighbour] = kUntouched;
      if constexpr (kByNumber) {
        touched[k] = ~neighbour;
      } else {
        touched[k] = tie_of[neighbour];
      }
    }
    key_count = count;
    odd_count = make_score_keys(out, touched, key_count, plan.weights, odd_slots.get());
    tally.touched_count = 0;
  }

  // key_touched for a tally whose counts were carried past 2^31 (looked
  // for once per source): one at a time.
  void key_touched_carried() {
    const std::span<const std::uint32_t> neighbours = touched_neighbours(tally);
    std::size_t odd = 0;
    for (std::size_t k = 0; k < neighbours.size(); ++k) {
      const std::uint32_t neighbour = neighbours[k];
      const PairStat stat = tally_of(tally, neighbour);
      clear_cell(tally.cells, neighbour);
      const float score = weighted_similarity(stat, weight(stat.count));
      const std::uint32_t tie = tie_of(plan.ties, neighbour);
      keys[k] = std::uint64_t{score_rank(score)} << 32 | tie;
      odd_slots[odd] = {tie, score};
      odd += rank_loses_score(score);
    }
    key_count = neighbours.size();
    odd_count = odd;
    tally.touched_count = 0;
  }

  // Tallies `source` and leaves its best entries, best first, in
  // keys[0, returned count), emptying the tally again.
  std::size_t rank(std::uint32_t source) {
    tally_source(plan.stats, plan.index, source, tally);
    if (!tally.cells.carried.empty()) {
      key_touched_carried();
    } else if (plan.ties.by_number) {
      key_touched<true>();
    } else {
      key_touched<false>();
    }
    const std::size_t limit = plan.row_limit;
    // The keys are taken a few rows' worth at a time and cut to the best
    // `limit` whenever the room is full; a key below the worst of those
    // kept can never be among the best, so it is left out. Keys are
    // distinct and ordered by score, then id, so the row kept is the same
    // however the keys came in. Most rows fit the room and meet one
    // selection.
    const std::size_t room = limit > SIZE_MAX / 4 ? SIZE_MAX : std::max<std::size_t>(4 * limit, 64);
    std::uint64_t* ranked = keys.get();
    const std::size_t keys_made = key_count;
    std::size_t size = keys_made;
    if (keys_made >= room) {
      // The first room's worth is cut at once; each key after it is stored
      // and counted only when it ranks above the worst of those kept.
      std::uint64_t worst = 0;
      auto cut_to_limit = [&] {
        select_largest(ranked, ranked + size, limit);
        size = limit;
        worst = UINT64_MAX;
        for (std::size_t e = 0; e < size; ++e) worst = std::min(worst, ranked[e]);
      };
      size = room;
      cut_to_limit();
      for (std::size_t k = room; k < keys_made; ++k) {
        const std::uint64_t key = ranked[k];
        ranked[size] = key;
        size += key > worst;
        if (size >= room) cut_to_limit();
      }
    }
    // Best first by integer keys: cheaper than comparing floats with NaN
    // care, equal scores by ascending id.
    const std::size_t head = std::min(limit, size);
    select_largest(ranked, ranked + size, limit);
    sort_by_rank(ranked, ranked + head, scratch);
    return head;
  }

  std::span<const SimEntry> odd_scores() const { return {odd_slots.get(), odd_count}; }
};

// A source's best entries, best first (score rank << 32 | tie), and
// the scores noted while they were ranked whose rank does not give them
// back (NaN, -0).
struct RankedRow {
  std::span<const std::uint64_t> ranked;
  std::span<const SimEntry> odd;

  // The score of ranked entry `entry`.
  float score(std::uint64_t entry) const {
    auto rank = static_cast<std::uint32_t>(entry >> 32);
    if (rank != 0 && rank != kZeroRank) return score_of_rank(rank);
    auto tie = static_cast<std::uint32_t>(entry);
    for (const SimEntry& noted : odd) {
      if (noted.item == tie) return noted.score;
    }
    return rank == 0 ? NAN : 0.0f;  // a NaN is always noted; +0 never is
  }
};

// Rows are written in id order, a window of chunks at a time: a source
// that costs many chunks' work would hold the window up while the other
// threads wait. The costliest are therefore ranked first, on all threads,
// and kept until their turn (their best entries only, a few KB each).
struct EarlyRows {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> slot_of;  // by source number; empty when none are early
  std::vector<std::vector<std::uint64_t>> ranked;
  std::vector<std::vector<SimEntry>> odd;
};

// At most one source in this many is ranked early, which bounds the rows kept.
constexpr std::size_t kMostEarlyPer = 64;

// Sources that cost more than this many times the mean are ranked early.
constexpr std::uint64_t kEarlyCost = 8;

// A source's work: the tokens of its held records (their number times the
// mean record length) and its folded entries; none for a source that a
// sharded run leaves to another shard.
std::vector<std::uint64_t> source_costs(const ScoringPlan& plan) {
  const PairStats& stats = plan.stats;
  const std::size_t items = stats.items.ids.size();
  const std::uint64_t record_tokens = std::max<std::uint64_t>(
      1, stats.held.tokens.size() / std::max<std::size_t>(1, stats.held.records));
  std::vector<std::uint64_t> costs(items, 0);
  for (std::uint32_t a = 0; a < items; ++a) {
    if (!keeps_number(stats.sources, a)) continue;
    if (std::size_t{a} + 1 < plan.index.begin.size()) {
      costs[a] += (plan.index.begin[a + 1] - plan.index.begin[a]) * record_tokens;
    }
    costs[a] += folded_row(stats.folded, a).size();
  }
  return costs;
}

// The sources that cost more than kEarlyCost times the mean, costliest
// first, at most one in kMostEarlyPer.
std::vector<std::uint32_t> costly_sources(const ScoringPlan& plan) {
  const std::vector<std::uint64_t> costs = source_costs(plan);
  std::uint64_t total = 0;
  for (std::uint64_t cost : costs) total += cost;
  std::vector<std::uint32_t> costly;
  for (std::size_t a = 0; a < costs.size(); ++a) {
    if (costs[a] * costs.size() > kEarlyCost * total) {
      costly.push_back(static_cast<std::uint32_t>(a));
    }
  }
  std::sort(costly.begin(), costly.end(), [&costs](std::uint32_t a, std::uint32_t b) {
    return costs[a] != costs[b] ? costs[a] > costs[b] : a < b;
  });
  costly.resize(std::min(costly.size(), costs.size() / kMostEarlyPer));
  return costly;
}

// Ranks the costly sources on the plan's threads, each taking the next
// costliest left; none when there is one thread, which never waits.
EarlyRows rank_costly_sources(const ScoringPlan& plan) {
  EarlyRows early;
  if (plan.threads <= 1) return early;
  const std::vector<std::uint32_t> costly = costly_sources(plan);
  if (costly.empty()) return early;
  early.slot_of.assign(plan.stats.items.ids.size(), EarlyRows::kNone);
  early.ranked.resize(costly.size());
  early.odd.resize(costly.size());
  std::atomic<std::size_t> next{0};
  const int threads =
      static_cast<int>(std::min(costly.size(), static_cast<std::size_t>(plan.threads)));
  run_on_threads(threads, [&](int, int) {
    RowMaker maker{plan};
    for (std::size_t k; (k = next++) < costly.size();) {
      std::size_t head = maker.rank(costly[k]);
      early.ranked[k].assign(maker.keys.get(), maker.keys.get() + head);
      early.odd[k].assign(maker.odd_scores().begin(), maker.odd_scores().end());
    }
  });
  for (std::size_t k = 0; k < costly.size(); ++k) {
    early.slot_of[costly[k]] = static_cast<std::uint32_t>(k);
  }
  return early;
}

// The best entries of `source`: ranked early, or ranked now by `maker`.
RankedRow ranked_row(RowMaker& maker, const EarlyRows& early, std::uint32_t source) {
  if (!early.slot_of.empty() && early.slot_of[source] != EarlyRows::kNone) {
    const std::uint32_t slot = early.slot_of[source];
    return {early.ranked[slot], early.odd[slot]};
  }
  std::size_t head = maker.rank(source);
  return {{maker.keys.get(), head}, maker.odd_scores()};
}

}  // namespace

void score_pairs(const PairStats& stats, std::size_t row_limit, const SimRowSink& sink,
                 int threads) {
  const ScoringPlan plan{stats, row_limit, threads};
  const EarlyRows early = rank_costly_sources(plan);
  const std::vector<ItemId>& ids = stats.items.ids;
  using Rows = std::vector<std::pair<ItemId, SimList>>;
  auto make_worker = [&plan, &early, &ids] {
    return [&plan, &early, &ids, maker = RowMaker{plan}](std::size_t chunk) mutable {
      Rows rows;
      const std::size_t end = std::min(plan.order.size(), (chunk + 1) * kChunk);
      for (std::size_t k = chunk * kChunk; k < end; ++k) {
        const std::uint32_t source = plan.order[k];
        const RankedRow ranked = ranked_row(maker, early, source);
        if (!ranked.ranked.empty()) {
          SimList& row = rows.emplace_back(ids[source], SimList{}).second;
          for (std::uint64_t entry : ranked.ranked) {
            row.push_back(
                {id_of_tie(plan.ties, static_cast<std::uint32_t>(entry)), ranked.score(entry)});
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
  const EarlyRows early = rank_costly_sources(plan);
  const std::vector<ItemId>& ids = stats.items.ids;
  // By place in id order: ~tie.
  const IdTexts neighbour_texts = make_id_texts(plan.ties.ids(), ':');
  auto make_maker = [&]() -> LineChunkMaker {
    // Shared, as a maker is copyable; each thread has its own.
    return [&, maker = std::make_shared<RowMaker>(plan)](std::size_t chunk, SimLines& lines) {
      const std::size_t end = std::min(plan.order.size(), (chunk + 1) * kChunk);
      for (std::size_t k = chunk * kChunk; k < end; ++k) {
        const std::uint32_t source = plan.order[k];
        const RankedRow row = ranked_row(*maker, early, source);
        const std::size_t head = row.ranked.size();
        if (head > 0) {
          const std::uint64_t* ranked = row.ranked.data();
          // The texts lie scattered over a table larger than the caches:
          // each is fetched kTextLookahead entries ahead, both its lines
          // when it spans two, the first ones before the line begins.
          auto fetch_text = [&](std::size_t e) {
            const char* text = neighbour_texts.slots[~static_cast<std::uint32_t>(ranked[e])].text;
            __builtin_prefetch(text);
            __builtin_prefetch(text + sizeof(IdTexts::Slot) - 1);
          };
          for (std::size_t e = 0; e < std::min(head, kTextLookahead); ++e) fetch_text(e);
          append_sim_line(lines.text, ids[source], head, kIdTextRoom + kGeneral6Size,
                          [&](char* at, std::size_t e) {
                            if (e + kTextLookahead < head) fetch_text(e + kTextLookahead);
                            at = append_id_text(at, neighbour_texts,
                                                ~static_cast<std::uint32_t>(ranked[e]));
                            return write_general6(at, row.score(ranked[e]));
                          });
          lines.lengths.push_back(static_cast<std::int32_t>(head));
        }
      }
    };
  };
  std::size_t ahead = kAheadPerThread * static_cast<std::size_t>(std::max(threads, 1));
  write_line_chunks(writer, chunk_count(plan), threads, ahead, make_maker);
}
