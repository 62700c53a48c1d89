// Dense numbering of item ids.
#ifndef UTILS_RECORDS_ID_INDEX_H_
#define UTILS_RECORDS_ID_INDEX_H_

#include <cstdint>
#include <vector>

#include "utils/types.h"

// Open-addressing map from ItemId to a dense index 0, 1, 2, ... given in
// order of first sight; `ids` maps back.
struct IdIndex {
  struct Slot {
    ItemId key;
    std::uint32_t index;  // kEmpty when unused
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::vector<Slot> slots;
  std::vector<ItemId> ids;
  int shift = 64;  // 64 - log2(slots.size())
};

// An empty index with room for about `expected` ids before it grows.
IdIndex make_id_index(std::size_t expected);

// Mixes all 64 bits so that sparse or patterned ids spread over the table.
inline std::uint64_t mix_id(ItemId id) {
  id ^= id >> 33;
  id *= 0xff51afd7ed558ccdULL;
  id ^= id >> 33;
  id *= 0xc4ceb9fe1a85ec53ULL;
  id ^= id >> 33;
  return id;
}

void grow_id_index(IdIndex& index);

// Asks for the slot where a lookup of `id` starts to be fetched into the
// cache; changes nothing.
inline void prefetch_id_slot(const IdIndex& index, ItemId id) {
  __builtin_prefetch(&index.slots[static_cast<std::size_t>(mix_id(id) >> index.shift)]);
}

// The dense index of `id`, numbering it next when it is new. Throws
// LimitError past 2^32 - 1 distinct ids.
inline std::uint32_t find_or_add(IdIndex& index, ItemId id) {
  std::size_t mask = index.slots.size() - 1;
  std::size_t pos = static_cast<std::size_t>(mix_id(id) >> index.shift);
  for (;;) {
    IdIndex::Slot& slot = index.slots[pos];
    if (slot.index == IdIndex::kEmpty) break;
    if (slot.key == id) return slot.index;
    pos = (pos + 1) & mask;
  }
  if ((index.ids.size() + 1) * 2 > index.slots.size()) {
    grow_id_index(index);
    return find_or_add(index, id);
  }
  std::uint32_t dense = static_cast<std::uint32_t>(index.ids.size());
  index.slots[pos] = {id, dense};
  index.ids.push_back(id);
  return dense;
}

#endif  // UTILS_RECORDS_ID_INDEX_H_
