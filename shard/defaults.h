// What itemshard and the drivers that run its steps agree on: the bound of
// every count, the merge ranges a plan gets by default, and the names of the
// files a step writes into the folder or beside the file it is given. The
// Python driver reads these through its extension (itemsim._core).
#ifndef SHARD_DEFAULTS_H_
#define SHARD_DEFAULTS_H_

#include <cstdint>

// The most shards or merge ranges, and the largest shard or range number + 1.
inline constexpr long kMostCount = 1L << 20;
// The most tokens a cotally pass may be sized to hold.
inline constexpr long kMostPassTokens = 1L << 40;

// The merge ranges of a plan of `shards` shards that names none: one each.
constexpr long default_merges(long shards) { return shards; }

// route -o DIR writes DIR/shard-K for every shard K.
inline constexpr const char* kRoutedFilePrefix = "shard-";
// compute -o DIR writes DIR/part-R for every merge range R.
inline constexpr const char* kPartFilePrefix = "part-";
// merge -o OUT writes its length counters beside OUT, in OUT.hist.
inline constexpr const char* kCountersSuffix = ".hist";

#endif  // SHARD_DEFAULTS_H_
