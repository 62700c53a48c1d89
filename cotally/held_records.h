// The kept tokens of the records read since the last fold, held compactly
// with dense item numbers, and the pass that tallies one source item's
// pairs over them in input order.
#ifndef COTALLY_HELD_RECORDS_H_
#define COTALLY_HELD_RECORDS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "cotally/neighbour_tally.h"
#include "cotally/token_roles.h"

// A kept token: the item's dense number and its score.
struct HeldToken {
  std::uint32_t item;
  float score;
};

// Records in input order, each a header token followed by its tokens. The
// header holds the number of item tokens that follow, and in place of a
// score the number of block tokens after them (0 for a plain record).
//
// A record whose items are all distinct ("plain") is just its tokens. A
// record that repeats an item ("grouped") holds one token per distinct
// item: first its single items (met once) in line order, then its repeated
// items, each scored with its best score, so that its pairs cost the
// distinct items squared, not the tokens squared. Its block follows, 32-bit
// words two to a token, right behind the items so that fetching a record
// fetches its block: the number of repeated items, then per repeated item,
// in the order of their tokens: item, number of source occurrences s,
// number of neighbour occurrences n, s positions, then n (position, single
// items before it, score bits) triples; a source occurrence scores above
// threshold1, a neighbour occurrence above threshold2.
//
// A record whose tokens are all neighbours, or all sources, says so in its
// header (kEveryNeighbour, kEverySource in the item count), so that
// tallying or indexing it tests none of them for that role. For a role not
// every token has, the record ends in a bit set of its item tokens, after
// its block: bit k (bit k % 32 of word k / 32, two words to a token) is set
// when item token k has the role (a repeated item: when one of its
// occurrences does); first the sources' set, then the neighbours'. Within a
// run every kept token shares one role, so a record carries one set at most.
struct HeldRecords {
  std::vector<HeldToken> tokens;  // below 2^32, so that offsets fit 32 bits
  std::size_t records = 0;
  // No pair gets more contributions from the held records than this
  // (2 n^2 for a record of n kept tokens, summed, at most 2^62).
  std::uint64_t count_bound = 0;
  // Offsets of the headers of records 0, kMarkEvery, 2 kMarkEvery, ...:
  // where the records can be shared out among threads.
  std::vector<std::uint32_t> marks;
};

inline constexpr std::size_t kMarkEvery = 64;

// In a header's item count, above the count itself (a record holds fewer
// than 2^30 kept tokens): every token of the record is a neighbour, a
// source.
inline constexpr std::uint32_t kEveryNeighbour = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kEverySource = std::uint32_t{1} << 30;

// The number of item tokens after `header`.
inline std::uint32_t held_record_items(const HeldToken& header) {
  return header.item & ~(kEveryNeighbour | kEverySource);
}

// The tokens of each role's bit set of a record of `items` item tokens.
inline std::uint32_t held_role_set_tokens(std::uint32_t items) { return (items + 63) / 64; }

// The tokens of the record whose header is `header`, the header included.
inline std::size_t held_record_tokens(const HeldToken& header) {
  const std::uint32_t items = held_record_items(header);
  const std::uint32_t sets =
      ((header.item & kEverySource) == 0) + ((header.item & kEveryNeighbour) == 0);
  return std::size_t{1} + items + std::bit_cast<std::uint32_t>(header.score) +
         std::size_t{sets} * held_role_set_tokens(items);
}

// The bit set of sources (kSourceRole) or neighbours (kNeighbourRole) of
// the record whose header is at `header`, or nullptr when every token has
// that role.
inline const HeldToken* held_role_set(const HeldToken* header, std::uint8_t role) {
  const std::uint32_t every_flag = role == kSourceRole ? kEverySource : kEveryNeighbour;
  if ((header->item & every_flag) != 0) return nullptr;
  const std::uint32_t items = held_record_items(*header);
  const HeldToken* set = header + 1 + items + std::bit_cast<std::uint32_t>(header->score);
  if (role == kNeighbourRole && (header->item & kEverySource) == 0) {
    set += held_role_set_tokens(items);
  }
  return set;
}

// Word w of the bit set `set`: item tokens 32 w to 32 w + 31, from bit 0.
inline std::uint32_t role_set_word(const HeldToken* set, std::uint32_t w) {
  std::uint32_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(set) + 4 * std::size_t{w}, sizeof word);
  return word;
}

// Whether item token k is in the bit set `set`.
inline bool in_role_set(const HeldToken* set, std::uint32_t k) {
  return ((role_set_word(set, k / 32) >> (k % 32)) & 1) != 0;
}

// The most tokens, headers and blocks included, held at once.
inline constexpr std::size_t kMaxHeldTokens = UINT32_MAX;

// The most tokens that holding a record of `size` tokens can add: its
// items and block take at most 2 + 3.25 size, which leaves room for both
// bit sets.
inline constexpr std::size_t held_tokens_bound(std::size_t size) { return 2 + 4 * size; }

// Scratch of the intake: per item number, its group number + 1 within the
// record being held, 0 otherwise.
// item_roles: the roles of the held item tokens of that record.
struct HoldScratch {
  std::vector<std::uint32_t> group_of;
  std::vector<std::uint32_t> group_items;
  std::vector<std::uint8_t> item_roles;
};

// Appends `record` (dense numbers and scores in line order, roles[k] the
// token_roles of token k) to `held`, grouping it when it repeats an item.
// A record that cannot form any pair (no source, no neighbour, or one item
// only) is not held. `held` must have room for held_tokens_bound(record.size()) more
// tokens below kMaxHeldTokens. `scratch.group_of` must cover every item number in
// `record` and be all zero; it is left so.
void hold_record(HeldRecords& held, const std::vector<HeldToken>& record, const std::uint8_t* roles,
                 HoldScratch& scratch);

// Appends a record as hold_record made it on a HeldRecords of its own: its
// tokens there (none when it was not held). The same room rule applies.
void append_held_record(HeldRecords& held, std::span<const HeldToken> tokens);

// Gives every item number a of the held records the number new_number[a],
// which must cover them all; the records keep their layout and order.
void renumber_held_records(HeldRecords& held, std::span<const std::uint32_t> new_number);

// Bytes of the held data.
std::size_t held_bytes(const HeldRecords& held);

// Empties `held`, keeping its storage.
void clear_held_records(HeldRecords& held);

// For every item number below `items`, the held records in which it is a
// source, as offsets of their headers, ascending:
// records[begin[a], begin[a + 1]). Built on up to `threads` threads. When
// `kept` is not empty (it then covers every item number), only the items it
// marks nonzero get their records; the others' lists are empty.
struct SourceIndex {
  std::vector<std::uint64_t> begin;
  std::vector<std::uint32_t> records;
  // Set by the caller when no count a tally starts from plus the held
  // records' count_bound can pass the tally's limit: a record's single
  // items are then added without a check per pair.
  bool counts_fit = false;
};

SourceIndex index_sources(const HeldRecords& held, std::size_t items, int threads = 1,
                          std::span<const std::uint8_t> kept = {});

// Adds to `tally` the contributions of the held record whose header is at
// `at` to the pairs with source `source`, in the defined order. `tally`
// must cover the record's item numbers.
void tally_held_record(const HeldRecords& held, std::uint64_t at, std::uint32_t source,
                       NeighbourTally& tally);

// Adds to `tally` every contribution of the held records to the pairs with
// source `source`, in input order: per record, positions i then j, forward
// before reverse, exactly as the pairwise definition orders them. `tally`
// must cover every item number in `held`.
void tally_held_pairs(const HeldRecords& held, const SourceIndex& index, std::uint32_t source,
                      NeighbourTally& tally);

#endif  // COTALLY_HELD_RECORDS_H_
