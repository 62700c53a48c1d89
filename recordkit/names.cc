#include "recordkit/names.h"

#include <string_view>

#include "recordkit/dictionary.h"
#include "recordkit/name_text.h"
#include "recordkit/tool_error.h"
#include "utils/io/line_reader.h"
#include "utils/io/write_all.h"

namespace {

constexpr std::size_t kFlushSize = 1 << 20;

std::string_view name_of(const ItemNames& names, ItemId id, std::uint64_t line) {
  std::string_view name;
  if (!find_name(names, id, name)) {
    throw ToolError(line_message(line, "item " + std::to_string(id) + " is not in the dictionary"));
  }
  return name;
}

void append_field(std::string& out, std::string_view field, bool tsv) {
  if (tsv) {
    append_escaped(out, field);
  } else {
    append_csv_field(out, field);
  }
}

// Appends the rows of one similarity line's first `top` entries; the
// others are checked as they are, but not written.
void append_named_rows(std::string& out, std::string_view line, std::uint64_t number,
                       const ItemNames& names, bool tsv, std::uint64_t top) {
  const char separator = tsv ? '\t' : ',';
  std::size_t tab = line.find('\t');
  ItemId item = 0;
  if (tab == std::string_view::npos || !parse_item_id(line.substr(0, tab), item)) {
    throw ToolError(line_message(number, "not an item id and a tab"));
  }
  const std::string_view item_name = name_of(names, item, number);
  // Every comma stands between two entries: a line without any, or with
  // an empty one, is no similarity line.
  std::string_view entries = line.substr(tab + 1);
  std::uint64_t entry_number = 0;
  for (bool more = true; more; ++entry_number) {
    std::size_t comma = entries.find(',');
    std::string_view entry = entries.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) entries.remove_prefix(comma + 1);
    std::size_t colon = entry.find(':');
    ItemId neighbour = 0;
    if (colon == std::string_view::npos || colon + 1 == entry.size() ||
        !parse_item_id(entry.substr(0, colon), neighbour)) {
      throw ToolError(line_message(number, "an entry is not neighbour:score"));
    }
    const std::string_view neighbour_name = name_of(names, neighbour, number);
    if (entry_number >= top) continue;
    append_field(out, item_name, tsv);
    out += separator;
    append_field(out, neighbour_name, tsv);
    out += separator;
    // Scores pass as the line wrote them; only a malformed one needs quoting.
    append_field(out, entry.substr(colon + 1), tsv);
    out += '\n';
  }
}

}  // namespace

void write_named_lists(const NamesOptions& options, int in, int out) {
  RecordReader reader = make_record_reader(in);
  std::string_view line;
  // The dictionary is opened once the lists have begun (or ended): in
  // `recordkit records ... | pairweave ... | recordkit names`, that is
  // after records has put this log's dictionary in place.
  bool more = read_record_line(reader, line);
  const ItemNames names = read_item_names(options.dictionary_path);
  std::string rows;
  if (options.header) rows = options.tsv ? "item\tneighbour\tscore\n" : "item,neighbour,score\n";
  std::uint64_t number = 0;
  for (; more; more = read_record_line(reader, line)) {
    append_named_rows(rows, line, ++number, names, options.tsv, options.top);
    if (rows.size() >= kFlushSize) {
      write_all(out, rows);
      rows.clear();
    }
  }
  write_all(out, rows);
}
