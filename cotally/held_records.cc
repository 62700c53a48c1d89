#include "cotally/held_records.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "cotally/token_roles.h"
#include "utils/concurrency/workers.h"

namespace {

// Records fetched ahead while tallying a source.
constexpr std::uint64_t kLookahead = 6;

// Cache lines of a record fetched ahead at most.
constexpr std::size_t kMostLinesAhead = 16;

HeldToken header(std::size_t items, std::size_t block_tokens) {
  return {static_cast<std::uint32_t>(items),
          std::bit_cast<float>(static_cast<std::uint32_t>(block_tokens))};
}

std::uint32_t block_tokens(const HeldToken& header) {
  return std::bit_cast<std::uint32_t>(header.score);
}

// A grouped record's block, read as the 32-bit words that it is made of.
struct BlockWords {
  const HeldToken* tokens;
  std::uint32_t operator[](std::uint64_t k) const {
    std::uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(tokens) + 4 * k, sizeof word);
    return word;
  }
};

// Writes a record that repeats an item. Its tokens are its single items in
// line order, then its repeated items (each with its best score), then its
// block (see HeldRecords). The record's distinct items, in order of first
// sight, are scratch.group_items; the roles of the tokens written are left
// in scratch.item_roles.
void hold_grouped(HeldRecords& held, const std::vector<HeldToken>& record,
                  const std::uint8_t* roles, HoldScratch& scratch) {
  std::size_t distinct = scratch.group_items.size();
  // Per group: occurrences, source occurrences, neighbour occurrences.
  std::vector<std::uint64_t> counts(3 * distinct, 0);
  // A kept score is above a threshold, so never -inf or NaN.
  std::vector<float> best(distinct, -INFINITY);
  for (std::size_t p = 0; p < record.size(); ++p) {
    const HeldToken& token = record[p];
    const std::size_t g = scratch.group_of[token.item] - 1;
    ++counts[3 * g];
    counts[3 * g + 1] += is_source(roles[p]);
    counts[3 * g + 2] += is_neighbour(roles[p]);
    best[g] = std::max(best[g], token.score);
  }
  // Lay the repeated items' entries out and turn the counts into write
  // cursors (source positions, then neighbour triples), in words of the
  // block, which is written in place behind the record's item tokens.
  std::uint64_t size = 1;
  std::uint32_t repeated = 0;
  for (std::size_t g = 0; g < distinct; ++g) {
    if (counts[3 * g] < 2) continue;
    ++repeated;
    size += 3 + counts[3 * g + 1] + 3 * counts[3 * g + 2];
  }
  const std::size_t block_size = (size + 1) / 2;
  const std::size_t start = held.tokens.size();
  held.tokens.resize(start + 1 + distinct + block_size);
  HeldToken* out = held.tokens.data() + start;
  out[0] = header(distinct, block_size);
  out[distinct + block_size] = {0, 0.0f};  // the spare half word, if any
  char* block = reinterpret_cast<char*>(out + 1 + distinct);
  auto put = [block](std::uint64_t k, std::uint32_t word) {
    std::memcpy(block + 4 * k, &word, sizeof word);
  };
  put(0, repeated);
  std::vector<std::uint64_t> cursor(2 * distinct, 0);
  std::uint64_t at = 1;
  for (std::size_t g = 0; g < distinct; ++g) {
    if (counts[3 * g] < 2) continue;
    std::uint64_t sources = counts[3 * g + 1];
    std::uint64_t neighbours = counts[3 * g + 2];
    put(at, scratch.group_items[g]);
    put(at + 1, static_cast<std::uint32_t>(sources));
    put(at + 2, static_cast<std::uint32_t>(neighbours));
    cursor[2 * g] = at + 3;
    cursor[2 * g + 1] = at + 3 + sources;
    at += 3 + sources + 3 * neighbours;
  }
  HeldToken* single = out + 1;
  std::uint32_t singles = 0;  // single items before the current position
  scratch.item_roles.clear();
  for (std::size_t p = 0; p < record.size(); ++p) {
    const HeldToken& token = record[p];
    const std::size_t g = scratch.group_of[token.item] - 1;
    if (counts[3 * g] < 2) {
      *single++ = token;
      scratch.item_roles.push_back(roles[p]);
      ++singles;
      continue;
    }
    if (is_source(roles[p])) put(cursor[2 * g]++, static_cast<std::uint32_t>(p));
    if (is_neighbour(roles[p])) {
      std::uint64_t& c = cursor[2 * g + 1];
      put(c, static_cast<std::uint32_t>(p));
      put(c + 1, singles);
      put(c + 2, std::bit_cast<std::uint32_t>(token.score));
      c += 3;
    }
  }
  for (std::size_t g = 0; g < distinct; ++g) {
    if (counts[3 * g] < 2) continue;
    *single++ = {scratch.group_items[g], best[g]};
    scratch.item_roles.push_back(
        static_cast<std::uint8_t>((counts[3 * g + 1] != 0 ? kSourceRole : 0) |
                                  (counts[3 * g + 2] != 0 ? kNeighbourRole : 0)));
  }
}

// Appends the bit set of `role` over the `items` item tokens whose roles
// are roles[0, items).
[[gnu::always_inline]] inline void append_role_set(HeldRecords& held, const std::uint8_t* roles,
                                                   std::uint32_t items, std::uint8_t role) {
  const int shift = std::countr_zero(role);
  auto word_at = [roles, items, shift](std::uint32_t k) {
    const std::uint32_t end = std::min(items, k + 32);
    std::uint32_t word = 0;
    for (std::uint32_t b = k; b < end; ++b) {
      word |= ((std::uint32_t{roles[b]} >> shift) & 1) << (b - k);
    }
    return word;
  };
  // Words 2 t and 2 t + 1 are token t's two fields.
  for (std::uint32_t k = 0; k < items; k += 64) {
    held.tokens.push_back({word_at(k), std::bit_cast<float>(word_at(k + 32))});
  }
}

// The most contributions a record of `tokens` kept tokens gives one pair.
std::uint64_t record_count_bound(std::uint64_t tokens) {
  return tokens < (std::uint64_t{1} << 30) ? 2 * tokens * tokens : std::uint64_t{1} << 62;
}

// Adds the bound of the held record whose header is `header`: a plain
// record's tokens; a grouped record's occurrences, its single items and,
// per repeated item, its source and neighbour positions, fewer than two
// block words each.
void add_count_bound(HeldRecords& held, const HeldToken& header) {
  const std::uint64_t tokens =
      std::uint64_t{held_record_items(header)} + 4 * std::uint64_t{block_tokens(header)};
  held.count_bound =
      std::min(held.count_bound + record_count_bound(tokens), std::uint64_t{1} << 62);
}

// Tallies the single items [token, end) of a record for `source`: each
// neighbour met once gets its score `times` times, twice per occurrence of
// the source, and all the additions to that pair in the record are equal.
// In a plain record, where times is 2, these are the forward and the
// reverse step of the same two positions. Returns the number of tokens
// before the source's own, or end - token when it is not among them.
//
// The tally's fields are kept in locals: stores through its arrays would
// otherwise make the compiler reload them for every token.
//
// kEvery: every token is a neighbour, tested for none. kUnchecked: times
// is 2 and no count can pass the limit, checked for none.
// Otherwise `neighbours` is the record's neighbour set.
template <bool kEvery = false, bool kUnchecked = false>
std::uint32_t tally_singles(const HeldToken* token, const HeldToken* end, std::uint32_t source,
                            const HeldToken* neighbours, std::uint32_t times,
                            NeighbourTally& tally) {
  TallyEntry* entries = tally.cells.entries.data();
  std::uint32_t* touched = tally.touched.get();
  std::size_t touched_count = tally.touched_count;
  const std::uint32_t limit = tally.cells.count_limit;
  const HeldToken* first = token;
  const HeldToken* source_token = end;
  // The neighbour set is read a word at a time, for the next 32 tokens.
  std::uint32_t word_at = 0;
  while (token != end) {
    const HeldToken* chunk_end = kEvery ? end : token + std::min<std::ptrdiff_t>(32, end - token);
    std::uint32_t bits = kEvery ? 0 : role_set_word(neighbours, word_at++);
    for (; token != chunk_end; ++token, bits >>= 1) {
      const std::uint32_t item = token->item;
      const float score = token->score;
      if (item == source) {
        source_token = token;
        continue;
      }
      if (!kEvery && (bits & 1) == 0) continue;
      TallyEntry& entry = entries[item];
      touched[touched_count] = item;
      touched_count += entry.count == 0;
      if constexpr (kUnchecked) {
        // times is 2 here.
        entry.count += 2;
        entry.score_sum = entry.score_sum + score + score;
      } else if (times == 2) [[likely]] {
        add_count(tally.cells, item, entry, 2, limit);
        entry.score_sum = entry.score_sum + score + score;
      } else {
        add_repeated(tally, item, entry, score, times);
      }
    }
  }
  tally.touched_count = touched_count;
  return static_cast<std::uint32_t>(source_token - first);
}

// A plain record whose neighbours are the members of `neighbours`: only
// they are visited, in line order, each pair getting its score twice.
void tally_plain_neighbours(const HeldToken* items, std::uint32_t size, std::uint32_t source,
                            const HeldToken* neighbours, NeighbourTally& tally) {
  TallyEntry* entries = tally.cells.entries.data();
  std::uint32_t* touched = tally.touched.get();
  std::size_t touched_count = tally.touched_count;
  const std::uint32_t limit = tally.cells.count_limit;
  for (std::uint32_t w = 0; 32 * w < size; ++w) {
    for (std::uint32_t bits = role_set_word(neighbours, w); bits != 0; bits &= bits - 1) {
      const HeldToken& token = items[32 * w + static_cast<std::uint32_t>(std::countr_zero(bits))];
      const std::uint32_t item = token.item;
      if (item == source) continue;
      TallyEntry& entry = entries[item];
      touched[touched_count] = item;
      touched_count += entry.count == 0;
      add_count(tally.cells, item, entry, 2, limit);
      entry.score_sum = entry.score_sum + token.score + token.score;
    }
  }
  tally.touched_count = touched_count;
}

// A plain record of neighbours only, while no count can pass the limit
// and the source's own cell stands in its tally (see tally_held_pairs):
// each token is added, none tested.
void tally_plain_record(const HeldToken* token, const HeldToken* end, NeighbourTally& tally) {
  TallyEntry* entries = tally.cells.entries.data();
  std::uint32_t* touched = tally.touched.get();
  std::size_t touched_count = tally.touched_count;
  for (; token != end; ++token) {
    const std::uint32_t item = token->item;
    const float score = token->score;
    TallyEntry& entry = entries[item];
    touched[touched_count] = item;
    touched_count += entry.count == 0;
    entry.count += 2;
    entry.score_sum = entry.score_sum + score + score;
  }
  tally.touched_count = touched_count;
}

// A record that repeats an item. For source a with source positions P and
// a repeated neighbour b with neighbour positions Q (scores v), the defined
// loop reaches pair (a, b) at position x, in ascending x: when x is in P,
// by forward steps adding v_1..v_n in Q's order; when x is the j-th of Q,
// by reverse steps adding v_j once per position of P. Merging P and Q gives
// that order. A source met once is compared with Q through the number of
// single items before each of Q's positions. `neighbour_set` is the
// record's neighbour set, nullptr when every token is one.
void tally_grouped_record(const HeldToken* token, std::uint32_t distinct, std::uint32_t source,
                          const HeldToken* neighbour_set, bool counts_fit, NeighbourTally& tally) {
  const BlockWords block{token + distinct};
  const std::uint32_t repeated = block[0];

  // The source among the repeated items, if it is one: m is its number of
  // source occurrences, at words [sources, sources + m).
  std::uint64_t sources = 0;
  std::uint32_t m = 1;
  std::uint64_t group = 1;
  for (std::uint32_t g = 0; g < repeated; ++g) {
    if (block[group] == source) {
      sources = group + 3;
      m = block[group + 1];
      break;
    }
    group += 3 + block[group + 1] + 3 * std::uint64_t{block[group + 2]};
  }

  // Singles before the source, when it is one of them.
  const HeldToken* singles_end = token + (distinct - repeated);
  const std::uint32_t source_rank =
      neighbour_set != nullptr
          ? tally_singles(token, singles_end, source, neighbour_set, 2 * m, tally)
      : m == 1 && counts_fit
          ? tally_singles<true, true>(token, singles_end, source, nullptr, 2, tally)
          : tally_singles<true, false>(token, singles_end, source, nullptr, 2 * m, tally);

  group = 1;
  for (std::uint32_t g = 0; g < repeated; ++g) {
    std::uint32_t item = block[group];
    std::uint32_t n = block[group + 2];
    const std::uint64_t neighbours = group + 3 + block[group + 1];
    group = neighbours + 3 * std::uint64_t{n};
    if (item == source || n == 0) continue;
    TallyEntry& entry = touch(tally, item);
    auto position = [&](std::uint64_t j) { return block[neighbours + 3 * j]; };
    auto rank = [&](std::uint64_t j) { return block[neighbours + 3 * j + 1]; };
    auto score = [&](std::uint64_t j) {
      return std::bit_cast<float>(block[neighbours + 3 * j + 2]);
    };
    // Every addition to the pair is a score of the neighbour's: when its
    // occurrences all score alike, the 2 m n of them are one value, in
    // whatever order they come.
    const std::uint32_t first_score = block[neighbours + 2];
    std::uint32_t alike = 1;
    while (alike < n && block[neighbours + 3 * std::uint64_t{alike} + 2] == first_score) ++alike;
    if (alike == n) {
      add_repeated(tally, item, entry, score(0), 2 * std::uint64_t{m} * n);
      continue;
    }
    if (sources == 0) {
      // Q's positions before the source's add once each, then the forward
      // steps add all of Q, then the positions after it add once each.
      add_count(tally.cells, item, entry, 2 * std::uint64_t{n}, tally.cells.count_limit);
      std::uint32_t j = 0;
      for (; j < n && rank(j) <= source_rank; ++j) entry.score_sum += score(j);
      for (std::uint32_t q = 0; q < n; ++q) entry.score_sum += score(q);
      for (; j < n; ++j) entry.score_sum += score(j);
      continue;
    }
    std::uint32_t i = 0, j = 0;
    while (i < m || j < n) {
      if (j == n || (i < m && block[sources + i] < position(j))) {
        add_count(tally.cells, item, entry, n, tally.cells.count_limit);
        for (std::uint32_t q = 0; q < n; ++q) entry.score_sum += score(q);
        ++i;
      } else {
        add_repeated(tally, item, entry, score(j), m);
        ++j;
      }
    }
  }
}

}  // namespace

void hold_record(HeldRecords& held, const std::vector<HeldToken>& record, const std::uint8_t* roles,
                 HoldScratch& scratch) {
  std::uint8_t roles_met = 0;
  scratch.group_items.clear();
  for (std::size_t p = 0; p < record.size(); ++p) {
    const HeldToken& token = record[p];
    roles_met |= roles[p];
    std::uint32_t& group = scratch.group_of[token.item];
    if (group == 0) {
      scratch.group_items.push_back(token.item);
      group = static_cast<std::uint32_t>(scratch.group_items.size());
    }
  }
  std::size_t distinct = scratch.group_items.size();
  if (is_source(roles_met) && is_neighbour(roles_met) && distinct >= 2) {
    if (held.records++ % kMarkEvery == 0) {
      held.marks.push_back(static_cast<std::uint32_t>(held.tokens.size()));
    }
    const std::size_t start = held.tokens.size();
    const std::uint8_t* item_roles = roles;
    if (distinct == record.size()) {
      held.tokens.push_back(header(record.size(), 0));
      held.tokens.insert(held.tokens.end(), record.begin(), record.end());
    } else {
      hold_grouped(held, record, roles, scratch);
      item_roles = scratch.item_roles.data();
    }
    std::uint8_t all = kSourceRole | kNeighbourRole;
    for (std::size_t p = 0; p < record.size(); ++p) all &= roles[p];
    const auto items = static_cast<std::uint32_t>(distinct);
    if (!is_source(all)) append_role_set(held, item_roles, items, kSourceRole);
    if (!is_neighbour(all)) append_role_set(held, item_roles, items, kNeighbourRole);
    if (is_neighbour(all)) held.tokens[start].item |= kEveryNeighbour;
    if (is_source(all)) held.tokens[start].item |= kEverySource;
    add_count_bound(held, held.tokens[start]);
  }
  for (std::uint32_t item : scratch.group_items) scratch.group_of[item] = 0;
}

void append_held_record(HeldRecords& held, std::span<const HeldToken> tokens) {
  if (tokens.empty()) return;
  add_count_bound(held, tokens[0]);
  if (held.records++ % kMarkEvery == 0) {
    held.marks.push_back(static_cast<std::uint32_t>(held.tokens.size()));
  }
  held.tokens.insert(held.tokens.end(), tokens.begin(), tokens.end());
}

void renumber_held_records(HeldRecords& held, std::span<const std::uint32_t> new_number) {
  HeldToken* tokens = held.tokens.data();
  const std::size_t size = held.tokens.size();
  for (std::size_t at = 0; at < size;) {
    const std::uint32_t distinct = held_record_items(tokens[at]);
    const std::uint32_t block_size = block_tokens(tokens[at]);
    const std::size_t record_tokens = held_record_tokens(tokens[at]);
    HeldToken* items = tokens + at + 1;
    for (std::uint32_t t = 0; t < distinct; ++t) items[t].item = new_number[items[t].item];
    if (block_size != 0) {
      // The repeated items' entries name their item too; the rest of the
      // block is positions, counts and scores.
      char* block = reinterpret_cast<char*>(items + distinct);
      const BlockWords words{items + distinct};
      std::uint64_t group = 1;
      for (std::uint32_t g = 0, repeated = words[0]; g < repeated; ++g) {
        const std::uint32_t item = new_number[words[group]];
        std::memcpy(block + 4 * group, &item, sizeof item);
        group += 3 + words[group + 1] + 3 * std::uint64_t{words[group + 2]};
      }
    }
    at += record_tokens;
  }
}

std::size_t held_bytes(const HeldRecords& held) {
  return held.tokens.size() * sizeof(HeldToken) + held.marks.size() * sizeof(std::uint32_t);
}

void clear_held_records(HeldRecords& held) {
  held.tokens.clear();
  held.records = 0;
  held.count_bound = 0;
  held.marks.clear();
}

namespace {

// index_sources for the sources that `keeps` takes: a run that tallies only
// some sources needs no list of the others' records.
template <typename Keeps>
SourceIndex index_kept_sources(const HeldRecords& held, std::size_t items, int threads,
                               Keeps keeps) {
  SourceIndex index;
  index.begin.assign(items + 1, 0);
  const HeldToken* tokens = held.tokens.data();
  // Parts of whole records, in input order; part p fills its records in
  // order after those of the parts before it, so each source's list comes
  // out ascending whatever the number of parts.
  // Each part counts for every item: parts are limited so that their
  // counts take at most a quarter of what the held tokens take.
  const std::size_t parts = std::max<std::size_t>(
      1, std::min({static_cast<std::size_t>(std::max(threads, 1)), held.marks.size(),
                   held.tokens.size() * sizeof(HeldToken) / 4 /
                       (std::max<std::size_t>(items, 1) * sizeof(std::uint32_t))}));
  auto part_begin = [&](std::size_t p) -> std::size_t {
    if (p == 0) return 0;
    return p == parts ? held.tokens.size() : held.marks[p * held.marks.size() / parts];
  };
  auto for_each_source = [&](std::size_t p, auto visit) {
    const std::size_t end = part_begin(p + 1);
    for (std::size_t at = part_begin(p); at < end; at += held_record_tokens(tokens[at])) {
      const HeldToken* record_tokens = tokens + at + 1;
      const std::uint32_t record_items = held_record_items(tokens[at]);
      const HeldToken* sources = held_role_set(tokens + at, kSourceRole);
      if (sources == nullptr) {
        for (std::uint32_t k = 0; k < record_items; ++k) {
          if (keeps(record_tokens[k].item)) visit(record_tokens[k].item, at);
        }
        continue;
      }
      // Only the set's members are visited, a word of it at a time.
      for (std::uint32_t w = 0; 32 * w < record_items; ++w) {
        for (std::uint32_t bits = role_set_word(sources, w); bits != 0; bits &= bits - 1) {
          const std::uint32_t item = record_tokens[32 * w + std::countr_zero(bits)].item;
          if (keeps(item)) visit(item, at);
        }
      }
    }
  };
  auto in_parallel = [parts](auto work) { run_each(parts, work); };
  // Per part and source: first its count, then its next slot.
  std::vector<std::vector<std::uint32_t>> slots(parts, std::vector<std::uint32_t>(items, 0));
  in_parallel([&](std::size_t p) {
    std::uint32_t* count = slots[p].data();
    for_each_source(p, [count](std::uint32_t a, std::size_t) { ++count[a]; });
  });
  std::uint64_t total = 0;
  for (std::size_t a = 0; a < items; ++a) {
    index.begin[a] = total;
    for (std::size_t p = 0; p < parts; ++p) {
      std::uint32_t count = slots[p][a];
      slots[p][a] = static_cast<std::uint32_t>(total);
      total += count;
    }
  }
  index.begin[items] = total;
  index.records.resize(total);
  in_parallel([&](std::size_t p) {
    std::uint32_t* slot = slots[p].data();
    std::uint32_t* records = index.records.data();
    for_each_source(p, [slot, records](std::uint32_t a, std::size_t at) {
      records[slot[a]++] = static_cast<std::uint32_t>(at);
    });
  });
  return index;
}

}  // namespace

SourceIndex index_sources(const HeldRecords& held, std::size_t items, int threads,
                          std::span<const std::uint8_t> kept) {
  if (kept.empty()) {
    return index_kept_sources(held, items, threads, [](std::uint32_t) { return true; });
  }
  return index_kept_sources(held, items, threads, [kept](std::uint32_t a) { return kept[a] != 0; });
}

namespace {

// tally_held_record, inlined into the pass over a source's records.
inline void tally_record(const HeldRecords& held, std::uint64_t at, std::uint32_t source,
                         bool counts_fit, NeighbourTally& tally) {
  const HeldToken* record = held.tokens.data() + at;
  const std::uint32_t size = held_record_items(*record);
  if (block_tokens(*record) == 0) {
    const HeldToken* first = record + 1;
    const HeldToken* last = first + size;
    if ((record->item & kEveryNeighbour) == 0) {
      tally_plain_neighbours(first, size, source, held_role_set(record, kNeighbourRole), tally);
    } else if (counts_fit) {
      tally_plain_record(first, last, tally);
    } else {
      tally_singles<true, false>(first, last, source, nullptr, 2, tally);
    }
  } else {
    tally_grouped_record(record + 1, size, source, held_role_set(record, kNeighbourRole),
                         counts_fit, tally);
  }
}

}  // namespace

void tally_held_record(const HeldRecords& held, std::uint64_t at, std::uint32_t source,
                       NeighbourTally& tally) {
  tally_record(held, at, source, false, tally);
}

void tally_held_pairs(const HeldRecords& held, const SourceIndex& index, std::uint32_t source,
                      NeighbourTally& tally) {
  if (std::size_t{source} + 1 >= index.begin.size()) return;
  const std::uint32_t* records = index.records.data();
  // While no count can pass the limit, the source's own cell (never in a
  // folded or dense row) takes the pairs a plain record would give it with
  // itself, so that its tokens need no test; the cell is dropped after.
  const std::size_t own_at = tally.touched_count;
  if (index.counts_fit) {
    tally.cells.entries[source] = {-0.0f, 1};
    tally.touched[tally.touched_count++] = source;
  }
  const HeldToken* tokens = held.tokens.data();
  std::uint64_t last = index.begin[source + 1];
  for (std::uint64_t k = index.begin[source]; k < last; ++k) {
    // A source's records lie scattered over the held tokens: fetch the
    // header of a record further on, and all of one a few steps on, whose
    // header has come by then and gives its size (long records dominate
    // the work), its block's first line too, which a grouped record reads
    // first.
    if (k + 2 * kLookahead < last) __builtin_prefetch(tokens + records[k + 2 * kLookahead]);
    if (k + kLookahead < last) {
      const HeldToken* ahead = tokens + records[k + kLookahead];
      // A bit set after the items is left to the hardware prefetcher.
      const std::size_t size = 1 + held_record_items(*ahead) + block_tokens(*ahead);
      const std::size_t lines = std::min<std::size_t>(kMostLinesAhead, (size + 7) / 8);
      for (std::size_t line = 0; line < lines; ++line) __builtin_prefetch(ahead + 8 * line);
      if (block_tokens(*ahead) != 0) __builtin_prefetch(ahead + 1 + held_record_items(*ahead));
    }
    tally_record(held, records[k], source, index.counts_fit, tally);
  }
  if (index.counts_fit) {
    tally.cells.entries[source] = kUntouched;
    tally.touched[own_at] = tally.touched[--tally.touched_count];
  }
}
