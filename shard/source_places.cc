#include "shard/source_places.h"

namespace {

// splitmix64's finaliser: every bit of the id moves every bit of the mix.
std::uint64_t source_mix(ItemId item) {
  std::uint64_t z = item + 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

}  // namespace

std::uint32_t cotally_shard_of(ItemId item, std::uint32_t shards) {
  return static_cast<std::uint32_t>(source_mix(item) % shards);
}

std::uint32_t cotally_block_of(ItemId item, std::uint32_t shards, std::uint32_t blocks) {
  return cotally_place_of(item, shards, blocks).block;
}

SourcePlace cotally_place_of(ItemId item, std::uint32_t shards, std::uint32_t blocks) {
  // The quotient by the shard count is what the shard leaves unused of the
  // mix, so the blocks of one shard are as even as the shards are.
  const std::uint64_t mix = source_mix(item);
  return {static_cast<std::uint32_t>(mix % shards),
          static_cast<std::uint32_t>(mix / shards % blocks)};
}
