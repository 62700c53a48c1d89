// The shared numbering against the plain one: the same numbers for the same
// ids in the same order, and lookups on other threads that see either no
// number yet or the right one while ids are numbered and the table grows.
#include "utils/records/shared_id_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "utils/records/id_index.h"

namespace {

// Ids of several shapes: dense, sparse and patterned (multiples of 2^32,
// which differ only in their high bits), the extremes, each met again.
std::vector<std::vector<ItemId>> id_sequences() {
  std::vector<ItemId> dense, sparse, patterned, extremes;
  for (ItemId k = 0; k < 5000; ++k) dense.push_back(k % 3000);
  for (ItemId k = 0; k < 5000; ++k) sparse.push_back((k * 2654435761u) % 100003 * 1000003);
  for (ItemId k = 0; k < 3000; ++k) patterned.push_back((k % 1700) << 32);
  extremes = {0, UINT64_MAX, 0, 1, UINT64_MAX - 1, UINT64_MAX, 1};
  return {dense, sparse, patterned, extremes, {}};
}

TEST(SharedIdIndex, NumbersAsThePlainIndexDoes) {
  for (const std::vector<ItemId>& ids : id_sequences()) {
    IdIndex plain = make_id_index(16);
    SharedIdIndex shared(16);
    for (ItemId id : ids) {
      const std::uint32_t expected = find_or_add(plain, id);
      EXPECT_EQ(shared.find_or_add(id), expected) << id;
      EXPECT_EQ(shared.find(id), expected) << id;
    }
    EXPECT_EQ(shared.ids(), plain.ids);
    for (ItemId id : ids) EXPECT_EQ(shared.find(id), find_or_add(plain, id));
  }
}

TEST(SharedIdIndex, UnknownIdsHaveNoNumber) {
  SharedIdIndex shared(4);
  EXPECT_EQ(shared.find(7), SharedIdIndex::kEmpty);
  for (ItemId id = 0; id < 1000; id += 2) shared.find_or_add(id);
  for (ItemId id = 1; id < 1000; id += 2) EXPECT_EQ(shared.find(id), SharedIdIndex::kEmpty);
}

TEST(SharedIdIndex, LookupsWhileNumberingSeeNothingOrTheRightNumber) {
  // Id k * 7919 gets number k; readers look every id up over and over while
  // the writer numbers them, growing the table from its smallest size.
  constexpr ItemId kIds = 200000;
  SharedIdIndex shared(1);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (ItemId k = static_cast<ItemId>(r); !done.load(std::memory_order_acquire);
           k = (k + 7) % kIds) {
        const std::uint32_t number = shared.find(k * 7919);
        if (number == SharedIdIndex::kEmpty) continue;
        if (number != k) ++wrong;
      }
      // Once the writer is done, every id is found.
      for (ItemId k = static_cast<ItemId>(r); k < kIds; k += 97) {
        if (shared.find(k * 7919) != k) ++wrong;
      }
    });
  }
  for (ItemId k = 0; k < kIds; ++k) shared.find_or_add(k * 7919);
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(shared.ids().size(), kIds);
}

}  // namespace
