// How a cotally shard shares its sources out among passes over its routed
// records: each pass tallies some of them and holds only the records that
// hold one of those, so that the held records, a shard's largest
// structure, shrink with the passes.
#ifndef SHARD_COTALLY_PASSES_H_
#define SHARD_COTALLY_PASSES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shard/plan.h"
#include "utils/types.h"

// Block counts sized from the records: 1, 2, 4, ..., kMostBlocks.
inline constexpr std::size_t kBlockLevels = 7;
inline constexpr std::uint32_t kMostBlocks = 1u << (kBlockLevels - 1);

// A pass may hold this many tokens whatever the shards: below it, the
// step's fixed room outweighs what another pass would save.
inline constexpr std::uint64_t kLeastPassTokens = std::uint64_t{1} << 20;

// The tokens a pass of a shard whose records hold `tokens` holds by
// default, among `shards`: 2 / shards of them, at most half, at least
// kLeastPassTokens, so that a shard's memory falls with the shards as its
// tallies do.
std::uint64_t default_pass_tokens(std::uint64_t tokens, std::uint32_t shards);

// The passes of a shard: first one per source of `alone` (ascending ids),
// sources whose records outweigh a pass, which fold into one row of
// tallies each; then `blocks` passes, one per block of the other sources
// (cotally_block_of).
struct PassLayout {
  std::vector<ItemId> alone;
  std::uint32_t blocks = 1;
};

std::uint32_t pass_count(const PassLayout& layout);

// Whether pass `pass` of shard `shard` (of `shards`) tallies source `item`.
bool pass_keeps(const PassLayout& layout, std::uint32_t shard, std::uint32_t pass, ItemId item,
                std::uint32_t shards);

// A routed record's tokens (a header included), as held.
inline std::uint64_t record_tokens(const std::vector<ItemScore>& kept) { return kept.size() + 1; }

// Per level l and block b of 2^l blocks, the tokens of the records that
// hold a source of the block that is not alone.
struct BlockSizes {
  std::array<std::vector<std::uint64_t>, kBlockLevels> tokens;
};

BlockSizes make_block_sizes();

// The blocks among kMostBlocks, one bit each, that the sources of `shard`
// in `kept` (above plan.parameters.threshold1()) not in `alone` fall in.
std::uint64_t source_blocks(const std::vector<ItemScore>& kept, const Plan& plan,
                            std::uint32_t shard, const std::vector<ItemId>& alone);

// Counts a record of `tokens` tokens whose sources fall in `blocks` (as
// source_blocks gives them) in each of its blocks, for every block count.
void add_block_sizes(BlockSizes& sizes, std::uint64_t blocks, std::uint64_t tokens);

// The blocks, as source_blocks gives them, of which pass `pass` keeps the
// sources: 0 for a pass of a source alone. layout.blocks must be a power
// of two up to kMostBlocks, as choose_blocks gives it.
std::uint64_t pass_blocks(const PassLayout& layout, std::uint32_t pass);

// The fewest blocks whose largest holds at most `budget` tokens, or the
// fewest within a quarter of the most blocks' largest when none does.
std::uint32_t choose_blocks(const BlockSizes& sizes, std::uint64_t budget);

// The tokens that pass `pass` holds by `sizes`, when known; else 0.
std::uint64_t block_tokens_of(const BlockSizes& sizes, const PassLayout& layout,
                              std::uint32_t pass);

#endif  // SHARD_COTALLY_PASSES_H_
