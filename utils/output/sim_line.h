// The layout of one similarity line: the item, a tab, the entries joined by
// commas, a newline. Every writer of similarity lines lays them out here;
// the entries are written by the caller, so that each keeps its own fast
// way to the same texts.
#ifndef UTILS_OUTPUT_SIM_LINE_H_
#define UTILS_OUTPUT_SIM_LINE_H_

#include <charconv>
#include <cstddef>
#include <limits>
#include <string>

#include "utils/types.h"

// Room for the decimal digits of any item id.
inline constexpr std::size_t kItemIdRoom = 20;
static_assert(std::numeric_limits<ItemId>::digits10 < static_cast<int>(kItemIdRoom));

// Appends the line of `item` with `count` entries to `out`: entry k is
// written by write_entry(at, k) ("neighbour:score"), which returns its end
// and may use `entry_room` bytes from `at` (scribbling past its end
// included).
template <typename WriteEntry>
void append_sim_line(std::string& out, ItemId item, std::size_t count, std::size_t entry_room,
                     WriteEntry write_entry) {
  // Written in place into room for the longest possible line, then cut to
  // size: one append per line instead of several per entry.
  const std::size_t start = out.size();
  out.resize(start + kItemIdRoom + 2 + count * (1 + entry_room));
  char* at = out.data() + start;
  at = std::to_chars(at, at + kItemIdRoom, item).ptr;
  *at++ = '\t';
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) *at++ = ',';
    at = write_entry(at, k);
  }
  *at++ = '\n';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

#endif  // UTILS_OUTPUT_SIM_LINE_H_
