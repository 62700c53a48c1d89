/*
 * Numbers ids densely by linear probing in power-of-two tables kept at most half full, so every
 * probe reaches an empty slot and stops. The writer adds slots in place and swaps in a doubled
 * table through an atomic pointer, while lookups probe without a lock. The id vector supplies the
 * next number and is what a larger table is rebuilt from.
 */
#include "utils/records/shared_id_index.h"

#include "utils/limit_error.h"

namespace {

std::size_t start_slot(ItemId id, int shift) {
  return static_cast<std::size_t>(mix_id(id) >> shift);
}

}  // namespace

SharedIdIndex::SharedIdIndex(std::size_t expected) {
  // Doubled because tables stay half empty: 100 expected ids ask for 200 slots, get 256, and the
  // 129th id grows the table.
  tables_.push_back(make_table(expected * 2));
  current_.store(tables_.back().get(), std::memory_order_release);
}

std::unique_ptr<SharedIdIndex::Table> SharedIdIndex::make_table(std::size_t capacity) {
  int bits = 4;
  while ((std::size_t{1} << bits) < capacity) ++bits;
  auto table = std::make_unique<Table>();
  table->slots = std::make_unique<Slot[]>(std::size_t{1} << bits);
  table->mask = (std::size_t{1} << bits) - 1;
  table->shift = 64 - bits;
  return table;
}

std::uint32_t SharedIdIndex::find(ItemId id) const {
  const Table* table = current_.load(std::memory_order_acquire);
  for (std::size_t pos = start_slot(id, table->shift);; pos = (pos + 1) & table->mask) {
    const Slot& slot = table->slots[pos];
    const std::uint32_t number = slot.number.load(std::memory_order_acquire);
    // Slots are never emptied, so a gap proves the id is not further along.
    if (number == kEmpty) return kEmpty;
    if (slot.key.load(std::memory_order_relaxed) == id) return number;
  }
}

void SharedIdIndex::prefetch(ItemId id) const {
  const Table* table = current_.load(std::memory_order_acquire);
  __builtin_prefetch(&table->slots[start_slot(id, table->shift)]);
}

std::uint32_t SharedIdIndex::find_or_add(ItemId id) {
  Table& table = *tables_.back();
  std::size_t pos = start_slot(id, table.shift);
  for (;; pos = (pos + 1) & table.mask) {
    const Slot& slot = table.slots[pos];
    // Only this thread writes, so its own loads need no ordering.
    const std::uint32_t number = slot.number.load(std::memory_order_relaxed);
    if (number == kEmpty) break;
    if (slot.key.load(std::memory_order_relaxed) == id) return number;
  }
  // Tested only after the search fails, so a known id never grows the table. With 16 slots the
  // ninth id does (18 > 16), and since `pos` belongs to the old table, the search starts over.
  if ((ids_.size() + 1) * 2 > table.mask + 1) {
    grow();
    return find_or_add(id);
  }
  const auto number = static_cast<std::uint32_t>(ids_.size());
  table.slots[pos].key.store(id, std::memory_order_relaxed);
  table.slots[pos].number.store(number, std::memory_order_release);
  ids_.push_back(id);
  return number;
}

void SharedIdIndex::grow() {
  if (ids_.size() >= kEmpty - 1) throw LimitError("more than 2^32 - 2 distinct item ids");
  std::unique_ptr<Table> table = make_table(2 * (tables_.back()->mask + 1));
  for (std::size_t number = 0; number < ids_.size(); ++number) {
    std::size_t pos = start_slot(ids_[number], table->shift);
    // The ids are distinct, so no key needs comparing.
    while (table->slots[pos].number.load(std::memory_order_relaxed) != kEmpty) {
      pos = (pos + 1) & table->mask;
    }
    table->slots[pos].key.store(ids_[number], std::memory_order_relaxed);
    table->slots[pos].number.store(static_cast<std::uint32_t>(number), std::memory_order_relaxed);
  }
  tables_.push_back(std::move(table));
  // Published whole: a lookup that takes the new table sees every slot.
  current_.store(tables_.back().get(), std::memory_order_release);
}
