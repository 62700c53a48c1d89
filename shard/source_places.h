// Where a cotally source goes: its shard, and its block among the passes of
// that shard's compute, from one fixed mix of its id, the same in every
// process.
#ifndef SHARD_SOURCE_PLACES_H_
#define SHARD_SOURCE_PLACES_H_

#include <cstdint>

#include "utils/types.h"

// The shard that owns cotally source `item` among `shards`: a fixed mix
// of the id, the same in every process.
std::uint32_t cotally_shard_of(ItemId item, std::uint32_t shards);

// The block of cotally source `item` among `blocks` blocks of its shard
// (one pass of that shard's compute step each): from the same mix, so that
// for blocks a power of two, block_of(item, s, 2 b) % b == block_of(item, s, b).
std::uint32_t cotally_block_of(ItemId item, std::uint32_t shards, std::uint32_t blocks);

// Both at once, from one mix.
struct SourcePlace {
  std::uint32_t shard;
  std::uint32_t block;
};
SourcePlace cotally_place_of(ItemId item, std::uint32_t shards, std::uint32_t blocks);

#endif  // SHARD_SOURCE_PLACES_H_
