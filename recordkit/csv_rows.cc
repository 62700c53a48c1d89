#include "recordkit/csv_rows.h"

#include <string_view>

#include "recordkit/tool_error.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string& next_field(Row& row) {
  if (row.count == row.fields.size()) row.fields.emplace_back();
  std::string& field = row.fields[row.count++];
  field.clear();
  return field;
}

bool next_line(RowReader& reader, std::string_view& line) {
  if (!read_record_line(reader.lines, line)) return false;
  if (++reader.line_number == 1 && line.starts_with(kByteOrderMark)) {
    line.remove_prefix(kByteOrderMark.size());
  }
  return true;
}

// A CR before the newline ends the row with it (CRLF line ends); the line
// handed over never holds the newline itself.
bool ends_row(std::string_view line, std::size_t pos) {
  return pos == line.size() || (pos + 1 == line.size() && line[pos] == '\r');
}

// Reads a quoted field that opens at line[pos] into `field`, across lines
// when it holds line breaks; returns the position after its closing quote
// in the line `line` then holds.
std::size_t read_quoted(RowReader& reader, std::string_view& line, std::size_t pos,
                        std::string& field) {
  const std::uint64_t opened = reader.line_number;
  ++pos;
  for (;;) {
    std::size_t quote = line.find('"', pos);
    if (quote == std::string_view::npos) {
      field.append(line.substr(pos));
      field.push_back('\n');
      if (!next_line(reader, line)) throw ToolError(line_message(opened, "unterminated quote"));
      pos = 0;
      continue;
    }
    field.append(line.substr(pos, quote - pos));
    if (quote + 1 < line.size() && line[quote + 1] == '"') {
      field.push_back('"');
      pos = quote + 2;
      continue;
    }
    return quote + 1;
  }
}

}  // namespace

RowReader make_row_reader(int fd, FieldSyntax syntax) {
  return RowReader{make_record_reader(fd), syntax};
}

bool read_row(RowReader& reader, Row& row) {
  std::string_view line;
  do {
    if (!next_line(reader, line)) return false;
  } while (line.empty() || line == "\r");
  row.count = 0;
  row.line = reader.line_number;
  const bool quoting = reader.syntax == FieldSyntax::csv;
  const char separator = quoting ? ',' : '\t';
  std::size_t pos = 0;
  for (;;) {
    std::string& field = next_field(row);
    if (quoting && pos < line.size() && line[pos] == '"') {
      pos = read_quoted(reader, line, pos, field);
      if (ends_row(line, pos)) return true;
      if (line[pos] != separator) {
        throw ToolError(line_message(reader.line_number, "text after a closing quote"));
      }
      ++pos;
      continue;
    }
    std::size_t stop = line.find(separator, pos);
    if (stop == std::string_view::npos) {
      std::size_t end = line.size();
      if (end > pos && line[end - 1] == '\r') --end;
      field.assign(line.substr(pos, end - pos));
      return true;
    }
    field.assign(line.substr(pos, stop - pos));
    pos = stop + 1;
  }
}
