#include "cotally/held_records.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace {

// Records fetched ahead while tallying a source.
constexpr std::uint64_t kLookahead = 6;

std::uint64_t record_start(const HeldRecords& held, std::uint32_t record) {
  return record == 0 ? 0 : held.ends[record - 1] & ~kGroupedBit;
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
  held.grouped_starts.push_back(start);
  held.grouped_records.push_back(static_cast<std::uint32_t>(held.ends.size()));
  for (std::size_t g = 0; g < distinct; ++g) {
    held.tokens.push_back({scratch.group_items[g], best[g]});
  }
  held.ends.push_back(held.tokens.size() | kGroupedBit);
}

// A plain record: each neighbour token b of the source gets its score
// twice in a row, by the forward and the reverse step of the same two
// positions; no other addition to that pair lies between them.
void tally_plain_record(const HeldToken* token, const HeldToken* end, std::uint32_t source,
                        float threshold2, NeighbourTally& tally) {
  for (; token != end; ++token) {
    if (token->item == source || !(token->score > threshold2)) continue;
    PairStat& stat = touch(tally, token->item);
    stat.count += 2;
    stat.score_sum += token->score;
    stat.score_sum += token->score;
  }
}

// A grouped record. For source a with source positions P and neighbour b
// with neighbour positions Q (scores v), the defined loop reaches pair
// (a, b) at position x, in ascending x: when x is in P, by forward steps
// adding v_1..v_n in Q's order; when x is the j-th of Q, by reverse steps
// adding v_j once per position of P. Merging P and Q gives that order.
void tally_grouped_record(const HeldRecords& held, std::uint32_t record, std::uint32_t source,
                          NeighbourTally& tally) {
  auto found = std::lower_bound(held.grouped_records.begin(), held.grouped_records.end(), record);
  std::uint64_t start = held.grouped_starts[found - held.grouped_records.begin()];
  std::uint64_t distinct = (held.ends[record] & ~kGroupedBit) - record_start(held, record);
  const std::uint32_t* groups = held.groups.data() + start;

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
    PairStat& stat = touch(tally, item);
    std::uint32_t i = 0, j = 0;
    while (i < m || j < n) {
      if (j == n || (i < m && sources[i] < neighbours[2 * j])) {
        for (std::uint32_t q = 0; q < n; ++q) {
          stat.score_sum += std::bit_cast<float>(neighbours[2 * q + 1]);
        }
        stat.count += n;
        ++i;
      } else {
        add_repeated(stat, std::bit_cast<float>(neighbours[2 * j + 1]), m);
        ++j;
      }
    }
  }
}

}  // namespace

void hold_record(HeldRecords& held, const std::vector<HeldToken>& record, float threshold1,
                 float threshold2, HoldScratch& scratch) {
  if (record.size() > UINT32_MAX) throw std::length_error("more than 2^32 - 1 tokens in a record");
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
      held.tokens.insert(held.tokens.end(), record.begin(), record.end());
      held.ends.push_back(held.tokens.size());
    } else {
      hold_grouped(held, record, threshold1, threshold2, scratch);
    }
  }
  for (std::uint32_t item : scratch.group_items) scratch.group_of[item] = 0;
}

std::size_t held_bytes(const HeldRecords& held) {
  return held.tokens.size() * sizeof(HeldToken) + held.ends.size() * sizeof(std::uint64_t) +
         held.groups.size() * sizeof(std::uint32_t) +
         held.grouped_starts.size() * sizeof(std::uint64_t) +
         held.grouped_records.size() * sizeof(std::uint32_t);
}

void clear_held_records(HeldRecords& held) {
  held.tokens.clear();
  held.ends.clear();
  held.groups.clear();
  held.grouped_starts.clear();
  held.grouped_records.clear();
}

SourceIndex index_sources(const HeldRecords& held, std::size_t items, float threshold1) {
  SourceIndex index;
  index.begin.assign(items + 1, 0);
  for (const HeldToken& token : held.tokens) {
    if (token.score > threshold1) ++index.begin[token.item + 1];
  }
  for (std::size_t a = 0; a < items; ++a) index.begin[a + 1] += index.begin[a];
  index.records.resize(index.begin[items]);
  std::vector<std::uint64_t> cursor(index.begin.begin(), index.begin.end() - 1);
  std::uint64_t start = 0;
  for (std::size_t r = 0; r < held.ends.size(); ++r) {
    std::uint64_t end = held.ends[r] & ~kGroupedBit;
    for (std::uint64_t t = start; t < end; ++t) {
      const HeldToken& token = held.tokens[t];
      if (token.score > threshold1) {
        index.records[cursor[token.item]++] = static_cast<std::uint32_t>(r);
      }
    }
    start = end;
  }
  return index;
}

void tally_held_pairs(const HeldRecords& held, const SourceIndex& index, std::uint32_t source,
                      float threshold2, NeighbourTally& tally) {
  if (std::size_t{source} + 1 >= index.begin.size()) return;
  const std::uint32_t* records = index.records.data();
  std::uint64_t last = index.begin[source + 1];
  for (std::uint64_t k = index.begin[source]; k < last; ++k) {
    // A source's records lie scattered over the held tokens; fetch ahead
    // the bounds, then the tokens, of the records a few steps on.
    if (k + 2 * kLookahead < last) {
      std::uint32_t ahead = records[k + 2 * kLookahead];
      __builtin_prefetch(&held.ends[ahead > 0 ? ahead - 1 : 0]);
      __builtin_prefetch(&held.ends[ahead]);
    }
    if (k + kLookahead < last) {
      const HeldToken* ahead = held.tokens.data() + record_start(held, records[k + kLookahead]);
      for (int line = 0; line < 3; ++line) __builtin_prefetch(ahead + 8 * line);
    }
    std::uint32_t record = records[k];
    std::uint64_t end = held.ends[record];
    if (end & kGroupedBit) {
      tally_grouped_record(held, record, source, tally);
    } else {
      const HeldToken* tokens = held.tokens.data();
      tally_plain_record(tokens + record_start(held, record), tokens + end, source, threshold2,
                         tally);
    }
  }
}
