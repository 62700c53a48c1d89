// The item dictionary: dense numeric ids for item names, one
// "id<TAB>escaped name" line per item.
#ifndef RECORDKIT_DICTIONARY_H_
#define RECORDKIT_DICTIONARY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/types.h"

// Names to ids while a log is read; ids count from 1 in order of first
// appearance. The names lie one after another in `text`, and an open
// table of ids finds them, so that an item costs its name and about three
// numbers.
struct ItemNumbering {
  std::string text;
  std::vector<std::size_t> ends;  // the name of id k ends at text[ends[k - 1]]
  std::vector<ItemId> slots;      // ids placed by the hash of their names; 0: free
};

// The id of `name`. A name met for the first time gets the next id and
// sets `added`.
ItemId number_item(ItemNumbering& numbering, std::string_view name, bool& added);

// Sets `id` to the unsigned decimal that is all of `text`; false when
// `text` is anything else or too large for an ItemId.
bool parse_item_id(std::string_view text, ItemId& id);

// Ids to names, as read back from a dictionary file: the names one after
// another in `text`, found through the ids in ascending order, so that an
// item costs its name and two numbers.
struct ItemNames {
  std::string text;
  std::vector<ItemId> ids;        // ascending
  std::vector<std::size_t> ends;  // name k is text[ends[k - 1], ends[k])
};

// Sets `name` to the name of `id`; false when the dictionary lacks it.
bool find_name(const ItemNames& names, ItemId id, std::string_view& name);

// Reads the dictionary file at `path`, its lines in any order. Throws
// ToolError ("PATH: line N: ...") for a line that is not an id, a tab and
// an escaped name, or repeats an id, and when the file cannot be opened or
// read.
ItemNames read_item_names(const std::string& path);

#endif  // RECORDKIT_DICTIONARY_H_
