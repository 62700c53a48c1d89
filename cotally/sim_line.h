// The layout of one similarity line, as the shared writer's format_sim_line
// writes it: the item, a tab, the entries joined by commas, a newline. The
// entries are written by the caller, so that each writer keeps its own
// fast way to the same texts.
#ifndef COTALLY_SIM_LINE_H_
#define COTALLY_SIM_LINE_H_

#include <charconv>
#include <cstddef>
#include <string>

#include "utils/types.h"

// Appends the line of `item` with `count` entries to `out`: entry k is
// written by write_entry(at, k) ("neighbour:score"), which returns its end
// and may use `entry_room` bytes from `at` (scribbling past its end
// included).
template <typename WriteEntry>
void append_sim_line(std::string& out, ItemId item, std::size_t count, std::size_t entry_room,
                     WriteEntry write_entry) {
  // Written in place into room for the longest possible line, then cut to
  // size: one append per line instead of several per entry.
  constexpr std::size_t kIdSize = 20;
  const std::size_t start = out.size();
  out.resize(start + kIdSize + 2 + count * (1 + entry_room));
  char* at = out.data() + start;
  at = std::to_chars(at, at + kIdSize, item).ptr;
  *at++ = '\t';
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) *at++ = ',';
    at = write_entry(at, k);
  }
  *at++ = '\n';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

#endif  // COTALLY_SIM_LINE_H_
