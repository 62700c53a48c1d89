// Reading rows of a CSV (RFC 4180) or TSV log, with the line each starts on.
// Our own small parser rather than a library's: errors must name the line a
// row starts on, and rows stream through the shared line reader.
#ifndef RECORDKIT_CSV_ROWS_H_
#define RECORDKIT_CSV_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/io/line_reader.h"

// csv: fields separated by commas, a field may be quoted ("a ""b"", c"),
// and a quoted field may hold separators and line breaks. tsv: fields
// separated by tabs, no quoting: a quote is an ordinary character.
enum class FieldSyntax { csv, tsv };

struct RowReader {
  RecordReader lines;
  FieldSyntax syntax = FieldSyntax::csv;
  std::uint64_t line_number = 0;  // lines consumed so far
};

// One row; `fields` keeps its strings from row to row, only the first
// `count` belong to the current row.
struct Row {
  std::vector<std::string> fields;
  std::size_t count = 0;
  std::uint64_t line = 0;  // the line the row starts on, from 1
};

RowReader make_row_reader(int fd, FieldSyntax syntax);

// Reads the next row into `row` and returns true; false at end of input.
// Empty lines are no rows and a UTF-8 byte order mark before the first line
// is dropped. Throws ToolError ("line N: unterminated quote", "line N: text
// after a closing quote") and IoError when the input cannot be read.
bool read_row(RowReader& reader, Row& row);

#endif  // RECORDKIT_CSV_ROWS_H_
