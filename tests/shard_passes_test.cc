// The passes of a cotally shard: every source of the shard is tallied by
// exactly one pass, blocks nest as their count doubles, and the sizes that
// choose the blocks are the tokens of the records each block holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "shard/cotally_passes.h"
#include "shard/source_places.h"

namespace {

// Sets the two thresholds and the shard count, all that these tests vary in a plan; the second
// threshold stays 0.
Plan plan_of(std::uint32_t shards, float threshold1) {
  Plan plan;
  plan.parameters = Parameters{Program::kCotally, {threshold1, 0.0F}};
  plan.shards = shards;
  return plan;
}

TEST(CotallyPasses, EverySourceOfTheShardIsTalliedByExactlyOnePass) {
  const std::uint32_t shards = 3;
  // One block, a block count that is no power of two, and two items set alone beside four blocks.
  for (const PassLayout& layout : {PassLayout{{}, 1}, PassLayout{{}, 5}, PassLayout{{7, 40}, 4}}) {
    for (ItemId item = 0; item < 2000; ++item) {
      for (std::uint32_t shard = 0; shard < shards; ++shard) {
        // Counts over all passes instead of stopping at the first, so a source tallied twice shows
        // as well as one left out.
        int passes = 0;
        for (std::uint32_t pass = 0; pass < pass_count(layout); ++pass) {
          passes += pass_keeps(layout, shard, pass, item, shards) ? 1 : 0;
        }
        // A source of another shard must be kept by no pass here, hence the expected 0.
        const bool own = cotally_shard_of(item, shards) == shard;
        EXPECT_EQ(passes, own ? 1 : 0) << item << " on shard " << shard;
      }
    }
  }
}

TEST(CotallyPasses, BlocksNestAsTheirCountDoubles) {
  for (ItemId item : {ItemId{0}, ItemId{1}, ItemId{12345}, ~ItemId{0}}) {
    for (std::uint32_t shards : {1u, 2u, 7u}) {
      // Stops short of kMostBlocks because the check asks for twice as many blocks.
      for (std::uint32_t blocks = 1; blocks < kMostBlocks; blocks *= 2) {
        // Block 5 of 8 must lie in block 1 of 4: doubling splits a block b into b and b + blocks,
        // and moves no item elsewhere.
        EXPECT_EQ(cotally_block_of(item, shards, 2 * blocks) % blocks,
                  cotally_block_of(item, shards, blocks));
      }
    }
  }
}

TEST(CotallyPasses, BlockSizesAreTheTokensOfTheRecordsEachBlockHolds) {
  const Plan plan = plan_of(2, 0.5f);
  const std::uint32_t shard = 1;
  // Both ids are below 60, so the random records do contain them.
  const std::vector<ItemId> alone = {3, 17};
  std::mt19937_64 rng(5);
  std::vector<std::vector<ItemScore>> records;
  for (int r = 0; r < 300; ++r) {
    std::vector<ItemScore> record;
    for (std::size_t k = 0, size = 2 + rng() % 8; k < size; ++k) {
      // Scores are 0, 0.25, 0.5 or 0.75. With a threshold of 0.5, a score equal to it must not
      // make a source, which leaves 0.75.
      record.push_back({rng() % 60, static_cast<float>(rng() % 4) / 4.0f});
    }
    records.push_back(record);
  }
  BlockSizes sizes = make_block_sizes();
  for (const auto& record : records) {
    // The weight of a record is its token count plus one, the same sum the expected value uses
    // below.
    add_block_sizes(sizes, source_blocks(record, plan, shard, alone), record.size() + 1);
  }
  for (std::size_t level = 0; level < kBlockLevels; ++level) {
    const std::uint32_t blocks = 1u << level;
    for (std::uint32_t block = 0; block < blocks; ++block) {
      std::uint64_t expected = 0;
      for (const auto& record : records) {
        bool holds = false;
        // A record with several sources in one block counts once there, but once more in every
        // other block that holds one of its sources.
        for (const ItemScore& token : record) {
          holds |= token.score > 0.5f && token.item != 3 && token.item != 17 &&
                   cotally_shard_of(token.item, 2) == shard &&
                   cotally_block_of(token.item, 2, blocks) == block;
        }
        if (holds) expected += record.size() + 1;
      }
      EXPECT_EQ(sizes.tokens[level][block], expected) << blocks << " blocks, block " << block;
    }
  }
}

TEST(CotallyPasses, APassOfABlockTakesTheRecordsOfItsSourcesAlone) {
  const Plan plan = plan_of(3, 0.0f);
  const std::vector<ItemId> alone = {11};
  for (std::uint32_t blocks = 1; blocks <= kMostBlocks; blocks *= 4) {
    const PassLayout layout{alone, blocks};
    // Pass 0 belongs to the item set alone, so it asks for no block.
    EXPECT_EQ(pass_blocks(layout, 0), 0u);
    for (ItemId item = 0; item < 500; ++item) {
      const std::uint32_t shard = cotally_shard_of(item, 3);
      // The neighbour's score is below the threshold of 0, so the tag comes from `item` alone.
      // Item 11 has a pass of its own and must leave the tag empty.
      const std::uint64_t tag =
          source_blocks({{item, 1.0f}, {item + 1, -1.0f}}, plan, shard, alone);
      EXPECT_EQ(tag == 0, item == 11) << item;
      for (std::uint32_t pass = 1; pass < pass_count(layout); ++pass) {
        // Record selection by tag and source selection by pass must agree: a pass that keeps a
        // source without taking its record would miss that source's tokens.
        EXPECT_EQ((tag & pass_blocks(layout, pass)) != 0, pass_keeps(layout, shard, pass, item, 3))
            << item << " in pass " << pass << " of " << blocks << " blocks";
      }
    }
  }
}

TEST(CotallyPasses, ChoosesTheFewestBlocksThatFitOrAreNearlyTheBest) {
  // Largest block per level 1, 2, 4, ..., 64 blocks.
  struct Case {
    std::vector<std::uint64_t> largest;
    std::uint64_t budget;
    std::uint32_t blocks;
  };
  // With budget 100 the largest blocks 800, 400 and 200 are too big and 100 just fits, so 8
  // blocks. With budget 1 nothing fits, and 64 blocks come closest.
  const Case cases[] = {
      {{800, 400, 200, 100, 50, 25, 13}, 1000, 1},
      {{800, 400, 200, 100, 50, 25, 13}, 100, 8},
      {{800, 400, 200, 100, 50, 25, 13}, 13, 64},
      {{800, 400, 200, 100, 50, 25, 13}, 1, 64},
      // One hot record in every block: halving stops paying at 4 blocks.
      {{800, 300, 110, 104, 102, 101, 100}, 10, 4},
  };
  for (const Case& c : cases) {
    BlockSizes sizes = make_block_sizes();
    for (std::size_t level = 0; level < kBlockLevels; ++level) {
      // One filled block per level is enough, as the choice depends on the largest.
      sizes.tokens[level][0] = c.largest[level];
    }
    EXPECT_EQ(choose_blocks(sizes, c.budget), c.blocks) << c.budget;
  }
}

TEST(CotallyPasses, ThePassesOfBlocksKnowTheirSizesAndThoseAloneDoNot) {
  BlockSizes sizes = make_block_sizes();
  // Level 2 is the one for four blocks. Pass 0 is item 9's, so block b is tallied by pass b + 1
  // and pass 4 reads the 40.
  sizes.tokens[2] = {10, 20, 30, 40};
  const PassLayout layout{{9}, 4};
  EXPECT_EQ(block_tokens_of(sizes, layout, 0), 0u);
  EXPECT_EQ(block_tokens_of(sizes, layout, 1), 10u);
  EXPECT_EQ(block_tokens_of(sizes, layout, 4), 40u);
  // Sizes are kept for powers of two; three blocks have no level, so their size comes back as 0.
  EXPECT_EQ(block_tokens_of(sizes, PassLayout{{}, 3}, 1), 0u);
}

}  // namespace
