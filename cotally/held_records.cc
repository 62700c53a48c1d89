#include "cotally/held_records.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// Records fetched ahead while tallying a source.
constexpr std::uint64_t kLookahead = 6;

HeldToken header(std::size_t tokens, std::uint32_t grouped) {
  return {static_cast<std::uint32_t>(tokens), std::bit_cast<float>(grouped)};
}

// Writes the occurrence groups of a record that repeats an item; the
// record's distinct items, in order of first sight, are scratch.group_items.
void hold_grouped(HeldRecords& held, const std::vector<HeldToken>& record, float threshold1,
                  float threshold2, HoldScratch& scratch) {
  std::size_t distinct = scratch.group_items.size();
  std::vector<std::uint64_t> cursor(2 * distinct, 0);  // per group: source, neighbour counts
  // A kept score is above a threshold, so never -inf or NaN.
  std::vector<float> best(distinct, -INFINITY);
  for (const HeldToken& token : record) {
    std::uint32_t g = scratch.group_of[token.item] - 1;
    if (token.score > threshold1) ++cursor[2 * g];
    if (token.score > threshold2) ++cursor[2 * g + 1];
    best[g] = std::max(best[g], token.score);
  }
  // Lay the groups out and turn the counts into write cursors.
  std::uint64_t start = held.groups.size();
  std::uint64_t size = 0;
  for (std::size_t g = 0; g < distinct; ++g) size += 3 + cursor[2 * g] + 2 * cursor[2 * g + 1];
  held.groups.resize(start + size);
  std::uint64_t at = start;
  for (std::size_t g = 0; g < distinct; ++g) {
    std::uint64_t sources = cursor[2 * g];
    std::uint64_t neighbours = cursor[2 * g + 1];
    held.groups[at] = scratch.group_items[g];
    held.groups[at + 1] = static_cast<std::uint32_t>(sources);
    held.groups[at + 2] = static_cast<std::uint32_t>(neighbours);
    cursor[2 * g] = at + 3;
    cursor[2 * g + 1] = at + 3 + sources;
    at += 3 + sources + 2 * neighbours;
  }
  for (std::size_t p = 0; p < record.size(); ++p) {
    const HeldToken& token = record[p];
    std::uint32_t g = scratch.group_of[token.item] - 1;
    if (token.score > threshold1) held.groups[cursor[2 * g]++] = static_cast<std::uint32_t>(p);
    if (token.score > threshold2) {
      held.groups[cursor[2 * g + 1]++] = static_cast<std::uint32_t>(p);
      held.groups[cursor[2 * g + 1]++] = std::bit_cast<std::uint32_t>(token.score);
    }
  }
  held.tokens.push_back(header(distinct, static_cast<std::uint32_t>(held.grouped_starts.size())));
  held.grouped_starts.push_back(start);
  for (std::size_t g = 0; g < distinct; ++g) {
    held.tokens.push_back({scratch.group_items[g], best[g]});
  }
}

// A plain record: each neighbour token b of the source gets its score
// twice in a row, by the forward and the reverse step of the same two
// positions; no other addition to that pair lies between them.
void tally_plain_record(const HeldToken* token, const HeldToken* end, std::uint32_t source,
                        float threshold2, NeighbourTally& tally) {
  for (; token != end; ++token) {
    if (token->item == source || !(token->score > threshold2)) continue;
    TallyEntry& entry = touch(tally, token->item);
    add_count(tally, token->item, entry, 2);
    entry.score_sum += token->score;
    entry.score_sum += token->score;
  }
}

// A grouped record. For source a with source positions P and neighbour b
// with neighbour positions Q (scores v), the defined loop reaches pair
// (a, b) at position x, in ascending x: when x is in P, by forward steps
// adding v_1..v_n in Q's order; when x is the j-th of Q, by reverse steps
// adding v_j once per position of P. Merging P and Q gives that order.
void tally_grouped_record(const HeldRecords& held, std::uint32_t grouped, std::uint64_t distinct,
                          std::uint32_t source, NeighbourTally& tally) {
  const std::uint32_t* groups = held.groups.data() + held.grouped_starts[grouped];

  const std::uint32_t* sources = nullptr;
  std::uint32_t m = 0;
  const std::uint32_t* group = groups;
  for (std::uint64_t g = 0; g < distinct; ++g) {
    if (group[0] == source) {
      sources = group + 3;
      m = group[1];
      break;
    }
    group += 3 + group[1] + 2 * std::uint64_t{group[2]};
  }
  if (m == 0) return;

  group = groups;
  for (std::uint64_t g = 0; g < distinct; ++g) {
    std::uint32_t item = group[0];
    std::uint32_t n = group[2];
    const std::uint32_t* neighbours = group + 3 + group[1];
    group = neighbours + 2 * std::uint64_t{n};
    if (item == source || n == 0) continue;
    TallyEntry& entry = touch(tally, item);
    std::uint32_t i = 0, j = 0;
    while (i < m || j < n) {
      if (j == n || (i < m && sources[i] < neighbours[2 * j])) {
        add_count(tally, item, entry, n);
        for (std::uint32_t q = 0; q < n; ++q) {
          entry.score_sum += std::bit_cast<float>(neighbours[2 * q + 1]);
        }
        ++i;
      } else {
        add_repeated(tally, item, entry, std::bit_cast<float>(neighbours[2 * j + 1]), m);
        ++j;
      }
    }
  }
}

}  // namespace

void hold_record(HeldRecords& held, const std::vector<HeldToken>& record, float threshold1,
                 float threshold2, HoldScratch& scratch) {
  bool has_source = false, has_neighbour = false;
  scratch.group_items.clear();
  for (const HeldToken& token : record) {
    has_source |= token.score > threshold1;
    has_neighbour |= token.score > threshold2;
    std::uint32_t& group = scratch.group_of[token.item];
    if (group == 0) {
      scratch.group_items.push_back(token.item);
      group = static_cast<std::uint32_t>(scratch.group_items.size());
    }
  }
  std::size_t distinct = scratch.group_items.size();
  if (has_source && has_neighbour && distinct >= 2) {
    if (distinct == record.size()) {
      held.tokens.push_back(header(record.size(), kPlainRecord));
      held.tokens.insert(held.tokens.end(), record.begin(), record.end());
    } else {
      hold_grouped(held, record, threshold1, threshold2, scratch);
    }
  }
  for (std::uint32_t item : scratch.group_items) scratch.group_of[item] = 0;
}

std::size_t held_bytes(const HeldRecords& held) {
  return held.tokens.size() * sizeof(HeldToken) + held.groups.size() * sizeof(std::uint32_t) +
         held.grouped_starts.size() * sizeof(std::uint64_t);
}

void clear_held_records(HeldRecords& held) {
  held.tokens.clear();
  held.groups.clear();
  held.grouped_starts.clear();
}

SourceIndex index_sources(const HeldRecords& held, std::size_t items, float threshold1) {
  SourceIndex index;
  index.begin.assign(items + 1, 0);
  const HeldToken* tokens = held.tokens.data();
  std::size_t size = held.tokens.size();
  for (std::size_t at = 0; at < size; at += 1 + tokens[at].item) {
    for (std::size_t t = at + 1; t <= at + tokens[at].item; ++t) {
      if (tokens[t].score > threshold1) ++index.begin[tokens[t].item + 1];
    }
  }
  for (std::size_t a = 0; a < items; ++a) index.begin[a + 1] += index.begin[a];
  index.records.resize(index.begin[items]);
  std::vector<std::uint64_t> cursor(index.begin.begin(), index.begin.end() - 1);
  for (std::size_t at = 0; at < size; at += 1 + tokens[at].item) {
    for (std::size_t t = at + 1; t <= at + tokens[at].item; ++t) {
      if (tokens[t].score > threshold1) {
        index.records[cursor[tokens[t].item]++] = static_cast<std::uint32_t>(at);
      }
    }
  }
  return index;
}

void tally_held_pairs(const HeldRecords& held, const SourceIndex& index, std::uint32_t source,
                      float threshold2, NeighbourTally& tally) {
  if (std::size_t{source} + 1 >= index.begin.size()) return;
  const std::uint32_t* records = index.records.data();
  const HeldToken* tokens = held.tokens.data();
  std::uint64_t last = index.begin[source + 1];
  for (std::uint64_t k = index.begin[source]; k < last; ++k) {
    // A source's records lie scattered over the held tokens: fetch those of
    // a record a few steps on, header first.
    if (k + kLookahead < last) {
      const HeldToken* ahead = tokens + records[k + kLookahead];
      for (int line = 0; line < 3; ++line) __builtin_prefetch(ahead + 8 * line);
    }
    const HeldToken* record = tokens + records[k];
    std::uint32_t size = record->item;
    auto grouped = std::bit_cast<std::uint32_t>(record->score);
    if (grouped == kPlainRecord) {
      tally_plain_record(record + 1, record + 1 + size, source, threshold2, tally);
    } else {
      tally_grouped_record(held, grouped, size, source, tally);
    }
  }
}
