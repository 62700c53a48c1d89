#include "cotally/dense_pairs.h"

#include <algorithm>

namespace {

// Rows start this wide and double as items come.
constexpr std::size_t kFirstWidth = 64;

// The full tally at `k`, carried count included.
PairStat dense_stat(const DensePairs& dense, std::size_t k) {
  std::int64_t carried = dense.carried.empty() ? 0 : dense.carried[k];
  return {dense.entries[k].count + carried, dense.entries[k].score_sum};
}

// Carries all but 1 of `count` (past the limit) at `k`, so that the entry
// stays touched.
[[gnu::noinline]] void carry_dense_count(DensePairs& dense, std::size_t k, std::uint64_t count) {
  if (dense.carried.empty()) dense.carried.assign(dense.entries.size(), 0);
  dense.carried[k] += static_cast<std::int64_t>(count - 1);
  dense.entries[k].count = 1;
}

// Adds `n` to the count at `k`.
void add_dense_count(DensePairs& dense, std::size_t k, std::uint32_t n) {
  std::uint64_t count = std::uint64_t{dense.entries[k].count} + n;
  if (count > dense.count_limit) {
    carry_dense_count(dense, k, count);
  } else {
    dense.entries[k].count = static_cast<std::uint32_t>(count);
  }
}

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
void add_plain_record(DensePairs& dense, const std::vector<HeldToken>& record, float threshold1,
                      float threshold2) {
  TallyEntry* entries = dense.entries.data();
  const std::size_t width = dense.width;
  const std::uint32_t limit = dense.count_limit;
  const HeldToken* first = record.data();
  const HeldToken* last = first + record.size();
  if (dense.count_bound + 2 <= limit) {
    dense.count_bound += 2;
    const HeldToken* pending = nullptr;
    for (const HeldToken* source = first; source != last; ++source) {
      if (!(source->score > threshold1)) continue;
      if (pending == nullptr) {
        pending = source;
        continue;
      }
      TallyEntry* row0 = entries + std::size_t{pending->item} * width;
      TallyEntry* row1 = entries + std::size_t{source->item} * width;
      for (const HeldToken* neighbour = first; neighbour != last; ++neighbour) {
        const float score = neighbour->score;
        if (!(score > threshold2)) continue;
        add_to_row(row0, pending, neighbour, score);
        add_to_row(row1, source, neighbour, score);
      }
      pending = nullptr;
    }
    if (pending != nullptr) {
      TallyEntry* row = entries + std::size_t{pending->item} * width;
      for (const HeldToken* neighbour = first; neighbour != last; ++neighbour) {
        const float score = neighbour->score;
        if (score > threshold2) add_to_row(row, pending, neighbour, score);
      }
    }
    return;
  }
  for (const HeldToken* source = first; source != last; ++source) {
    if (!(source->score > threshold1)) continue;
    TallyEntry* row = entries + std::size_t{source->item} * width;
    for (const HeldToken* neighbour = first; neighbour != last; ++neighbour) {
      if (neighbour == source || !(neighbour->score > threshold2)) continue;
      TallyEntry& entry = row[neighbour->item];
      std::uint64_t count = std::uint64_t{entry.count} + 2;
      if (count > limit) [[unlikely]] {
        carry_dense_count(dense, static_cast<std::size_t>(&entry - entries), count);
      } else {
        entry.count = static_cast<std::uint32_t>(count);
      }
      entry.score_sum = entry.score_sum + neighbour->score + neighbour->score;
    }
  }
}

// A record that repeats an item: held on its own and tallied one source at
// a time, each source's tally seeded from its dense row.
void add_grouped_record(DensePairs& dense, const std::vector<HeldToken>& record, float threshold1,
                        float threshold2, HoldScratch& scratch) {
  // A pair of items met m and n times gets 2 m n contributions at most; a
  // record holds fewer than 2^30 tokens, so this cannot wrap.
  const std::uint64_t size = record.size();
  dense.count_bound = std::min(dense.count_bound + 2 * size * size, std::uint64_t{1} << 62);
  clear_held_records(dense.record);
  hold_record(dense.record, record, threshold1, threshold2, scratch);
  if (dense.record.tokens.empty()) return;
  const HeldToken* tokens = dense.record.tokens.data();
  const std::uint32_t distinct = tokens[0].item;
  NeighbourTally& tally = dense.tally;
  for (std::uint32_t s = 1; s <= distinct; ++s) {
    if (!(tokens[s].score > threshold1)) continue;
    const std::uint32_t source = tokens[s].item;
    const std::size_t row = source * dense.width;
    for (std::uint32_t t = 1; t <= distinct; ++t) {
      const std::uint32_t neighbour = tokens[t].item;
      if (neighbour != source && dense.entries[row + neighbour].count != 0) {
        seed_tally(tally, neighbour, dense_stat(dense, row + neighbour));
      }
    }
    tally_held_record(dense.record, 0, source, threshold2, tally);
    for (std::uint32_t neighbour : touched_neighbours(tally)) {
      PairStat stat = tally_of(tally, neighbour);
      const std::size_t k = row + neighbour;
      dense.entries[k] = kUntouched;
      if (!dense.carried.empty()) dense.carried[k] = 0;
      dense.entries[k].score_sum = stat.score_sum;
      for (std::int64_t left = stat.count; left > 0;) {
        auto step = static_cast<std::uint32_t>(std::min<std::int64_t>(left, dense.count_limit));
        add_dense_count(dense, k, step);
        left -= step;
      }
    }
    clear_tally(tally);
  }
}

}  // namespace

void fit_dense_pairs(DensePairs& dense, std::size_t items) {
  if (items <= dense.width) return;
  std::size_t width = std::max(dense.width, kFirstWidth);
  while (width < items) width *= 2;
  std::vector<TallyEntry> entries(width * width, kUntouched);
  std::vector<std::int64_t> carried(dense.carried.empty() ? 0 : width * width, 0);
  for (std::size_t a = 0; a < dense.width; ++a) {
    std::copy_n(dense.entries.begin() + a * dense.width, dense.width, entries.begin() + a * width);
    if (!carried.empty()) {
      std::copy_n(dense.carried.begin() + a * dense.width, dense.width,
                  carried.begin() + a * width);
    }
  }
  dense.width = width;
  dense.entries = std::move(entries);
  dense.carried = std::move(carried);
  dense.tally.count_limit = dense.count_limit;
  fit_tally(dense.tally, width);
}

void add_dense_record(DensePairs& dense, const std::vector<HeldToken>& record, float threshold1,
                      float threshold2, HoldScratch& scratch) {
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
    add_grouped_record(dense, record, threshold1, threshold2, scratch);
  } else {
    add_plain_record(dense, record, threshold1, threshold2);
  }
}

void tally_dense_row(const DensePairs& dense, std::uint32_t source, NeighbourTally& tally) {
  if (source >= dense.width) return;
  const std::size_t row = source * dense.width;
  for (std::size_t b = 0; b < dense.width; ++b) {
    if (dense.entries[row + b].count != 0) {
      seed_tally(tally, static_cast<std::uint32_t>(b), dense_stat(dense, row + b));
    }
  }
}

FoldedPairs fold_dense_pairs(DensePairs& dense, std::size_t items) {
  FoldedPairs folded;
  items = std::min(items, dense.width);
  for (std::size_t a = 0; a < items; ++a) {
    for (std::size_t b = 0; b < items; ++b) {
      std::size_t k = a * dense.width + b;
      if (dense.entries[k].count == 0) continue;
      PairStat stat = dense_stat(dense, k);
      folded.entries.push_back({static_cast<std::uint32_t>(b), stat.score_sum, stat.count});
    }
    folded.begin.push_back(folded.entries.size());
  }
  dense = DensePairs{};
  return folded;
}
