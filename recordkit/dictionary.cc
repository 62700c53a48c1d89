/*
 * Numbers item names while a log is read, and reads a written dictionary back so that ids lead to
 * names again. Both ways the names lie end to end in one string, cut apart by a vector of end
 * offsets, so the two must grow together. number_item probes a table that holds only ids and
 * compares against the stored text. read_item_names gathers the lines as they come and sorts them
 * only when an id falls, since find_name relies on ascending ids.
 */
#include "recordkit/dictionary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "recordkit/name_text.h"
#include "recordkit/tool_error.h"
#include "utils/io/io_error.h"
#include "utils/io/line_reader.h"

namespace {

// A power of two, which grow only ever doubles, so that size - 1 works as a mask reaching every
// slot.
constexpr std::size_t kFirstSlots = 1024;

std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// With ends {3, 7}, id 1 is text[0, 3) and id 2 is text[3, 7). The view points into the text and
// may dangle once a name is appended.
std::string_view numbered_name(const ItemNumbering& numbering, ItemId id) {
  std::size_t begin = id == 1 ? 0 : numbering.ends[id - 2];
  return std::string_view(numbering.text).substr(begin, numbering.ends[id - 1] - begin);
}

// Twice the slots, every id placed again.
void grow(ItemNumbering& numbering) {
  std::vector<ItemId> slots(numbering.slots.empty() ? kFirstSlots : 2 * numbering.slots.size());
  const std::size_t mask = slots.size() - 1;
  // The table keeps no hashes, so each name is hashed again from the text. The names are distinct,
  // so the first free slot will do without comparing.
  for (ItemId id = 1; id <= numbering.ends.size(); ++id) {
    std::size_t k = name_hash(numbered_name(numbering, id)) & mask;
    while (slots[k] != 0) k = (k + 1) & mask;
    slots[k] = id;
  }
  numbering.slots.swap(slots);
}

}  // namespace

ItemId number_item(ItemNumbering& numbering, std::string_view name, bool& added) {
  // At most three quarters full, so that a search soon meets a free slot.
  if (4 * (numbering.ends.size() + 1) > 3 * numbering.slots.size()) grow(numbering);
  // Taken after grow, which may change the size: the first call makes 1024 slots, and with 768
  // names held the next call (4 * 769 > 3 * 1024) makes 2048, even for a known name.
  const std::size_t mask = numbering.slots.size() - 1;
  for (std::size_t k = name_hash(name) & mask;; k = (k + 1) & mask) {
    ItemId id = numbering.slots[k];
    if (id == 0) {
      numbering.text += name;
      numbering.ends.push_back(numbering.text.size());
      // The push has made the size the new id, so ids start at 1 and 0 can mark a free slot.
      numbering.slots[k] = numbering.ends.size();
      added = true;
      return numbering.ends.size();
    }
    if (numbered_name(numbering, id) == name) {
      added = false;
      return id;
    }
  }
}

bool parse_item_id(std::string_view text, ItemId& id) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  // "12x" sets id to 12 and still fails, as the end falls short of the text, so id means something
  // only on true.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return error == std::errc() && end == text.data() + text.size();
}

namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { close(fd); }
};

}  // namespace

namespace {

// The first line, from 1, that repeats an id of an earlier line, or 0.
std::uint64_t first_repeat(const ItemNames& names, std::vector<std::size_t>& order) {
  order.resize(names.ids.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Stability keeps equal ids in line order, so of two equal neighbours the second is the later
  // line.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return names.ids[a] < names.ids[b]; });
  std::uint64_t line = 0;
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (names.ids[order[k]] == names.ids[order[k - 1]] && (line == 0 || order[k] + 1 < line)) {
      line = order[k] + 1;
    }
  }
  return line;
}

// Puts the names of a dictionary whose lines were not in id order into id
// order; `order` is the line order sorted by id.
void sort_names(ItemNames& names, const std::vector<std::size_t>& order) {
  ItemNames sorted;
  sorted.text.reserve(names.text.size());
  sorted.ids.reserve(order.size());
  sorted.ends.reserve(order.size());
  for (std::size_t k : order) {
    std::size_t begin = k == 0 ? 0 : names.ends[k - 1];
    sorted.text.append(names.text, begin, names.ends[k] - begin);
    sorted.ids.push_back(names.ids[k]);
    sorted.ends.push_back(sorted.text.size());
  }
  names = std::move(sorted);
}

std::string repeat_message(const ItemNames& names, std::uint64_t line) {
  return line_message(line, "id " + std::to_string(names.ids[line - 1]) + " appears twice");
}

}  // namespace

bool find_name(const ItemNames& names, ItemId id, std::string_view& name) {
  // A dictionary written by records numbers its lines 1, 2, 3, ...
  std::size_t k = id - 1;
  // Id 0 wraps k around, so it is ruled out first. Ids with gaps miss their guessed place and go
  // to the binary search.
  if (id == 0 || k >= names.ids.size() || names.ids[k] != id) {
    auto found = std::lower_bound(names.ids.begin(), names.ids.end(), id);
    if (found == names.ids.end() || *found != id) return false;
    k = static_cast<std::size_t>(found - names.ids.begin());
  }
  std::size_t begin = k == 0 ? 0 : names.ends[k - 1];
  name = std::string_view(names.text).substr(begin, names.ends[k] - begin);
  return true;
}

ItemNames read_item_names(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(path + ": " + std::strerror(errno));
  FileCloser closer{fd};
  ItemNames names;
  RecordReader reader = make_record_reader(fd);
  std::string_view line;
  std::string name;
  std::vector<std::size_t> order;
  bool ascending = true;
  try {
    while (read_record_line(reader, line)) {
      std::size_t tab = line.find('\t');
      ItemId id = 0;
      if (tab == std::string_view::npos || !parse_item_id(line.substr(0, tab), id) ||
          !unescape(line.substr(tab + 1), name)) {
        // A repeat on an earlier line, out of order, is the first fault.
        std::uint64_t repeat = ascending ? 0 : first_repeat(names, order);
        if (repeat != 0) throw ToolError(path + ": " + repeat_message(names, repeat));
        throw ToolError(path + ": " +
                        line_message(names.ids.size() + 1, "not an id, a tab and a name"));
      }
      if (ascending && !names.ids.empty() && id <= names.ids.back()) {
        // In id order, a repeat can only be of the line before.
        if (id == names.ids.back()) {
          throw ToolError(
              path + ": " +
              line_message(names.ids.size() + 1, "id " + std::to_string(id) + " appears twice"));
        }
        ascending = false;
      }
      // Each accepted line adds one id, so ids.size() + 1 is the line being read in the messages
      // above.
      names.ids.push_back(id);
      names.text += name;
      names.ends.push_back(names.text.size());
    }
  } catch (const IoError& error) {
    // Rethrown as ToolError so that the message names the file.
    throw ToolError(path + ": " + error.what());
  }
  if (!ascending) {
    std::uint64_t repeat = first_repeat(names, order);
    if (repeat != 0) throw ToolError(path + ": " + repeat_message(names, repeat));
    sort_names(names, order);
  }
  return names;
}
