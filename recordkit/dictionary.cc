#include "recordkit/dictionary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "recordkit/name_text.h"
#include "recordkit/tool_error.h"
#include "utils/io/io_error.h"
#include "utils/io/line_reader.h"

ItemId number_item(ItemNumbering& numbering, std::string&& name, std::string& lines) {
  auto found = numbering.ids.find(name);
  if (found != numbering.ids.end()) return found->second;
  ItemId id = numbering.ids.size() + 1;
  // Room for the line at once: a long name is not copied again as it grows.
  lines.reserve(lines.size() + name.size() + 24);
  lines += std::to_string(id);
  lines += '\t';
  append_escaped(lines, name);
  lines += '\n';
  numbering.ids.emplace(std::move(name), id);
  return id;
}

bool parse_item_id(std::string_view text, ItemId& id) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return error == std::errc() && end == text.data() + text.size();
}

namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { close(fd); }
};

}  // namespace

ItemNames read_item_names(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(path + ": " + std::strerror(errno));
  FileCloser closer{fd};
  ItemNames names;
  RecordReader reader = make_record_reader(fd);
  std::string_view line;
  std::uint64_t number = 0;
  try {
    while (read_record_line(reader, line)) {
      ++number;
      std::size_t tab = line.find('\t');
      ItemId id = 0;
      std::string name;
      if (tab == std::string_view::npos || !parse_item_id(line.substr(0, tab), id) ||
          !unescape(line.substr(tab + 1), name)) {
        throw ToolError(path + ": " + line_message(number, "not an id, a tab and a name"));
      }
      if (!names.emplace(id, std::move(name)).second) {
        throw ToolError(path + ": " +
                        line_message(number, "id " + std::to_string(id) + " appears twice"));
      }
    }
  } catch (const IoError& error) {
    throw ToolError(path + ": " + error.what());
  }
  return names;
}
