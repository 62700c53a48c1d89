// The item dictionary: dense numeric ids for item names, one
// "id<TAB>escaped name" line per item.
#ifndef RECORDKIT_DICTIONARY_H_
#define RECORDKIT_DICTIONARY_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/types.h"

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// Names to ids while a log is read; ids count from 1 in order of first
// appearance.
struct ItemNumbering {
  std::unordered_map<std::string, ItemId, NameHash, std::equal_to<>> ids;
};

// The id of `name`. A name met for the first time gets the next id, is
// moved into `numbering` and its dictionary line is appended to `lines`.
ItemId number_item(ItemNumbering& numbering, std::string&& name, std::string& lines);

// Sets `id` to the unsigned decimal that is all of `text`; false when
// `text` is anything else or too large for an ItemId.
bool parse_item_id(std::string_view text, ItemId& id);

// Ids to names, as read back from a dictionary file.
using ItemNames = std::unordered_map<ItemId, std::string>;

// Reads the dictionary file at `path`. Throws ToolError ("PATH: line N: ...")
// for a line that is not an id, a tab and an escaped name, or repeats an
// id, and when the file cannot be opened or read.
ItemNames read_item_names(const std::string& path);

#endif  // RECORDKIT_DICTIONARY_H_
