#include "cotally/dense_pairs.h"

#include <algorithm>

#include "cotally/token_roles.h"

namespace {

// Rows start this wide and double as items come.
constexpr std::size_t kFirstWidth = 64;

// Adds b's score twice to the pair of `row`'s source and b, for every
// neighbour b of the record but the source itself (at `own`): no count
// can pass the limit, so none is checked.
inline void add_to_row(TallyEntry* row, const HeldToken* own, const HeldToken* neighbour,
                       float score) {
  if (neighbour == own) return;
  TallyEntry& entry = row[neighbour->item];
  entry.count += 2;
  entry.score_sum = entry.score_sum + score + score;
}

// A record whose items are all distinct: pair (a, b) gets b's score twice,
// by the forward and the reverse step of their two positions, and nothing
// else from this record, so the pairs may be visited in any order. While
// no count can pass the limit, two sources' rows are filled in one pass
// over the neighbours: their updates are independent and overlap, and
// each neighbour is looked at once for both.
void add_plain_record(DensePairs& dense, const std::vector<HeldToken>& record,
                      const std::uint8_t* roles) {
  TallyEntry* entries = dense.cells.entries.data();
  const std::size_t width = dense.width;
  const std::uint32_t limit = dense.cells.count_limit;
  const HeldToken* first = record.data();
  const HeldToken* last = first + record.size();
  if (dense.count_bound + 2 <= limit) {
    dense.count_bound += 2;
    const HeldToken* pending = nullptr;
    for (const HeldToken* source = first; source != last; ++source) {
      if (!is_source(roles[source - first])) continue;
      if (pending == nullptr) {
        pending = source;
        continue;
      }
      TallyEntry* row0 = entries + std::size_t{pending->item} * width;
      TallyEntry* row1 = entries + std::size_t{source->item} * width;
      for (const HeldToken* neighbour = first; neighbour != last; ++neighbour) {
        if (!is_neighbour(roles[neighbour - first])) continue;
        const float score = neighbour->score;
        add_to_row(row0, pending, neighbour, score);
        add_to_row(row1, source, neighbour, score);
      }
      pending = nullptr;
    }
    if (pending != nullptr) {
      TallyEntry* row = entries + std::size_t{pending->item} * width;
      for (const HeldToken* neighbour = first; neighbour != last; ++neighbour) {
        if (is_neighbour(roles[neighbour - first])) {
          add_to_row(row, pending, neighbour, neighbour->score);
        }
      }
    }
    return;
  }
  for (const HeldToken* source = first; source != last; ++source) {
    if (!is_source(roles[source - first])) continue;
    TallyEntry* row = entries + std::size_t{source->item} * width;
    for (const HeldToken* neighbour = first; neighbour != last; ++neighbour) {
      if (neighbour == source || !is_neighbour(roles[neighbour - first])) continue;
      TallyEntry& entry = row[neighbour->item];
      add_count(dense.cells, static_cast<std::size_t>(&entry - entries), entry, 2, limit);
      entry.score_sum = entry.score_sum + neighbour->score + neighbour->score;
    }
  }
}

// A record that repeats an item, while no count can pass the limit: every
// pair's tally is at hand, so the defined loop itself is the cheapest way
// to add its contributions in their order.
void add_repeating_record(DensePairs& dense, const std::vector<HeldToken>& record,
                          const std::uint8_t* roles) {
  TallyEntry* entries = dense.cells.entries.data();
  const std::size_t width = dense.width;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const HeldToken& first = record[i];
    const bool first_source = is_source(roles[i]);
    const bool first_neighbour = is_neighbour(roles[i]);
    TallyEntry* row = entries + std::size_t{first.item} * width;
    for (std::size_t j = 0; j < record.size(); ++j) {
      const HeldToken& second = record[j];
      if (second.item == first.item) continue;
      if (first_source && is_neighbour(roles[j])) {
        TallyEntry& entry = row[second.item];
        ++entry.count;
        entry.score_sum += second.score;
      }
      if (first_neighbour && is_source(roles[j])) {
        TallyEntry& entry = entries[std::size_t{second.item} * width + first.item];
        ++entry.count;
        entry.score_sum += first.score;
      }
    }
  }
}

// The longest record that repeats an item whose pairs are added by the
// defined loop itself, which then costs less than grouping the record.
constexpr std::uint64_t kLoopedRecordTokens = 256;

// A record that repeats an item: held on its own and tallied one source at
// a time, each source's tally seeded from its dense row.
void add_grouped_record(DensePairs& dense, const std::vector<HeldToken>& record,
                        const std::uint8_t* roles, HoldScratch& scratch) {
  // A pair of items met m and n times gets 2 m n contributions at most; a
  // record holds fewer than 2^30 tokens, so this cannot wrap.
  const std::uint64_t size = record.size();
  // A long one is grouped all the same: its pairs then cost its distinct
  // items squared, where the loop costs its tokens squared.
  if (size <= kLoopedRecordTokens &&
      dense.count_bound + 2 * size * size <= dense.cells.count_limit) {
    dense.count_bound += 2 * size * size;
    add_repeating_record(dense, record, roles);
    return;
  }
  dense.count_bound = std::min(dense.count_bound + 2 * size * size, std::uint64_t{1} << 62);
  clear_held_records(dense.grouped);
  hold_record(dense.grouped, record, roles, scratch);
  if (dense.grouped.tokens.empty()) return;
  const HeldToken* tokens = dense.grouped.tokens.data();
  const std::uint32_t distinct = held_record_items(tokens[0]);
  NeighbourTally& tally = dense.tally;
  const HeldToken* sources = held_role_set(tokens, kSourceRole);
  for (std::uint32_t s = 1; s <= distinct; ++s) {
    if (sources != nullptr && !in_role_set(sources, s - 1)) continue;
    const std::uint32_t source = tokens[s].item;
    const std::size_t row = source * dense.width;
    for (std::uint32_t t = 1; t <= distinct; ++t) {
      const std::uint32_t neighbour = tokens[t].item;
      if (neighbour != source && dense.cells.entries[row + neighbour].count != 0) {
        seed_tally(tally, neighbour, stat_at(dense.cells, row + neighbour));
      }
    }
    tally_held_record(dense.grouped, 0, source, tally);
    for (std::uint32_t neighbour : touched_neighbours(tally)) {
      clear_cell(dense.cells, row + neighbour);
      store_stat(dense.cells, row + neighbour, tally_of(tally, neighbour));
    }
    clear_tally(tally);
  }
}

}  // namespace

void fit_dense_pairs(DensePairs& dense, std::size_t items) {
  if (items <= dense.width) return;
  std::size_t width = std::max(dense.width, kFirstWidth);
  while (width < items) width *= 2;
  TallyCells cells{std::vector<TallyEntry>(width * width, kUntouched),
                   std::vector<std::int64_t>(dense.cells.carried.empty() ? 0 : width * width, 0),
                   dense.cells.count_limit};
  for (std::size_t a = 0; a < dense.width; ++a) {
    std::copy_n(dense.cells.entries.begin() + a * dense.width, dense.width,
                cells.entries.begin() + a * width);
    if (!cells.carried.empty()) {
      std::copy_n(dense.cells.carried.begin() + a * dense.width, dense.width,
                  cells.carried.begin() + a * width);
    }
  }
  dense.width = width;
  dense.cells = std::move(cells);
  dense.tally.cells.count_limit = dense.cells.count_limit;
  fit_tally(dense.tally, width);
}

void add_dense_record(DensePairs& dense, const std::vector<HeldToken>& record,
                      const std::uint8_t* roles, HoldScratch& scratch) {
  bool repeats = false;
  if (dense.width <= 256) {
    // A set of every item number on the stack: no pass to clear it again.
    std::uint64_t seen[4] = {};
    for (const HeldToken& token : record) {
      const std::uint64_t bit = std::uint64_t{1} << (token.item & 63);
      repeats |= (seen[token.item >> 6] & bit) != 0;
      seen[token.item >> 6] |= bit;
    }
  } else {
    for (const HeldToken& token : record) {
      repeats |= scratch.group_of[token.item] != 0;
      scratch.group_of[token.item] = 1;
    }
    for (const HeldToken& token : record) scratch.group_of[token.item] = 0;
  }
  if (repeats) {
    add_grouped_record(dense, record, roles, scratch);
  } else {
    add_plain_record(dense, record, roles);
  }
}

void tally_dense_row(const DensePairs& dense, std::uint32_t source, NeighbourTally& tally) {
  if (source >= dense.width) return;
  const std::size_t row = source * dense.width;
  for (std::size_t b = 0; b < dense.width; ++b) {
    if (dense.cells.entries[row + b].count != 0) {
      seed_tally(tally, static_cast<std::uint32_t>(b), stat_at(dense.cells, row + b));
    }
  }
}

FoldedPairs fold_dense_pairs(DensePairs& dense, std::size_t items) {
  FoldedPairs folded;
  items = std::min(items, dense.width);
  for (std::size_t a = 0; a < items; ++a) {
    for (std::size_t b = 0; b < items; ++b) {
      std::size_t k = a * dense.width + b;
      if (dense.cells.entries[k].count == 0) continue;
      folded.entries.push_back(
          make_folded_entry(static_cast<std::uint32_t>(b), stat_at(dense.cells, k)));
      folded.max_count = std::max(folded.max_count, folded.entries.back().count);
    }
    folded.begin.push_back(folded.entries.size());
  }
  dense = DensePairs{};
  return folded;
}
