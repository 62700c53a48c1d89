// Differential fuzzer of `recordkit names`. The first byte chooses the
// options (CSV or TSV rows, a header line or none, all entries of a line or
// the first 1 to 7 as --top keeps them), the next two the length
// of the dictionary that follows; the rest is the similarity lines. What
// write_named_lists writes, or the error it stops with, is compared with a
// plain reference of the dictionary and of the mapping written here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recordkit/names.h"
#include "recordkit/tool_error.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The reference.

// The lines of `text`: cut at every newline, a last line without one kept.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    lines.emplace_back(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  return lines;
}

// An item id: decimal digits only, at most 2^64 - 1.
std::optional<std::uint64_t> id_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

std::optional<std::string> unescaped(const std::string& text) {
  static const std::map<char, char> kEscapes = {
      {'\\', '\\'}, {'t', '\t'}, {'n', '\n'}, {'r', '\r'}, {'0', '\0'}};
  std::string name;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Escaped, a name holds no tab, CR or NUL as they are.
    if (text[k] == '\t' || text[k] == '\r' || text[k] == '\0') return std::nullopt;
    if (text[k] != '\\') {
      name += text[k];
      continue;
    }
    if (k + 1 == text.size() || kEscapes.count(text[k + 1]) == 0) return std::nullopt;
    name += kEscapes.at(text[++k]);
  }
  return name;
}

// The escape of each character that a name cannot hold as it is; every
// other character stands for itself.
std::string escaped(const std::string& name) {
  static const std::map<char, std::string> kEscaped = {
      {'\\', "\\\\"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\0', "\\0"}};
  std::string out;
  for (char c : name) {
    auto found = kEscaped.find(c);
    out += found == kEscaped.end() ? std::string(1, c) : found->second;
  }
  return out;
}

std::string csv_field(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

struct Expected {
  std::string out;  // every row up to the line that fails
  std::string error;
};

// Reads the dictionary into `names`; the error message when it is bad.
std::string reference_dictionary(std::string_view text, const std::string& path,
                                 std::map<std::uint64_t, std::string>& names) {
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string where = path + ": line " + std::to_string(k + 1) + ": ";
    const std::size_t tab = lines[k].find('\t');
    if (tab == std::string::npos) return where + "not an id, a tab and a name";
    std::optional<std::uint64_t> id = id_of(lines[k].substr(0, tab));
    std::optional<std::string> name = unescaped(lines[k].substr(tab + 1));
    if (!id || !name) return where + "not an id, a tab and a name";
    if (!names.emplace(*id, *name).second) {
      return where + "id " + std::to_string(*id) + " appears twice";
    }
  }
  return "";
}

Expected reference_names(const NamesOptions& options, std::string_view dictionary,
                         std::string_view lists) {
  Expected result;
  std::map<std::uint64_t, std::string> names;
  result.error = reference_dictionary(dictionary, options.dictionary_path, names);
  if (!result.error.empty()) return result;
  const std::string separator = options.tsv ? "\t" : ",";
  auto field = [&](const std::string& text) {
    return options.tsv ? escaped(text) : csv_field(text);
  };
  if (options.header) result.out = "item" + separator + "neighbour" + separator + "score\n";
  const std::vector<std::string> lines = lines_of(lists);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string where = "line " + std::to_string(k + 1) + ": ";
    auto name = [&](std::uint64_t id) -> const std::string* {
      auto found = names.find(id);
      if (found == names.end()) {
        result.error = where + "item " + std::to_string(id) + " is not in the dictionary";
        return nullptr;
      }
      return &found->second;
    };
    const std::string& line = lines[k];
    const std::size_t tab = line.find('\t');
    std::optional<std::uint64_t> item =
        tab == std::string::npos ? std::nullopt : id_of(line.substr(0, tab));
    if (!item) {
      result.error = where + "not an item id and a tab";
      return result;
    }
    const std::string* item_name = name(*item);
    if (item_name == nullptr) return result;
    // Entries are what the commas separate: none may be empty.
    std::string entries = line.substr(tab + 1);
    std::uint64_t entry_number = 0;
    for (std::size_t start = 0;; ++entry_number) {
      const std::size_t comma = entries.find(',', start);
      const std::string entry = entries.substr(start, comma - start);
      const std::size_t colon = entry.find(':');
      std::optional<std::uint64_t> neighbour =
          colon == std::string::npos ? std::nullopt : id_of(entry.substr(0, colon));
      if (!neighbour || colon + 1 == entry.size()) {
        result.error = where + "an entry is not neighbour:score";
        return result;
      }
      const std::string* neighbour_name = name(*neighbour);
      if (neighbour_name == nullptr) return result;
      if (entry_number < options.top) {
        result.out += field(*item_name) + separator + field(*neighbour_name) + separator +
                      field(entry.substr(colon + 1)) + "\n";
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 3, size - 3);
  const std::size_t split = (bytes[1] | std::size_t{bytes[2]} << 8) % (rest.size() + 1);
  const std::string_view dictionary = rest.substr(0, split);
  const std::string_view lists = rest.substr(split);
  const int dictionary_fd = memory_file(dictionary);
  const int in = memory_file(lists);
  const int out = memory_file("");
  NamesOptions options;
  options.tsv = (bytes[0] & 1) != 0;
  options.header = (bytes[0] & 2) != 0;
  if (const unsigned top = (bytes[0] >> 2) & 7; top != 0) options.top = top;
  options.dictionary_path = fd_path(dictionary_fd);
  const Expected expected = reference_names(options, dictionary, lists);
  std::string error;
  try {
    write_named_lists(options, in, out);
  } catch (const ToolError& e) {
    error = e.what();
  }
  expect_same("error", error, expected.error);
  const std::string written = file_text(out);
  if (error.empty()) {
    expect_same("rows", written, expected.out);
  } else if (!std::string_view(expected.out).starts_with(written)) {
    finding("rows before the error", written, expected.out);
  }
  close(dictionary_fd);
  close(in);
  close(out);
  return 0;
}
