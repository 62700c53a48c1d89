/*
 * Sizes and rebuilds the id table; growth doubles the slots and places each id again from `ids`,
 * so dense numbers never change.
 */
#include "utils/records/id_index.h"

#include "utils/limit_error.h"

namespace {

// Compares no keys, so `id` must not be in the table yet, and a slot must be free or the probe
// never ends.
void place(IdIndex& index, ItemId id, std::uint32_t dense) {
  std::size_t mask = index.slots.size() - 1;
  std::size_t pos = static_cast<std::size_t>(mix_id(id) >> index.shift);
  while (index.slots[pos].index != IdIndex::kEmpty) pos = (pos + 1) & mask;
  index.slots[pos] = {id, dense};
}

void allocate(IdIndex& index, std::size_t capacity) {
  int bits = 4;
  while ((std::size_t{1} << bits) < capacity) ++bits;
  index.slots.assign(std::size_t{1} << bits, IdIndex::Slot{0, IdIndex::kEmpty});
  index.shift = 64 - bits;
}

}  // namespace

IdIndex make_id_index(std::size_t expected) {
  IdIndex index;
  // 100 expected ids ask for 200 slots and get 256, with shift 56.
  allocate(index, expected * 2);
  return index;
}

void grow_id_index(IdIndex& index) {
  if (index.ids.size() >= IdIndex::kEmpty - 1) {
    throw LimitError("more than 2^32 - 2 distinct item ids");
  }
  allocate(index, index.slots.size() * 2);
  for (std::size_t dense = 0; dense < index.ids.size(); ++dense) {
    place(index, index.ids[dense], static_cast<std::uint32_t>(dense));
  }
}
