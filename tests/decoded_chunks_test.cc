// Chunks of decoded records through stages: each record once and in input
// order, the turns taken in input order one at a time, failures thrown in
// their place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/memory_file.h"
#include "tests/token_text.h"
#include "utils/io/io_error.h"
#include "utils/records/decoded_records.h"

namespace {

// Lines of 1 to 9 tokens, every 13th one empty.
std::string varied_lines(int count) {
  std::string input;
  for (int k = 0; k < count; ++k) {
    input += '{';
    for (int t = 0; t < (k % 13 == 0 ? 0 : 1 + k % 9); ++t) {
      if (t > 0) input += ',';
      input += '"' + std::to_string(k * 7 + t) + "\":0." + std::to_string(1 + (k + t) % 9);
    }
    input += "}\n";
  }
  return input;
}

// What the stages note in a chunk's slot.
struct SlotNotes {
  std::vector<std::string> records;  // before the turn
  std::size_t turn = 0;              // the turn's rank
  std::size_t lines_before = 0;      // lines of the chunks before, as the turns count them
  bool held = false;                 // after the turn: the notes are still this chunk's
};

// Runs `read` with stages that note every record and check, as the chunks
// are consumed, that the turns came in input order and that each slot kept
// its chunk's notes; `fail_turn`, when reached, throws in that turn.
struct NotingRun {
  std::vector<SlotNotes> slots;
  std::size_t turns = 0;  // touched in turn only
  std::size_t lines_in_turns = 0;
  std::size_t consumed_chunks = 0;
  std::size_t consumed_lines = 0;
  std::vector<std::string> records;
  std::size_t fail_turn = SIZE_MAX;

  ChunkStages stages() {
    return {[this](std::size_t count) { slots.assign(count, {}); },
            [this](std::size_t slot, RecordBatch& batch) {
              SlotNotes& notes = slots[slot];
              notes.records.clear();
              for_each_record(batch, [&](std::span<const ItemScore> r) {
                notes.records.push_back(describe({r.begin(), r.end()}));
              });
            },
            [this](std::size_t slot, RecordBatch& batch) {
              if (turns == fail_turn) {
                ++turns;
                throw std::runtime_error("turn failed");
              }
              slots[slot].turn = turns++;
              slots[slot].lines_before = lines_in_turns;
              lines_in_turns += batch.ends.size();
            },
            [this](std::size_t slot, RecordBatch& batch) {
              slots[slot].held = slots[slot].records.size() == batch.ends.size();
            },
            [this](std::size_t slot, const RecordBatch& batch) {
              const SlotNotes& notes = slots[slot];
              EXPECT_EQ(notes.turn, consumed_chunks);
              EXPECT_EQ(notes.lines_before, consumed_lines);
              EXPECT_TRUE(notes.held);
              EXPECT_EQ(notes.records.size(), batch.ends.size());
              records.insert(records.end(), notes.records.begin(), notes.records.end());
              ++consumed_chunks;
              consumed_lines += batch.ends.size();
            }};
  }
};

TEST(DecodedChunks, EveryRecordOnceInOrderWithTurnsInOrder) {
  const std::string input = varied_lines(30000) + "{\"5\":1}";
  const std::vector<std::string> expected = read_alone(input);
  ASSERT_EQ(expected.size(), 30001u);
  // Tight chunks, many decoders, none (the consumer alone), the defaults.
  for (const BatchLimits& limits : {BatchLimits{}, BatchLimits{1, 4096, 1}, BatchLimits{1000, 7, 5},
                                    BatchLimits{1 << 20, 3, 12}, BatchLimits{1000, 1000, 0}}) {
    NotingRun run;
    int fd = memory_file(input);
    for_each_decoded_chunk_ahead(fd, limits, run.stages());
    close(fd);
    EXPECT_EQ(run.records, expected)
        << limits.lines << " lines, " << limits.decoders << " decoders";
    EXPECT_EQ(run.turns, run.consumed_chunks);
  }
  for (int threads : {1, 4, 15}) {
    NotingRun run;
    int fd = memory_file(input);
    for_each_decoded_chunk(fd, threads, run.stages());
    close(fd);
    EXPECT_EQ(run.records, expected) << threads << " threads";
  }
}

TEST(DecodedChunks, PreparedTokensReachTheStages) {
  const DecodedRecordPrep prep = [](std::vector<ItemScore>& tokens) {
    std::erase_if(tokens, [](const ItemScore& token) { return !(token.score > 0.4f); });
  };
  const std::string input = varied_lines(5000);
  std::vector<std::string> expected;
  {
    int fd = memory_file(input);
    for_each_decoded_record(
        fd, 1, [&](const std::vector<ItemScore>& d) { expected.push_back(describe(d)); }, prep);
    close(fd);
  }
  for (int threads : {1, 4}) {
    NotingRun run;
    int fd = memory_file(input);
    for_each_decoded_chunk(fd, threads, run.stages(), prep);
    close(fd);
    EXPECT_EQ(run.records, expected) << threads << " threads";
  }
}

TEST(DecodedChunks, AFailedTurnIsThrownAfterTheChunksBeforeAndEndsTheTurns) {
  const std::string input = varied_lines(20000);
  for (const BatchLimits& limits : {BatchLimits{1 << 20, 10, 4}, BatchLimits{1 << 20, 10, 0}}) {
    NotingRun run;
    run.fail_turn = 5;
    int fd = memory_file(input);
    EXPECT_THROW(for_each_decoded_chunk_ahead(fd, limits, run.stages()), std::runtime_error);
    close(fd);
    EXPECT_EQ(run.consumed_chunks, 5u);
    EXPECT_EQ(run.consumed_lines, 50u);
    // No turn after the failed one ran.
    EXPECT_EQ(run.turns, 6u);
  }
  NotingRun alone;
  alone.fail_turn = 0;
  int fd = memory_file(input);
  EXPECT_THROW(for_each_decoded_chunk(fd, 1, alone.stages()), std::runtime_error);
  close(fd);
  EXPECT_EQ(alone.consumed_chunks, 0u);
}

TEST(DecodedChunks, ReadErrorIsThrown) {
  for (int threads : {1, 4}) {
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    NotingRun run;
    try {
      for_each_decoded_chunk(fd, threads, run.stages());
      ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
      EXPECT_STREQ(error.what(), "read error: Is a directory");
    }
    close(fd);
    EXPECT_EQ(run.consumed_chunks, 0u);
  }
}

TEST(DecodedChunks, EmptyInputHasNoChunk) {
  for (int threads : {1, 4}) {
    NotingRun run;
    int fd = memory_file("");
    for_each_decoded_chunk(fd, threads, run.stages());
    close(fd);
    EXPECT_EQ(run.consumed_chunks, 0u);
  }
}

}  // namespace
