// The fast kernel against the straightforward one, value for value.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "pairweave/pairweave.h"
#include "tests/reference/reference_pairweave.h"

namespace {

struct Shape {
  int users;
  int items;
  int max_length;
  double repeat_chance;
  int popular;  // items held by most users, to reach the bitmap path
};

PairweaveModel random_model(std::mt19937_64& random, const Shape& shape) {
  PairweaveModel model;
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
    add_user_record(model, record);
  }
  sort_user_lists(model);
  order_items(model);
  return model;
}

void expect_same(const SimMatrix& fast, const SimMatrix& plain, const std::string& label) {
  ASSERT_EQ(fast.size(), plain.size()) << label;
  for (std::size_t r = 0; r < fast.size(); ++r) {
    ASSERT_EQ(fast[r].first, plain[r].first) << label;
    auto by_id = [](const SimEntry& a, const SimEntry& b) { return a.item < b.item; };
    SimList a = fast[r].second;
    SimList b = plain[r].second;
    std::sort(a.begin(), a.end(), by_id);
    std::sort(b.begin(), b.end(), by_id);
    ASSERT_EQ(a.size(), b.size()) << label << " row " << r;
    for (std::size_t k = 0; k < a.size(); ++k) {
      ASSERT_EQ(a[k].item, b[k].item) << label;
      if (std::isnan(b[k].score)) {
        ASSERT_TRUE(std::isnan(a[k].score)) << label;
      } else {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a[k].score),
                  std::bit_cast<std::uint32_t>(b[k].score))
            << label << " item " << fast[r].first << " neighbour " << a[k].item;
      }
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
        expect_same(compute_sim_matrix(model, alpha, 0, n),
                    reference_compute_sim_matrix(model, alpha, 0, n), label);
      }
      ++seed;
    }
  }
}

TEST(PairweaveKernelDiff, ExactlyFiftyAndFiftyOneUsers) {
  // Item 2 is the outer item; users holding item 1 twice count once through
  // the merge (50 entries) and twice through the bitmap (51).
  for (int users : {49, 50, 51}) {
    PairweaveModel model;
    for (int u = 0; u < users; ++u) {
      if (u % 7 == 0) {
        add_user_record(model, {{1, 1.0f}, {1, 1.0f}, {2, 1.0f}, {ItemId(3 + u % 3), 1.0f}});
      } else {
        add_user_record(model, {{1, 1.0f}, {2, 1.0f}, {2, 1.0f}, {ItemId(3 + u % 4), 1.0f}});
      }
    }
    sort_user_lists(model);
    order_items(model);
    auto n = static_cast<std::int32_t>(item_count(model));
    expect_same(compute_sim_matrix(model, 1.0f, 0, n),
                reference_compute_sim_matrix(model, 1.0f, 0, n), "users " + std::to_string(users));
  }
}

}  // namespace
