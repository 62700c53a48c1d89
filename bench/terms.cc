// bench_terms: counts the work of the pairweave kernel on an input without
// doing it: the number of indexed items and retained users, the item pairs
// with two or more common users, and the terms, the sum over those pairs of
// k (k - 1) / 2 for k common users. Repeats within a record count as the
// kernel counts them (pairweave/repeat_rule.h).
//
//   bench_terms threshold < records
//
// Cost: one pass over every user's items for each of its items, with a
// dense counter per neighbour; no user pair is ever merged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pairweave/repeat_rule.h"
#include "utils/io/line_reader.h"
#include "utils/records/record_line.h"

namespace {

struct Users {
  std::vector<std::uint64_t> offsets{0};
  std::vector<ItemId> items;  // each user's retained items, ascending, repeats kept
};

// The users a pairweave run with `threshold` retains: two or more items.
Users read_users(float threshold) {
  Users users;
  RecordReader reader = make_record_reader(0);
  std::string_view line;
  std::vector<std::string_view> tokens;
  std::vector<ItemScore> decoded;
  std::vector<ItemId> retained;
  while (read_record_line(reader, line)) {
    decoded.clear();
    decode_record_line(line, tokens, decoded);
    retained.clear();
    for (const ItemScore& token : decoded) {
      if (token.score > threshold) retained.push_back(token.item);
    }
    if (retained.size() < 2) continue;
    std::sort(retained.begin(), retained.end());
    users.items.insert(users.items.end(), retained.begin(), retained.end());
    users.offsets.push_back(users.items.size());
  }
  return users;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_terms threshold < records\n", stderr);
    return 2;
  }
  float threshold = static_cast<float>(std::strtod(argv[1], nullptr));
  Users users = read_users(threshold);
  std::size_t user_total = users.offsets.size() - 1;

  // Items by rank in id order, as the kernel visits them.
  std::vector<ItemId> ids(users.items);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::size_t n = ids.size();
  std::vector<std::uint32_t> ranks(users.items.size());
  for (std::size_t k = 0; k < ranks.size(); ++k) {
    ranks[k] = static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), users.items[k]) -
                                          ids.begin());
  }
  users.items = {};

  // Each item's users, ascending, a user standing once per occurrence.
  std::vector<std::uint64_t> item_offsets(n + 1, 0);
  for (std::uint32_t r : ranks) ++item_offsets[r + 1];
  for (std::size_t r = 0; r < n; ++r) item_offsets[r + 1] += item_offsets[r];
  std::vector<std::uint32_t> item_users(ranks.size());
  std::vector<std::uint64_t> fill(item_offsets.begin(), item_offsets.end() - 1);
  for (std::size_t u = 0; u < user_total; ++u) {
    for (std::uint64_t k = users.offsets[u]; k < users.offsets[u + 1]; ++k) {
      item_users[fill[ranks[k]]++] = static_cast<std::uint32_t>(u);
    }
  }

  std::vector<std::uint64_t> common(n, 0);  // common users of item i and item j
  std::vector<std::uint32_t> touched;
  std::uint64_t pairs = 0;
  std::uint64_t terms = 0;
  for (std::size_t i = 1; i < n; ++i) {
    std::uint64_t begin = item_offsets[i];
    std::uint64_t end = item_offsets[i + 1];
    const bool follow_earlier_item = repeats_follow_earlier_item(end - begin);
    for (std::uint64_t x = begin; x < end;) {
      std::uint32_t u = item_users[x];
      std::uint32_t ci = 0;
      for (; x < end && item_users[x] == u; ++x) ++ci;
      for (std::uint64_t k = users.offsets[u]; k < users.offsets[u + 1] && ranks[k] < i;) {
        std::uint32_t j = ranks[k];
        std::uint32_t cj = 0;
        for (; k < users.offsets[u + 1] && ranks[k] == j; ++k) ++cj;
        if (common[j] == 0) touched.push_back(j);
        common[j] += copies_in_common(ci, cj, follow_earlier_item);
      }
    }
    for (std::uint32_t j : touched) {
      std::uint64_t c = common[j];
      if (c >= 2) {
        ++pairs;
        terms += c * (c - 1) / 2;
      }
      common[j] = 0;
    }
    touched.clear();
  }
  std::printf("items %zu users %zu pairs %llu terms %llu\n", n, user_total,
              static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(terms));
  return 0;
}
