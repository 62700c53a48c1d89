#include "cotally/batch_intake.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "cotally/token_roles.h"
#include "utils/concurrency/scratch_pool.h"
#include "utils/records/shared_id_index.h"

namespace {

// One chunk's share of the work, kept in its slot from its decoding until
// it is consumed.
struct IntakeChunk {
  std::vector<std::uint32_t> numbers;      // per token; kEmpty until numbered
  std::vector<std::uint32_t> items_after;  // per record: items numbered up to its end
  std::vector<ItemId> new_ids;             // the ids this chunk numbered first, in order
  std::size_t first_held = 0;              // records from this one on are held
  HeldRecords held;                        // their held tokens, back to back
  std::vector<std::size_t> held_ends;      // per record from first_held: its end in held
};

// Scratch of holding records, handed from thread to thread: its group_of
// covers every item, too large to keep one per chunk.
struct HoldRoom {
  std::vector<HeldToken> record;
  std::vector<std::uint8_t> roles;
  HoldScratch scratch;
};

struct Intake {
  Intake(PairStats& tallies, std::size_t expected_ids)
      : stats(tallies),
        threshold1(tallies.options.threshold1),
        threshold2(tallies.options.threshold2),
        dense_items(tallies.options.dense_items),
        numbering(expected_ids),
        holding(tallies.holding) {}

  PairStats& stats;
  // The settings, read by the decoding threads while `stats` changes.
  float threshold1;
  float threshold2;
  std::size_t dense_items;
  // Written in turn only.
  SharedIdIndex numbering;
  bool holding;  // whether the records numbered so far have come to be held
  std::vector<IntakeChunk> chunks;
  ScratchPool<HoldRoom> rooms;
};

// Calls visit(r, begin, end), record r being tokens [begin, end), for every
// record of `batch` that can pair (two tokens or more), in order.
template <typename Visit>
void for_each_pairing_record(const RecordBatch& batch, Visit visit) {
  std::size_t begin = 0;
  for (std::size_t r = 0; r < batch.ends.size(); ++r) {
    const std::size_t end = batch.ends[r];
    if (end - begin >= 2) visit(r, begin, end);
    begin = end;
  }
}

// Every id already numbered, looked up; the rest are left to the turn.
void look_up_ids(Intake& intake, IntakeChunk& chunk, const RecordBatch& batch) {
  chunk.numbers.resize(batch.tokens.size());
  const ItemScore* tokens = batch.tokens.data();
  for_each_pairing_record(batch, [&](std::size_t, std::size_t begin, std::size_t end) {
    // The table is larger than the caches: a record's lookups are set going
    // together rather than missing one by one.
    for (std::size_t t = begin; t < end; ++t) intake.numbering.prefetch(tokens[t].item);
    for (std::size_t t = begin; t < end; ++t) {
      chunk.numbers[t] = intake.numbering.find(tokens[t].item);
    }
  });
}

// In turn: numbers the ids not found, in input order, and notes where the
// records come to be held, as accumulate_pairs would decide it.
void number_new_ids(Intake& intake, IntakeChunk& chunk, const RecordBatch& batch) {
  chunk.new_ids.clear();
  chunk.items_after.assign(batch.ends.size(), 0);
  chunk.first_held = intake.holding ? 0 : batch.ends.size();
  const ItemScore* tokens = batch.tokens.data();
  const std::vector<ItemId>& ids = intake.numbering.ids();
  std::size_t r_before = 0;
  for_each_pairing_record(batch, [&](std::size_t r, std::size_t begin, std::size_t end) {
    for (; r_before < r; ++r_before)
      chunk.items_after[r_before] = static_cast<std::uint32_t>(ids.size());
    for (std::size_t t = begin; t < end; ++t) {
      if (chunk.numbers[t] != SharedIdIndex::kEmpty) continue;
      const std::size_t known = ids.size();
      chunk.numbers[t] = intake.numbering.find_or_add(tokens[t].item);
      if (ids.size() != known) chunk.new_ids.push_back(tokens[t].item);
    }
    if (!intake.holding && ids.size() > intake.dense_items) {
      intake.holding = true;
      chunk.first_held = r;
    }
  });
  for (; r_before < batch.ends.size(); ++r_before) {
    chunk.items_after[r_before] = static_cast<std::uint32_t>(ids.size());
  }
}

// Holds the chunk's records from first_held on, each as hold_record would
// append it; a record too long to be held is left to fail when added.
void hold_records(Intake& intake, IntakeChunk& chunk, const RecordBatch& batch) {
  clear_held_records(chunk.held);
  chunk.held_ends.clear();
  if (chunk.first_held == batch.ends.size()) return;
  HoldRoom room = take_scratch(intake.rooms);
  // Every number in the chunk is below the count after its last record.
  const std::size_t items = chunk.items_after.back();
  if (room.scratch.group_of.size() < items) room.scratch.group_of.resize(items, 0);
  const ItemScore* tokens = batch.tokens.data();
  std::size_t begin = chunk.first_held == 0 ? 0 : batch.ends[chunk.first_held - 1];
  for (std::size_t r = chunk.first_held; r < batch.ends.size(); ++r) {
    const std::size_t end = batch.ends[r];
    const std::size_t size = end - begin;
    if (size >= 2 && held_tokens_bound(size) <= kMaxHeldTokens) {
      room.record.resize(size);
      for (std::size_t t = 0; t < size; ++t) {
        room.record[t] = {chunk.numbers[begin + t], tokens[begin + t].score};
      }
      classify_tokens(room.record, intake.threshold1, intake.threshold2, room.roles);
      hold_record(chunk.held, room.record, room.roles.data(), room.scratch);
    }
    chunk.held_ends.push_back(chunk.held.tokens.size());
    begin = end;
  }
  give_scratch(intake.rooms, std::move(room));
}

// On the consuming thread, in input order: every record added as
// accumulate_pairs adds it, its new items numbered first.
void add_chunk(Intake& intake, const IntakeChunk& chunk, const RecordBatch& batch) {
  PairStats& stats = intake.stats;
  std::vector<ItemId>& ids = stats.items.ids;
  std::size_t next_new = 0;
  const ItemScore* tokens = batch.tokens.data();
  for_each_pairing_record(batch, [&](std::size_t r, std::size_t begin, std::size_t end) {
    while (ids.size() < chunk.items_after[r]) ids.push_back(chunk.new_ids[next_new++]);
    const std::size_t size = end - begin;
    // The form held beforehand is taken only for a record held here too;
    // any other is added from its numbers, as accumulate_pairs adds it.
    const bool held = stats.holding || chunk.items_after[r] > stats.options.dense_items;
    if (r < chunk.first_held || !held) {
      stats.intake.record.resize(size);
      for (std::size_t t = 0; t < size; ++t) {
        stats.intake.record[t] = {chunk.numbers[begin + t], tokens[begin + t].score};
      }
      add_numbered_record(stats, size, nullptr);
      return;
    }
    const std::size_t k = r - chunk.first_held;
    const std::size_t held_begin = k == 0 ? 0 : chunk.held_ends[k - 1];
    const std::span<const HeldToken> form(chunk.held.tokens.data() + held_begin,
                                          chunk.held_ends[k] - held_begin);
    add_numbered_record(stats, size, &form);
  });
}

ChunkStages intake_stages(Intake& intake) {
  return {[&intake](std::size_t slots) { intake.chunks.resize(slots); },
          [&intake](std::size_t slot, RecordBatch& batch) {
            look_up_ids(intake, intake.chunks[slot], batch);
          },
          [&intake](std::size_t slot, RecordBatch& batch) {
            number_new_ids(intake, intake.chunks[slot], batch);
          },
          [&intake](std::size_t slot, RecordBatch& batch) {
            hold_records(intake, intake.chunks[slot], batch);
          },
          [&intake](std::size_t slot, const RecordBatch& batch) {
            add_chunk(intake, intake.chunks[slot], batch);
          }};
}

// The tokens that are not kept are dropped on the decoding threads.
DecodedRecordPrep drop_unkept(const PairStats& stats) {
  return [threshold1 = stats.options.threshold1, threshold2 = stats.options.threshold2](
             std::vector<ItemScore>& tokens) { drop_unkept_items(tokens, threshold1, threshold2); };
}

template <typename Read>
void accumulate_with(PairStats& stats, std::size_t expected_ids, Read read) {
  Intake intake(stats, expected_ids);
  for (ItemId id : stats.items.ids) intake.numbering.find_or_add(id);
  // The shared numbering stands in for the index's table, which would only
  // take room: the ids alone are kept, as after release_intake_room.
  stats.items.slots = {};
  read(intake_stages(intake), drop_unkept(stats));
}

}  // namespace

void accumulate_decoded_records(int fd, int threads, PairStats& stats) {
  accumulate_with(stats, kIntakeExpectedIds,
                  [fd, threads](const ChunkStages& stages, const DecodedRecordPrep& prep) {
                    for_each_decoded_chunk(fd, threads, stages, prep);
                  });
}

void accumulate_decoded_records_ahead(int fd, const BatchLimits& limits, PairStats& stats,
                                      std::size_t expected_ids) {
  accumulate_with(stats, expected_ids,
                  [fd, &limits](const ChunkStages& stages, const DecodedRecordPrep& prep) {
                    for_each_decoded_chunk_ahead(fd, limits, stages, prep);
                  });
}
