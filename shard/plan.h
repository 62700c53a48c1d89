// The counts of the input files and the plan every step of a sharded run
// reads: the program, its parameters, which shard owns which item and the
// merge ranges of item ids; and the planning from the counts. Their files:
// shard/plan_formats.h.
#ifndef SHARD_PLAN_H_
#define SHARD_PLAN_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shard/files.h"
#include "shard/parameters.h"
#include "utils/types.h"

// What one input file holds that planning needs, per item ascending by id.
// pairweave: `users` records that retain two or more items; per item its
// entries in users' lists (repeats counted), its users holding an earlier
// item, and the distinct items those hold. cotally: per item how often it
// stands as a source (above threshold1 in a record of two kept tokens);
// every item of such records is counted, sources or not.
// pairweave also keeps, per item, its active users by how many distinct
// earlier items each holds (m, in buckets of [2^b, 2^(b+1)), the last
// open): the items those users hold, and that times m. A piece of a split
// item has the users holding one of its earlier items, and how many do
// follows from m.
constexpr std::size_t kEarlierBuckets = 12;

// The bucket of a user holding m >= 1 distinct earlier items.
std::size_t earlier_bucket(std::uint64_t m);

struct ItemCount {
  ItemId item;
  std::uint64_t entries;
  std::uint64_t active;
  std::uint64_t held;
  std::array<std::uint64_t, kEarlierBuckets> bucket_held{};     // held by the bucket's users
  std::array<std::uint64_t, kEarlierBuckets> bucket_earlier{};  // the same times each one's m
};

struct Counts {
  Parameters parameters;
  std::uint64_t users = 0;
  std::vector<ItemCount> items;  // ascending by id
  // The input files counted, in order (input_name: their real paths and
  // ranges), and what each was when counted.
  std::vector<std::string> files;
  std::vector<InputIdentity> identities;
};

// Adds `more` (same parameters) into `total`; throws std::runtime_error
// naming `more_path` when its parameters differ, or when it counted a
// range of a file that was otherwise when another range was counted.
void add_counts(Counts& total, const Counts& more, const std::string& more_path);

// One shard's share of a pairweave outer item: the pairs with the earlier
// items of ids [lo, next piece's lo), the last piece's open above.
struct Piece {
  std::uint32_t shard;
  ItemId lo;
};

struct Plan {
  Parameters parameters;
  std::uint32_t shards = 1;
  std::vector<ItemId> bounds;  // merge range r holds ids [bounds[r], bounds[r + 1]); bounds[0] = 0
  std::uint64_t items = 0;     // pairweave: the single run's "items num"
  std::uint64_t users = 0;     // and "users num"
  // pairweave: the outer items that have pairs, ascending, and each one's
  // pieces (piece_begin[k] .. piece_begin[k + 1]), ascending by lo.
  std::vector<ItemId> owned;
  std::vector<std::uint32_t> piece_begin{0};
  std::vector<Piece> pieces;
  // Every item counted, ascending; an item's place is its number in the
  // routed records.
  std::vector<ItemId> numbered;
  // The input files in order, as the counts name them, and what each was
  // when counted.
  std::vector<std::string> inputs;
  std::vector<InputIdentity> identities;
  // The job: a fingerprint of everything above, which every later file
  // names (set by format_plan and parse_plan).
  std::uint64_t job = 0;
};

std::uint32_t merge_count(const Plan& plan);

// The merge range of `item`.
std::uint32_t merge_range_of(const Plan& plan, ItemId item);

// The pieces of pairweave outer item `item` as [first, last) into
// plan.pieces; empty when no shard scores it.
std::pair<std::size_t, std::size_t> pieces_of(const Plan& plan, ItemId item);

// The plan for `shards` shards and `merges` merge ranges over the summed
// counts: pairweave's outer items greedily by cost, the costliest first onto
// the least loaded shard, one that alone outweighs a shard's share split by
// ranges of the earlier item; merge ranges balanced by the counts.
Plan make_plan(const Counts& counts, std::uint32_t shards, std::uint32_t merges);

// The index of the input named `name` (input_name) in the plan, the first
// of several; throws std::runtime_error naming `path` when the plan never
// counted it.
std::size_t plan_input(const Plan& plan, const std::string& name, const std::string& path);

// True when a route of input `a` is one of input `b` too: the same file,
// range and identity.
bool routes_alike(const Plan& plan, std::size_t a, std::size_t b);

#endif  // SHARD_PLAN_H_
