/*
 * Sizes the passes that share out a shard's sources. A record's sources become a 64-bit mask of
 * blocks, add_block_sizes charges the record to those blocks at every block count, and
 * choose_blocks picks a count from the totals. pass_keeps, pass_blocks and block_tokens_of then
 * read a pass number alike: sources alone first, blocks after.
 */
#include "shard/cotally_passes.h"

#include <algorithm>
#include <bit>

#include "cotally/token_roles.h"
#include "shard/source_places.h"

std::uint64_t default_pass_tokens(std::uint64_t tokens, std::uint32_t shards) {
  // Each pass reads all of the shard's records again and pays its fixed
  // room again: two shares a pass take half the passes of one share for
  // little more memory, since that room is much of a pass's.
  std::uint64_t pass = tokens / shards * 2;
  // Three shards would otherwise get two thirds of the tokens; a single shard keeps twice its
  // tokens, so one pass holds them all.
  if (shards > 1) pass = std::min(pass, tokens / 2);
  return std::max(pass, kLeastPassTokens);
}

std::uint32_t pass_count(const PassLayout& layout) {
  return static_cast<std::uint32_t>(layout.alone.size()) + layout.blocks;
}

bool pass_keeps(const PassLayout& layout, std::uint32_t shard, std::uint32_t pass, ItemId item,
                std::uint32_t shards) {
  const std::size_t alone = layout.alone.size();
  if (pass < alone) return layout.alone[pass] == item && cotally_shard_of(item, shards) == shard;
  const SourcePlace place = cotally_place_of(item, shards, layout.blocks);
  // Leaving out the sources alone keeps each source in one pass only; the search needs `alone`
  // ascending.
  return place.shard == shard && place.block == pass - alone &&
         !std::binary_search(layout.alone.begin(), layout.alone.end(), item);
}

BlockSizes make_block_sizes() {
  BlockSizes sizes;
  for (std::size_t level = 0; level < kBlockLevels; ++level) {
    sizes.tokens[level].assign(std::size_t{1} << level, 0);
  }
  return sizes;
}

std::uint64_t source_blocks(const std::vector<ItemScore>& kept, const Plan& plan,
                            std::uint32_t shard, const std::vector<ItemId>& alone) {
  std::uint64_t blocks = 0;
  for (const ItemScore& token : kept) {
    if (!scores_as_source(token.score, plan.parameters.threshold1())) continue;
    const SourcePlace place = cotally_place_of(token.item, plan.shards, kMostBlocks);
    if (place.shard == shard && !std::binary_search(alone.begin(), alone.end(), token.item)) {
      blocks |= std::uint64_t{1} << place.block;
    }
  }
  return blocks;
}

void add_block_sizes(BlockSizes& sizes, std::uint64_t blocks, std::uint64_t tokens) {
  // Fewer blocks are the most folded, as a block of 2^l is the block of
  // 2^(l+1) modulo 2^l.
  for (std::size_t level = kBlockLevels; level-- > 0;) {
    for (std::uint64_t rest = blocks; rest != 0; rest &= rest - 1) {
      sizes.tokens[level][static_cast<std::size_t>(std::countr_zero(rest))] += tokens;
    }
    // A record with sources in blocks 1 and 33 of 64 counts in both, then once in block 1 of 32.
    const std::uint32_t half = (1u << level) >> 1;
    if (half != 0) blocks = (blocks | blocks >> half) & ((std::uint64_t{1} << half) - 1);
  }
}

std::uint64_t pass_blocks(const PassLayout& layout, std::uint32_t pass) {
  if (pass < layout.alone.size()) return 0;
  const std::uint32_t block = pass - static_cast<std::uint32_t>(layout.alone.size());
  std::uint64_t blocks = 0;
  // Block 3 of 16 gathers blocks 3, 19, 35 and 51 of 64.
  for (std::uint32_t b = block; b < kMostBlocks; b += layout.blocks)
    blocks |= std::uint64_t{1} << b;
  return blocks;
}

std::uint32_t choose_blocks(const BlockSizes& sizes, std::uint64_t budget) {
  auto largest = [&sizes](std::size_t level) {
    return *std::max_element(sizes.tokens[level].begin(), sizes.tokens[level].end());
  };
  const std::uint64_t least = largest(kBlockLevels - 1);
  for (std::size_t level = 0;; ++level) {
    const std::uint64_t most = largest(level);
    // Folding never shrinks the largest block, so the difference cannot wrap, and it is 0 at the
    // last level, which ends the loop. With least 100 and budget 80, the first level at 125 or
    // less is taken.
    if (most <= budget || most - least <= least / 4) return 1u << level;
  }
}

std::uint64_t block_tokens_of(const BlockSizes& sizes, const PassLayout& layout,
                              std::uint32_t pass) {
  const std::size_t alone = layout.alone.size();
  // Only powers of two have a level: 8 blocks are level 3.
  if (pass < alone || !std::has_single_bit(layout.blocks) || layout.blocks > kMostBlocks) return 0;
  return sizes.tokens[static_cast<std::size_t>(std::countr_zero(layout.blocks))][pass - alone];
}
