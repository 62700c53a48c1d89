// Reading rows of a CSV (RFC 4180) or TSV log, with the line each starts on.
// Our own small parser rather than a library's: errors must name the line a
// row starts on, and rows stream through in blocks, so that no line or
// field is held unless it is wanted.
#ifndef RECORDKIT_CSV_ROWS_H_
#define RECORDKIT_CSV_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/io/line_reader.h"

// csv: fields separated by commas, a field may be quoted ("a ""b"", c"),
// and a quoted field may hold separators and line breaks. tsv: fields
// separated by tabs, no quoting: a quote is an ordinary character.
enum class FieldSyntax { csv, tsv };

struct RowReader {
  RecordReader input;
  FieldSyntax syntax = FieldSyntax::csv;
  std::uint64_t line_number = 0;  // line breaks consumed so far
  std::string_view pending;       // read in, not yet parsed
  std::string head;               // the first bytes, while a byte order mark is looked for
  bool started = false;
  // Fields kept by position; every field when empty. The others are
  // parsed and counted but their text is dropped.
  std::vector<std::size_t> kept;
};

// One row. fields[k] holds field k when it is kept; fields not kept, and
// those past the last kept one, are empty or absent. `count` is the number
// of fields the row has.
struct Row {
  std::vector<std::string> fields;
  std::size_t count = 0;
  std::uint64_t line = 0;  // the line the row starts on, from 1
};

RowReader make_row_reader(int fd, FieldSyntax syntax);

// From the next row on, keeps only the fields at `positions` (from 0), or
// every field when it is empty.
void keep_fields(RowReader& reader, Row& row, const std::vector<std::size_t>& positions);

// Reads the next row into `row` and returns true; false at end of input.
// Empty lines are no rows and a UTF-8 byte order mark at the start is
// dropped. Throws ToolError ("line N: unterminated quote", N the line of
// the opening quote; "line N: text after a closing quote", N the line of
// the text) and IoError when the input cannot be read.
bool read_row(RowReader& reader, Row& row);

#endif  // RECORDKIT_CSV_ROWS_H_
