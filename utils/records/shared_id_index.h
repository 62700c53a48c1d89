// Dense numbering of item ids that many threads look up while one thread
// at a time numbers the new ones.
#ifndef UTILS_RECORDS_SHARED_ID_INDEX_H_
#define UTILS_RECORDS_SHARED_ID_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "utils/records/id_index.h"
#include "utils/types.h"

// Open addressing as IdIndex, numbers given in order of first sight. A slot,
// once filled, never changes: its number is published after its key, so a
// lookup that sees the number sees the key. A full table is replaced by a
// larger one; lookups still under way finish on the old one, which is kept
// until the index ends (all tables together take at most twice the last).
class SharedIdIndex {
 public:
  static constexpr std::uint32_t kEmpty = IdIndex::kEmpty;

  // An empty index with room for about `expected` ids before it grows.
  explicit SharedIdIndex(std::size_t expected);

  // The number of `id`, or kEmpty when it has none yet (or was numbered
  // while this lookup ran). Any thread, at any time.
  std::uint32_t find(ItemId id) const;

  // Asks for the slot where a lookup of `id` starts; changes nothing.
  void prefetch(ItemId id) const;

  // The number of `id`, numbering it next when it is new. One thread at a
  // time, each call ordered before the next (by a lock, say). Throws
  // LimitError past 2^32 - 2 distinct ids.
  std::uint32_t find_or_add(ItemId id);

  // The ids in number order; for the thread that numbers.
  const std::vector<ItemId>& ids() const { return ids_; }

 private:
  struct Slot {
    std::atomic<ItemId> key{0};
    std::atomic<std::uint32_t> number{kEmpty};
  };
  struct Table {
    std::unique_ptr<Slot[]> slots;
    std::size_t mask = 0;
    int shift = 64;
  };

  static std::unique_ptr<Table> make_table(std::size_t capacity);
  void grow();

  std::vector<std::unique_ptr<Table>> tables_;  // every table made; the last is current
  std::atomic<const Table*> current_{nullptr};
  std::vector<ItemId> ids_;
};

#endif  // UTILS_RECORDS_SHARED_ID_INDEX_H_
