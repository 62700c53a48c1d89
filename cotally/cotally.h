// The cotally model: counts and score sums of co-occurring ordered item
// pairs, and their similarity ln(1.5 * count) * (score_sum / count).
//
// While the catalogue is small, every record is added at once to dense
// per-source rows of tallies. Past that, memory follows the smaller of the
// kept tokens and the distinct pairs: records are held as compact tokens up
// to a budget; a full batch of held records is folded into per-source pair
// tallies when those come out no larger than what is held, and otherwise
// kept (with a doubled budget). Scoring then tallies one source item at a
// time: its folded row first, then its held records in input order, so that
// every pair receives its additions in the defined order. Sources are
// independent of each other in both passes.
#ifndef COTALLY_COTALLY_H_
#define COTALLY_COTALLY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cotally/dense_pairs.h"
#include "cotally/folded_pairs.h"
#include "cotally/held_records.h"
#include "cotally/pair_stat.h"
#include "utils/output/sim_writer.h"
#include "utils/records/id_index.h"
#include "utils/types.h"

// Tokens held before the first fold is tried.
inline constexpr std::size_t kDefaultTokenBudget = std::size_t{1} << 22;

// The dense numbers of recently met ids, one slot per hash of the id.
struct IdCache {
  struct Slot {
    ItemId id = 0;
    std::uint32_t number = IdIndex::kEmpty;  // kEmpty while unused
  };
  std::vector<Slot> slots = std::vector<Slot>(1024);
};

inline std::size_t id_cache_slot(ItemId id) {
  return static_cast<std::size_t>((id * 0x9e3779b97f4a7c15u) >> 54);
}

// What a run is asked to do: its thresholds, and the knobs that the tests
// lower to reach the rare paths on small inputs. Read, never changed, by
// the model.
struct PairOptions {
  float threshold1 = 0.0f;
  float threshold2 = 0.0f;
  std::size_t token_budget = kDefaultTokenBudget;  // held tokens at which the first fold is tried
  bool fold_every_batch = false;  // fold each full batch whatever the sizes (for testing)
  std::uint32_t tally_count_limit = kTallyCountLimit;  // lower only to test carrying
  std::size_t dense_items = kDenseItems;  // most items tallied densely (lower only to test)
  int threads = 1;                        // threads that deciding a fold may use
};

// The sources a run that shares them out tallies and scores, so that it
// holds the tallies of its own alone. Without `keeps`, every source.
struct SourceFilter {
  std::function<bool(ItemId)> keeps;
  std::vector<std::uint8_t> kept;  // by item number, decided as items are numbered
};

// Whether the source numbered `number` is tallied and scored.
inline bool keeps_number(const SourceFilter& filter, std::uint32_t number) {
  return filter.kept.empty() || filter.kept[number] != 0;
}

// Scratch that only adding records needs, given back by release_intake_room.
struct IntakeRoom {
  IdCache id_cache;                 // in front of the item numbering while dense
  std::vector<HeldToken> record;    // the current record, numbered
  std::vector<std::uint8_t> roles;  // its tokens' roles, classified once
  HoldScratch hold;
};

struct PairStats {
  PairOptions options;
  SourceFilter sources;
  // The state of the run, from here on.
  std::size_t fold_budget = kDefaultTokenBudget;  // held tokens that trigger the next fold
  bool holding = false;                           // past dense_items: records are held and folded
  IdIndex items = make_id_index(1 << 16);         // dense numbers of the items met
  DensePairs dense;                               // the tallies while not holding
  FoldedPairs folded;                             // tallies of the folded batches
  HeldRecords held;                               // the records held since the last fold
  std::int64_t folds = 0;                         // batches folded
  std::int64_t batches_kept = 0;                  // folds declined as the larger
  IntakeRoom intake;
};

// Empty tallies for the given thresholds; `token_budget` (at least 1) is
// the number of held tokens at which the first fold is tried.
PairStats make_pair_stats(float threshold1, float threshold2,
                          std::size_t token_budget = kDefaultTokenBudget);

// Empty tallies for `options` (a token_budget of 0 counts as 1).
PairStats make_pair_stats(const PairOptions& options);

// Drops, in place, the tokens scoring above neither threshold1 nor
// threshold2 (NaN above none); the rest, the kept ones, stay in line order.
void drop_unkept_items(std::vector<ItemScore>& tokens, float threshold1, float threshold2);

// Adds one record's contributions, as if by: for positions i then j of
// `kept` holding different items, score_j under (item_i, item_j) when
// score_i > threshold1 and score_j > threshold2, then score_i under
// (item_j, item_i) when score_j > threshold1 and score_i > threshold2; each
// addition is one float addition to that pair's sum.
void accumulate_pairs(const std::vector<ItemScore>& kept, PairStats& stats);
void accumulate_pairs(std::span<const ItemScore> kept, PairStats& stats);

// accumulate_pairs once the record of `size` (at least 2) tokens is
// numbered: stats.items holds every item numbered up to it, and
// stats.intake.record the record itself unless it is held. `held_form`, when set,
// is what hold_record would append for it, made beforehand (elsewhere).
void add_numbered_record(PairStats& stats, std::size_t size,
                         const std::span<const HeldToken>* held_form);

// The bytes that folding the records held now would take, as estimated
// before a fold is tried: from a sample of the sources, on up to
// options.threads threads, the same whatever their number. Exposed for the
// tests.
std::size_t estimate_fold_bytes(const PairStats& stats);

// Gives back the room that only adding records needs (the id lookup
// table, scratch), decides the source filter for the items numbered since
// the last record, and renumbers the items in ascending id order, the
// order rows are written in (which scoring then reads off the numbers);
// no record may be added afterwards.
void release_intake_room(PairStats& stats);

// Receives one similarity row: a source item and its entries.
using SimRowSink = std::function<void(ItemId item, SimList& list)>;

// Hands `sink` the row of every source item with a neighbour, in ascending
// id order: the row_limit (at least 1) best entries (neighbour,
// (float)(ln(count * 1.5) * (double)(score_sum / (float)count))), best first,
// equal scores (NaN after every number) by ascending neighbour id, which
// also decides which equal scores at the cut are kept. Rows are
// scored on `threads` threads; `sink` is called by one of them at a time,
// in order, so the rows are the same whatever the count. An exception from
// `sink` or from scoring stops all and is rethrown.
void score_pairs(const PairStats& stats, std::size_t row_limit, const SimRowSink& sink,
                 int threads = 1);

// Writes the line of every source item with a neighbour through `writer`,
// in ascending id order: its max_sim_list_len best entries, as score_pairs
// makes them, in the writer's format. Rows are scored and formatted on
// `threads` threads and written in order by one of them at a time, so the
// output is the same whatever the count. Throws IoError on a failed write.
void write_scored_lines(const PairStats& stats, SimRowWriter& writer, int threads = 1);

// Hands `visit` every pair's final tally, sources in ascending id order.
void tally_pairs(
    const PairStats& stats,
    const std::function<void(ItemId source, ItemId neighbour, const PairStat& stat)>& visit);

#endif  // COTALLY_COTALLY_H_
