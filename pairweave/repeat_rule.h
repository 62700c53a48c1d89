// How often a user who retained an item more than once stands among the
// common users G(i, j) of outer item i and an earlier item j. The rule
// changes with the size of item i's user list, and with it the scores:
// - when i has at most kSmallerCountUsers users (repeats counted), the
//   user stands as often as the smaller of its counts in i and in j;
// - when i has more, it stands as often as it holds j, however often it
//   holds i.
// A user standing c times in G(i, j) pairs with itself c (c - 1) / 2 times,
// an overlap of its whole entry, and each of its places pairs with every
// other common user.
#ifndef PAIRWEAVE_REPEAT_RULE_H_
#define PAIRWEAVE_REPEAT_RULE_H_

#include <algorithm>
#include <cstdint>

inline constexpr std::uint64_t kSmallerCountUsers = 50;

// True when the common users of outer item i, whose user list holds
// `outer_users` entries, stand as often as the earlier item holds them.
constexpr bool repeats_follow_earlier_item(std::uint64_t outer_users) {
  return outer_users > kSmallerCountUsers;
}

// How often a user holding item i `in_i` times and item j `in_j` times
// stands in G(i, j) (both at least 1).
constexpr std::uint32_t copies_in_common(std::uint32_t in_i, std::uint32_t in_j,
                                         bool follow_earlier_item) {
  return follow_earlier_item ? in_j : std::min(in_i, in_j);
}

#endif  // PAIRWEAVE_REPEAT_RULE_H_
