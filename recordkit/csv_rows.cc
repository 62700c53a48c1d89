#include "recordkit/csv_rows.h"

#include <algorithm>

#include "recordkit/tool_error.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first bytes are gathered until a byte order mark can be told apart
// from a name that begins like one, however the input arrives.
void start(RowReader& reader) {
  reader.started = true;
  std::string_view bytes;
  while (reader.head.size() < kByteOrderMark.size() && read_record_bytes(reader.input, bytes)) {
    reader.head.append(bytes);
  }
  reader.pending = reader.head;
  if (reader.pending.starts_with(kByteOrderMark)) reader.pending.remove_prefix(3);
}

// True when `pending` holds at least one byte; false at end of input.
bool fill(RowReader& reader) {
  if (!reader.pending.empty()) return true;
  if (!reader.started) {
    start(reader);
    if (!reader.pending.empty()) return true;
  }
  return read_record_bytes(reader.input, reader.pending);
}

// The next byte without consuming it, or -1 at end of input.
int peek(RowReader& reader) {
  return fill(reader) ? static_cast<unsigned char>(reader.pending.front()) : -1;
}

bool kept(const RowReader& reader, std::size_t position) {
  return reader.kept.empty() ||
         std::find(reader.kept.begin(), reader.kept.end(), position) != reader.kept.end();
}

// The string of the next field, emptied, or nullptr when it is not kept.
std::string* next_field(const RowReader& reader, Row& row) {
  const std::size_t position = row.count++;
  if (!kept(reader, position)) return nullptr;
  if (row.fields.size() <= position) row.fields.resize(position + 1);
  row.fields[position].clear();
  return &row.fields[position];
}

void append(std::string* field, std::string_view text) {
  if (field != nullptr) field->append(text);
}

// After a CR: true when it ends its line, that is when a line feed (taken
// with it) or the end of input follows. CRLF line ends stay out of fields.
bool line_ends_after_cr(RowReader& reader) {
  int next = peek(reader);
  if (next == '\n') {
    reader.pending.remove_prefix(1);
    ++reader.line_number;
  }
  return next == '\n' || next < 0;
}

// The first separator, line feed or CR in `text`, or its size.
std::size_t find_stop(std::string_view text, char separator) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != separator && text[pos] != '\n' && text[pos] != '\r') {
    ++pos;
  }
  return pos;
}

// Reads an unquoted field; true when a separator ends it, false when the
// row ends with it.
bool read_plain(RowReader& reader, std::string* field, char separator) {
  while (fill(reader)) {
    std::size_t stop = find_stop(reader.pending, separator);
    append(field, reader.pending.substr(0, stop));
    if (stop == reader.pending.size()) {
      reader.pending = {};
      continue;
    }
    const char c = reader.pending[stop];
    reader.pending.remove_prefix(stop + 1);
    if (c == separator) return true;
    if (c == '\n') {
      ++reader.line_number;
      return false;
    }
    if (line_ends_after_cr(reader)) return false;
    append(field, "\r");
  }
  return false;
}

// Reads the rest of a quoted field whose opening quote was just consumed,
// across line breaks, up to and with its closing quote.
void read_quoted(RowReader& reader, std::string* field) {
  const std::uint64_t opened = reader.line_number + 1;
  for (;;) {
    if (!fill(reader)) throw ToolError(line_message(opened, "unterminated quote"));
    std::size_t quote = reader.pending.find('"');
    std::string_view text = reader.pending.substr(0, quote);
    reader.line_number += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    append(field, text);
    if (quote == std::string_view::npos) {
      reader.pending = {};
      continue;
    }
    reader.pending.remove_prefix(quote + 1);
    if (peek(reader) != '"') return;
    reader.pending.remove_prefix(1);
    append(field, "\"");
  }
}

// After a closing quote: true when a separator follows, false when the row
// ends there; anything else is an error.
bool after_closing_quote(RowReader& reader, char separator) {
  const int next = peek(reader);
  if (next < 0) return false;
  reader.pending.remove_prefix(1);
  if (next == separator) return true;
  if (next == '\n') {
    ++reader.line_number;
    return false;
  }
  if (next == '\r' && line_ends_after_cr(reader)) return false;
  throw ToolError(line_message(reader.line_number + 1, "text after a closing quote"));
}

}  // namespace

RowReader make_row_reader(int fd, FieldSyntax syntax) {
  RowReader reader;
  reader.input = make_record_reader(fd);
  reader.syntax = syntax;
  return reader;
}

void keep_fields(RowReader& reader, Row& row, const std::vector<std::size_t>& positions) {
  reader.kept = positions;
  // What an earlier row left in a field no longer kept must neither show
  // nor stay in memory.
  for (std::size_t k = 0; k < row.fields.size(); ++k) {
    if (!kept(reader, k)) std::string().swap(row.fields[k]);
  }
}

bool read_row(RowReader& reader, Row& row) {
  // Empty lines are skipped; a CR that begins a line with more on it is text.
  bool carriage_return = false;
  for (int next = peek(reader); next == '\n' || next == '\r'; next = peek(reader)) {
    reader.pending.remove_prefix(1);
    if (next == '\n') {
      ++reader.line_number;
    } else if (!line_ends_after_cr(reader)) {
      carriage_return = true;
      break;
    }
  }
  if (!carriage_return && peek(reader) < 0) return false;
  row.count = 0;
  row.line = reader.line_number + 1;
  const bool quoting = reader.syntax == FieldSyntax::csv;
  const char separator = quoting ? ',' : '\t';
  for (;;) {
    std::string* field = next_field(reader, row);
    bool more = false;
    if (carriage_return) {
      append(field, "\r");
      carriage_return = false;
      more = read_plain(reader, field, separator);
    } else if (quoting && peek(reader) == '"') {
      reader.pending.remove_prefix(1);
      read_quoted(reader, field);
      more = after_closing_quote(reader, separator);
    } else {
      more = read_plain(reader, field, separator);
    }
    if (!more) return true;
  }
}
