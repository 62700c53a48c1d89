// The neighbour lists keep, for every item, its best max_sim_list_len
// entries by compare_pairs2, whatever order the outer items' results come
// in and however many threads hand them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "pairweave/neighbour_lists.h"

namespace {

constexpr std::uint32_t kItems = 2400;

ItemId id_of_rank(std::uint32_t rank) { return 1000 + 7 * static_cast<ItemId>(rank); }

PairweaveModel model_with_items() {
  PairweaveModel model;
  for (std::uint32_t r = 0; r < kItems; ++r) model.item_sequence.push_back({id_of_rank(r), r});
  return model;
}

// Results of every outer item: many more neighbours than a line holds, on
// few distinct scores so that ties cut lists, and a NaN now and then.
std::vector<ItemResult> random_results() {
  std::mt19937 random(14);
  std::vector<ItemResult> results(kItems);
  for (std::uint32_t i = 1; i < kItems; ++i) {
    for (std::uint32_t j = 0; j < i; ++j) {
      if (random() % 3 != 0) continue;
      const std::uint32_t draw = static_cast<std::uint32_t>(random() % 40);
      const float score = draw == 0 ? std::nanf("") : static_cast<float>(draw % 13) / 4;
      results[i].emplace_back(j, score);
    }
  }
  return results;
}

// Every entry each item gets, in both directions, sorted by compare_pairs2
// and cut: what the lists must come to.
SimMatrix expected_matrix(const std::vector<ItemResult>& results) {
  SimMatrix matrix(kItems);
  for (std::uint32_t r = 0; r < kItems; ++r) matrix[r].first = id_of_rank(r);
  for (std::uint32_t i = 1; i < kItems; ++i) {
    for (const auto& [j, score] : results[i]) {
      matrix[i].second.push_back({id_of_rank(j), score});
      matrix[j].second.push_back({id_of_rank(i), score});
    }
  }
  for (auto& [item, list] : matrix) {
    std::sort(list.begin(), list.end(), compare_pairs2);
    if (list.size() > static_cast<std::size_t>(max_sim_list_len)) list.resize(max_sim_list_len);
  }
  return matrix;
}

void expect_same(const SimMatrix& got, const SimMatrix& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(got[r].first, want[r].first);
    ASSERT_EQ(got[r].second.size(), want[r].second.size()) << "row " << r;
    for (std::size_t k = 0; k < want[r].second.size(); ++k) {
      const SimEntry& a = got[r].second[k];
      const SimEntry& b = want[r].second[k];
      EXPECT_EQ(a.item, b.item) << "row " << r << " entry " << k;
      EXPECT_TRUE(a.score == b.score || (std::isnan(a.score) && std::isnan(b.score)))
          << "row " << r << " entry " << k;
    }
  }
}

TEST(NeighbourLists, OneThreadInItemOrderKeepsTheBestEntries) {
  const PairweaveModel model = model_with_items();
  const std::vector<ItemResult> results = random_results();
  NeighbourLists lists(kItems, true);
  CommitScratch scratch;
  for (std::uint32_t i = 1; i < kItems; ++i) add_item_result(lists, i, results[i], scratch);
  expect_same(to_sim_matrix(model, lists, 1), expected_matrix(results));
}

TEST(NeighbourLists, ThreadsInAnyOrderKeepTheSameEntries) {
  const PairweaveModel model = model_with_items();
  const std::vector<ItemResult> results = random_results();
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 1; i < kItems; ++i) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  NeighbourLists lists(kItems, false);
  constexpr int kThreads = 4;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      CommitScratch scratch;
      for (std::size_t k = t; k < order.size(); k += kThreads) {
        add_item_result(lists, order[k], results[order[k]], scratch);
      }
      hand_in_held_entries(lists, scratch);
    });
  }
  for (std::thread& thread : pool) thread.join();
  expect_same(to_sim_matrix(model, lists, 3), expected_matrix(results));
}

TEST(NeighbourLists, ABusyStripeHoldsNoThreadUp) {
  // Every stripe is held elsewhere while a thread adds its results: it must
  // come back from each at once, holding the entries, and hand them all in
  // once the stripes are free.
  const PairweaveModel model = model_with_items();
  const std::vector<ItemResult> results = random_results();
  NeighbourLists lists(kItems, false);
  std::vector<std::unique_lock<std::mutex>> held;
  for (auto& stripe : lists.stripes) held.emplace_back(stripe.lock);
  CommitScratch scratch;
  std::thread adder([&] {
    for (std::uint32_t i = 1; i < 40; ++i) add_item_result(lists, i, results[i], scratch);
  });
  adder.join();  // would never end if the adder waited for a stripe
  EXPECT_GT(scratch.held_count, 0u);
  held.clear();
  for (std::uint32_t i = 40; i < kItems; ++i) add_item_result(lists, i, results[i], scratch);
  hand_in_held_entries(lists, scratch);
  EXPECT_EQ(scratch.held_count, 0u);
  expect_same(to_sim_matrix(model, lists, 2), expected_matrix(results));
}

}  // namespace
