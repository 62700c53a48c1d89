// The fast kernel against the straightforward one, value for value.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "pairweave/item_layout.h"
#include "pairweave/pairweave.h"
#include "pairweave/run.h"
#include "tests/reference/reference_pairweave.h"
#include "utils/output/score_order.h"

namespace {

// The model of `records` as a run builds it, on one thread.
PairweaveModel ordered_model(const std::vector<std::vector<ItemScore>>& records) {
  return build_pairweave_model(PairweaveRun{}, vector_source(records));
}

struct Shape {
  int users;
  int items;
  int max_length;
  double repeat_chance;
  int popular;  // items held by most users, past the 50 users of the repeat rule
};

PairweaveModel random_model(std::mt19937_64& random, const Shape& shape) {
  std::vector<std::vector<ItemScore>> records;
  std::vector<ItemScore> record;
  // Sparse ids, some above 2^32 and 2^63, so order and rank differ.
  std::vector<ItemId> ids;
  for (int x = 0; x < shape.items; ++x) {
    ItemId id = random() % 3 == 0 ? random() : random() % 1000;
    ids.push_back(id);
  }
  for (int u = 0; u < shape.users; ++u) {
    record.clear();
    int length = 1 + static_cast<int>(random() % shape.max_length);
    for (int t = 0; t < length; ++t) {
      int x = static_cast<int>(random() % shape.items);
      if (t < shape.popular && random() % 10 < 8) x = t;
      record.push_back({ids[x], 1.0f});
      if (std::uniform_real_distribution<double>(0, 1)(random) < shape.repeat_chance) {
        record.push_back({ids[x], 1.0f});
      }
    }
    records.push_back(record);
  }
  return ordered_model(records);
}

// The fast kernel keeps at least the best max_sim_list_len entries of every
// list (the writer writes no more), in compare_pairs2 order; each must be the
// straightforward one's, bit for bit, and the best scores must be the same.
void expect_same(const SimMatrix& fast, const SimMatrix& plain, const std::string& label) {
  ASSERT_EQ(fast.size(), plain.size()) << label;
  auto bits = [](float score) {
    return std::isnan(score) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(score);
  };
  for (std::size_t r = 0; r < fast.size(); ++r) {
    ASSERT_EQ(fast[r].first, plain[r].first) << label;
    std::map<ItemId, std::uint32_t> expected;
    for (const SimEntry& e : plain[r].second) expected[e.item] = bits(e.score);
    const SimList& got = fast[r].second;
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), compare_pairs2)) << label << " row " << r;
    const std::size_t keep = std::min<std::size_t>(expected.size(), max_sim_list_len);
    ASSERT_GE(got.size(), keep) << label << " row " << r;
    if (expected.size() <= static_cast<std::size_t>(max_sim_list_len)) {
      ASSERT_EQ(got.size(), expected.size()) << label << " row " << r;
    }
    for (const SimEntry& e : got) {
      auto it = expected.find(e.item);
      ASSERT_NE(it, expected.end()) << label << " row " << r << " neighbour " << e.item;
      ASSERT_EQ(bits(e.score), it->second)
          << label << " item " << fast[r].first << " neighbour " << e.item;
    }
    auto best_first = [](const SimEntry& a, const SimEntry& b) {
      return score_goes_first(a.score, b.score);
    };
    SimList a = got;
    SimList b = plain[r].second;
    std::sort(a.begin(), a.end(), best_first);
    std::sort(b.begin(), b.end(), best_first);
    for (std::size_t k = 0; k < keep; ++k) {
      ASSERT_EQ(bits(a[k].score), bits(b[k].score)) << label << " row " << r << " rank " << k;
    }
  }
}

TEST(PairweaveKernelDiff, MatchesTheStraightforwardKernel) {
  const Shape shapes[] = {
      {30, 6, 4, 0.0, 0}, {60, 12, 6, 0.15, 1},   {120, 40, 8, 0.05, 2}, {200, 30, 10, 0.02, 3},
      {51, 4, 3, 0.3, 2}, {400, 80, 12, 0.01, 4}, {600, 15, 14, 0.1, 5},
  };
  const float alphas[] = {1.0f, 0.0f, -1.0f, -2.0f, -3.0f, -1.5f, 0.37f, 1e30f, NAN, INFINITY};
  std::mt19937_64 random(2024);
  int seed = 0;
  for (const Shape& shape : shapes) {
    for (int repeat = 0; repeat < 4; ++repeat) {
      PairweaveModel model = random_model(random, shape);
      auto n = static_cast<std::int32_t>(item_count(model));
      if (n < 2) continue;
      for (float alpha : alphas) {
        std::string label = "shape users " + std::to_string(shape.users) + " seed " +
                            std::to_string(seed) + " alpha " + std::to_string(alpha);
        SimMatrix plain = reference_compute_sim_matrix(model, alpha, 0, n);
        expect_same(compute_sim_matrix(model, alpha, 0, n), plain, label);
        expect_same(compute_sim_matrix(model, alpha, 0, n, 3), plain, label + " on 3 threads");
      }
      ++seed;
    }
  }
}

TEST(PairweaveKernelDiff, ExactlyFiftyAndFiftyOneUsers) {
  // Item 2 is the outer item; users holding item 1 twice count once at 50
  // entries (the smaller count) and twice at 51 (item 1's count).
  for (int users : {49, 50, 51}) {
    std::vector<std::vector<ItemScore>> records;
    for (int u = 0; u < users; ++u) {
      if (u % 7 == 0) {
        records.push_back({{1, 1.0f}, {1, 1.0f}, {2, 1.0f}, {ItemId(3 + u % 3), 1.0f}});
      } else {
        records.push_back({{1, 1.0f}, {2, 1.0f}, {2, 1.0f}, {ItemId(3 + u % 4), 1.0f}});
      }
    }
    PairweaveModel model = ordered_model(records);
    auto n = static_cast<std::int32_t>(item_count(model));
    expect_same(compute_sim_matrix(model, 1.0f, 0, n),
                reference_compute_sim_matrix(model, 1.0f, 0, n), "users " + std::to_string(users));
  }
}

TEST(PairweaveKernelDiff, ItemsHeldHundredsOfTimes) {
  // Counts from 254 to 300 copies, about where a count stops fitting a
  // byte, of the outer item, of its neighbours and of the items that only
  // add to the overlaps; 60 users, so the outer items' lists are past 50.
  struct Case {
    ItemId item;
    int copies;
  };
  const Case cases[] = {{1, 254}, {1, 255}, {2, 256}, {3, 300}, {4, 255}, {2, 1}, {3, 2}};
  std::mt19937_64 random(7);
  std::vector<std::vector<ItemScore>> records;
  for (int u = 0; u < 60; ++u) {
    std::vector<ItemScore> record;
    for (ItemId x = 1; x <= 4; ++x) {
      if (random() % 4 != 0) record.push_back({x, 1.0f});
    }
    const Case& c = cases[static_cast<std::size_t>(u) % std::size(cases)];
    if (u % 3 == 0) {
      for (int k = 1; k < c.copies; ++k) record.push_back({c.item, 1.0f});
    }
    record.push_back({ItemId(10 + u % 5), 1.0f});
    records.push_back(record);
  }
  PairweaveModel model = ordered_model(records);
  auto n = static_cast<std::int32_t>(item_count(model));
  SimMatrix plain = reference_compute_sim_matrix(model, 1.0f, 0, n);
  for (int threads : {1, 3}) {
    expect_same(compute_sim_matrix(model, 1.0f, 0, n, threads), plain,
                "threads " + std::to_string(threads));
  }
}

// 2100 users hold items 1 and 2 (and item 0 too, with `with_item_0`);
// groups of 10 also share 7 or 3 items of their own. With alpha -1 a pair
// from a group of the first kind (overlap 9) adds exactly 1/8, a rounding
// tie once the sum passes 2^21, where a pair from the second kind (overlap
// 5) adds one float step and so flips the parity the ties round to; pairs
// across groups add 1. Items 1 and 2 are heavy enough to be scored by all
// threads together.
// With `long_users`, every 200th user also holds 260 items no one else
// holds: its entry is too long for 8-bit counters, which cost no pair work.
PairweaveModel heavy_tie_model(bool with_item_0, bool long_users = false) {
  std::vector<std::vector<ItemScore>> records;
  for (int u = 0; u < 2100; ++u) {
    std::vector<ItemScore> record = {{1, 1.0f}, {2, 1.0f}};
    if (with_item_0) record.push_back({0, 1.0f});
    if (long_users && u % 200 == 7) {
      for (int k = 0; k < 260; ++k) record.push_back({ItemId(1000000 + u * 1000 + k), 1.0f});
    }
    const int group = u / 10;
    for (int x = 0; x < (group % 2 == 0 ? 7 : 3); ++x) {
      record.push_back({ItemId(100 + group * 7 + x), 1.0f});
    }
    if (u % 97 == 0) record.push_back({2, 1.0f});  // a few repeats
    records.push_back(record);
  }
  return ordered_model(records);
}

TEST(PairweaveKernelDiff, HeavyPairThroughRoundingTies) {
  const PairweaveModel model = heavy_tie_model(false);
  auto n = static_cast<std::int32_t>(item_count(model));
  SimMatrix plain = reference_compute_sim_matrix(model, -1.0f, 0, n);
  EXPECT_GT(plain[1].second[0].score, 2097152.0f);  // past 2^21
  for (int threads : {1, 2, 3, 4, 8}) {
    expect_same(compute_sim_matrix(model, -1.0f, 0, n, threads), plain,
                std::to_string(threads) + " threads");
  }
}

TEST(PairweaveKernelDiff, HeavyPairWithUsersPastEightBitCounters) {
  const PairweaveModel model = heavy_tie_model(false, true);
  auto n = static_cast<std::int32_t>(item_count(model));
  for (float alpha : {-1.0f, 1.0f}) {
    SimMatrix plain = reference_compute_sim_matrix(model, alpha, 0, n);
    for (int threads : {1, 2, 4}) {
      expect_same(compute_sim_matrix(model, alpha, 0, n, threads), plain,
                  "alpha " + std::to_string(alpha) + ", " + std::to_string(threads) + " threads");
    }
  }
}

TEST(PairweaveKernelDiff, AShareOfAHeavyItemKeepsItsPairsOnEveryPath) {
  // Only item 2 (rank 2) is scored, and only against item 1 (rank 1), as a
  // share of a split item is: on four threads all of them score it
  // together. Its one pair is the plain kernel's, mirrored.
  const PairweaveModel model = heavy_tie_model(true);
  auto n = static_cast<std::int32_t>(item_count(model));
  SimMatrix plain = reference_compute_sim_matrix(model, -1.0f, 0, n);
  auto score_of = [](const SimMatrix& m, std::size_t row, ItemId neighbour) {
    for (const SimEntry& e : m[row].second) {
      if (e.item == neighbour) return std::bit_cast<std::uint32_t>(e.score);
    }
    ADD_FAILURE() << "no " << neighbour << " in row " << row;
    return 0u;
  };
  OuterFilter filter;
  filter.lo.assign(static_cast<std::size_t>(n), 0);
  filter.hi.assign(static_cast<std::size_t>(n), 0);
  filter.lo[2] = 1;
  filter.hi[2] = 2;
  for (int threads : {1, 4}) {
    SimMatrix share = compute_filtered_sim_matrix(model, -1.0f, n, threads, filter);
    for (std::size_t r = 0; r < share.size(); ++r) {
      const std::size_t expected = r == 1 || r == 2 ? 1 : 0;
      ASSERT_EQ(share[r].second.size(), expected) << "row " << r << ", threads " << threads;
    }
    EXPECT_EQ(score_of(share, 2, 1), score_of(plain, 2, 1)) << threads;
    EXPECT_EQ(score_of(share, 1, 2), score_of(plain, 2, 1)) << threads;
  }
}

// One user holding 4000 items that no one else holds (the rest of a huge
// record), beside users sharing a few items with it, and items that only
// the huge user holds twice, which pair through its overlap with itself.
// No item held once by one user can score, so none costs pair work: the
// outer items' layouts hold slots for the items that can pair alone, where
// every later single item used to lay out every earlier one.
TEST(PairweaveKernelDiff, ItemsHeldOnceByOneUserCostNoPairWork) {
  std::vector<std::vector<ItemScore>> records;
  std::vector<ItemScore> huge;
  for (ItemId x = 0; x < 4000; ++x) huge.push_back({1000 + x * 7, 1.0f});
  for (ItemId x : {3, 5, 9, 20000, 20001, 20001, 20002, 20002, 40000, 40000}) {
    huge.push_back({x, 1.0f});
  }
  records.push_back(huge);
  std::mt19937_64 random(11);
  for (int u = 0; u < 120; ++u) {
    std::vector<ItemScore> record = {{ItemId(3 + 2 * (u % 4)), 1.0f}, {ItemId(20 + u % 9), 1.0f}};
    if (u % 3 == 0) record.push_back({9, 1.0f});
    if (u % 10 == 0) record.push_back({ItemId(1000 + 7 * (random() % 4000)), 1.0f});
    records.push_back(record);
  }
  PairweaveModel model = ordered_model(records);
  auto n = static_cast<std::int32_t>(item_count(model));
  for (float alpha : {1.0f, -2.0f}) {
    SimMatrix plain = reference_compute_sim_matrix(model, alpha, 0, n);
    for (int threads : {1, 3}) {
      expect_same(compute_sim_matrix(model, alpha, 0, n, threads), plain,
                  "alpha " + std::to_string(alpha) + ", threads " + std::to_string(threads));
    }
  }
  const DistinctItems d = distinct_items(model);
  ItemLayout layout;
  std::uint64_t slots = 0;
  for (std::int32_t i = 1; i < n; ++i) {
    lay_out_item(model, d, static_cast<std::uint32_t>(i), layout);
    slots += layout.slots.size();
  }
  // About 4000 * 4000 / 2 when the single items are laid out.
  EXPECT_LT(slots, 20000u);
}

}  // namespace

namespace {

// Every user's distinct items, worked out on any number of threads, are
// those of a plain walk over its entry: the items that can pair, repeats
// counted, the entry's length whole.
TEST(PairweaveKernelDiff, DistinctItemsOnAnyThreadCount) {
  std::mt19937_64 random(23);
  std::vector<PairweaveModel> models;
  models.push_back(random_model(random, {300, 40, 12, 0.2, 3}));
  models.push_back(random_model(random, {5, 400, 30, 0.3, 0}));  // mostly single items
  models.push_back(random_model(random, {2, 3, 3, 0.5, 0}));     // fewer users than threads
  for (std::size_t m = 0; m < models.size(); ++m) {
    const PairweaveModel& model = models[m];
    DistinctItems plain;
    const std::uint64_t users = user_count(model);
    for (std::uint64_t u = 0; u < users; ++u) {
      const std::uint64_t begin = plain.items.size();
      const std::uint64_t end = model.user_offsets[u + 1];
      for (std::uint64_t k = model.user_offsets[u]; k < end; ++k) {
        const std::uint32_t x = model.user_items[k];
        if (model.item_offsets[x + 1] - model.item_offsets[x] < 2) continue;
        if (plain.items.size() > begin && plain.items.back() == x) {
          ++plain.counts.back();
        } else {
          plain.items.push_back(x);
          plain.counts.push_back(1);
        }
      }
      const std::uint32_t first = plain.items.size() > begin ? plain.items[begin] : UINT32_MAX;
      plain.users.push_back(
          {begin, first, static_cast<std::uint32_t>(end - model.user_offsets[u])});
    }
    for (int threads : {1, 3, 8}) {
      const DistinctItems d = distinct_items(model, threads);
      const std::string label =
          "model " + std::to_string(m) + ", threads " + std::to_string(threads);
      ASSERT_EQ(d.item_count, model.item_sequence.size()) << label;
      ASSERT_EQ(d.items, plain.items) << label;
      ASSERT_EQ(d.counts, plain.counts) << label;
      ASSERT_EQ(d.users.size(), users + 1) << label;
      for (std::uint64_t u = 0; u < users; ++u) {
        EXPECT_EQ(d.users[u].begin, plain.users[u].begin) << label << " user " << u;
        EXPECT_EQ(d.users[u].first, plain.users[u].first) << label << " user " << u;
        EXPECT_EQ(d.users[u].length, plain.users[u].length) << label << " user " << u;
      }
      EXPECT_EQ(d.users[users].begin, plain.items.size()) << label;
    }
  }
}

// Users whose entries are about as long as a counter width holds: `extra`
// copies of item 7 besides items 1, 2 and 3, so that two of them share
// nearly their whole entry and the overlap is about the entry's length.
PairweaveModel long_entry_model(const std::vector<int>& extras) {
  std::vector<std::vector<ItemScore>> records;
  int u = 0;
  for (int extra : extras) {
    std::vector<ItemScore> record = {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}};
    for (int k = 0; k < extra; ++k) record.push_back({7, 1.0f});
    if (u % 3 == 0) record.push_back({ItemId(20 + u % 4), 1.0f});
    records.push_back(record);
    ++u;
  }
  // Short users beside them, so that the long ones pair with both kinds.
  for (int v = 0; v < 12; ++v) {
    records.push_back({{1, 1.0f}, {2, 1.0f}, {7, 1.0f}, {ItemId(20 + v % 5), 1.0f}});
  }
  return ordered_model(records);
}

TEST(PairweaveKernelDiff, OverlapsAtTheEdgesOfEachCounterWidth) {
  // Entries of 254 to 258 items hold overlaps on both sides of 255, the
  // most a byte counts; entries past 65536 overlaps past 65535. Alpha -200
  // makes terms near those overlaps differ from their neighbours' widely.
  struct Case {
    const char* name;
    std::vector<int> extras;
  };
  const Case cases[] = {
      {"about 255", {251, 252, 253, 254, 255, 252, 253, 251}},
      {"past 65535", {65533, 65534, 65600, 65533}},
  };
  for (const Case& c : cases) {
    const PairweaveModel model = long_entry_model(c.extras);
    const auto n = static_cast<std::int32_t>(item_count(model));
    for (float alpha : {1.0f, -200.0f}) {
      const SimMatrix plain = reference_compute_sim_matrix(model, alpha, 0, n);
      for (int threads : {1, 3}) {
        expect_same(compute_sim_matrix(model, alpha, 0, n, threads), plain,
                    std::string(c.name) + " alpha " + std::to_string(alpha) + " threads " +
                        std::to_string(threads));
      }
    }
  }
}

// Many users holding a few popular items and a spread of others: pairs
// with hundreds of common users and long entries, so that sums reach
// binades where some overlaps round as ties and others do not, and items
// held by many of an outer item's users.
PairweaveModel popular_items_model(std::uint64_t seed, int users) {
  std::mt19937_64 random(seed);
  std::vector<std::vector<ItemScore>> records;
  for (int u = 0; u < users; ++u) {
    std::vector<ItemScore> record;
    for (ItemId x = 1; x <= 6; ++x) {
      if (random() % 10 < (x <= 2 ? 9u : 4u)) record.push_back({x, 1.0f});
      if (x == 3 && random() % 20 == 0) record.push_back({x, 1.0f});  // held twice
    }
    const int length = random() % 8 == 0 ? 60 + static_cast<int>(random() % 240)
                                         : 1 + static_cast<int>(random() % 12);
    // From many items, so that pairs of them share few users.
    for (int k = 0; k < length; ++k) record.push_back({ItemId(10 + random() % 3000), 1.0f});
    records.push_back(record);
  }
  return ordered_model(records);
}

TEST(PairweaveKernelDiff, PopularItemsAndLongRowsOnEveryPath) {
  // 500 users: the popular items' outer users pass the count from which
  // items get byte rows, and on several threads the first items are scored
  // by all threads together.
  for (std::uint64_t seed : {5u}) {
    const PairweaveModel model = popular_items_model(seed, 500);
    const auto n = static_cast<std::int32_t>(item_count(model));
    for (float alpha : {1.0f, -1.0f, 0.37f}) {
      const SimMatrix plain = reference_compute_sim_matrix(model, alpha, 0, n);
      for (int threads : {1, 3}) {
        expect_same(compute_sim_matrix(model, alpha, 0, n, threads), plain,
                    "seed " + std::to_string(seed) + " alpha " + std::to_string(alpha) +
                        " threads " + std::to_string(threads));
      }
    }
  }
}

// Every item's user list, built on any number of threads, is that of a
// plain walk over the users in order: ascending, repeats side by side.
TEST(PairweaveKernelDiff, ItemsOrderedOnAnyThreadCount) {
  std::mt19937_64 random(31);
  struct Case {
    int users;
    std::uint64_t items, max_length;
  };
  // Many entries per item (shared out), few (one share) and fewer users
  // than threads.
  for (const Case& c : {Case{400, 30, 20}, Case{50, 2000, 6}, Case{2, 4, 5}}) {
    PairweaveModel unordered;
    for (int u = 0; u < c.users; ++u) {
      std::vector<ItemScore> record;
      const int length = 1 + static_cast<int>(random() % c.max_length);
      for (int t = 0; t < length; ++t) {
        record.push_back({ItemId(random() % c.items) * 7919 + 3, 1.0f});
      }
      add_user_record(unordered, record);
    }
    sort_user_lists(unordered);
    const std::string shape = std::to_string(c.users) + " users, " + std::to_string(c.items);
    PairweaveModel plain = unordered;
    order_items(plain, 1);
    std::vector<std::vector<UserIndex>> lists(item_count(plain));
    for (std::uint64_t u = 0; u < user_count(plain); ++u) {
      for (std::uint64_t k = plain.user_offsets[u]; k < plain.user_offsets[u + 1]; ++k) {
        lists[plain.user_items[k]].push_back(static_cast<UserIndex>(u));
      }
    }
    ASSERT_EQ(plain.item_offsets.size(), lists.size() + 1) << shape;
    for (std::size_t r = 0; r < lists.size(); ++r) {
      const UserIndex* users = plain.item_users.data();
      const std::vector<UserIndex> built(users + plain.item_offsets[r],
                                         users + plain.item_offsets[r + 1]);
      ASSERT_EQ(built, lists[r]) << shape << ", item " << r;
    }
    for (int threads : {2, 3, 8, 64}) {
      PairweaveModel model = unordered;
      order_items(model, threads);
      const std::string label = shape + ", threads " + std::to_string(threads);
      EXPECT_EQ(model.user_items, plain.user_items) << label;
      EXPECT_EQ(model.item_offsets, plain.item_offsets) << label;
      EXPECT_EQ(model.item_users, plain.item_users) << label;
    }
  }
}

}  // namespace

TEST(PairweaveKernelDiff, WhatTheInterruptCheckThrowsAbandonsTheRun) {
  // The Python package's Ctrl-C: on one thread, and on four, where items 1
  // and 2 are scored by all threads together, the check is called while
  // items are scored and its exception ends the run and is rethrown. The
  // model is left as it was.
  struct Stop {};
  PairweaveModel model = heavy_tie_model(false);
  auto n = static_cast<std::int32_t>(item_count(model));
  for (int threads : {1, 4}) {
    for (int calls_before : {0, 1, 40}) {
      std::atomic<int> calls{0};
      model.interrupt_check = [&] {
        if (calls++ >= calls_before) throw Stop{};
      };
      EXPECT_THROW(compute_sim_matrix(model, -1.0f, 0, n, threads), Stop)
          << threads << " threads, " << calls_before;
    }
  }
  model.interrupt_check = nullptr;
  expect_same(compute_sim_matrix(model, -1.0f, 0, n, 4),
              reference_compute_sim_matrix(model, -1.0f, 0, n), "after the interrupts");
}
