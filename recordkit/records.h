// From a log of (user, item, score) rows to record lines, one per user.
#ifndef RECORDKIT_RECORDS_H_
#define RECORDKIT_RECORDS_H_

#include <string>
#include <vector>

#include "recordkit/csv_rows.h"

struct RecordsOptions {
  FieldSyntax syntax = FieldSyntax::csv;
  bool header = false;  // the first row names the columns and is no data
  // A column is a number from 1 or, with a header, a column name.
  std::string user_column = "1";
  std::string item_column = "2";
  std::string score_column = "3";
  std::string dictionary_path;            // written: one line per item
  std::vector<std::string> sort_options;  // handed to sort as they are
  bool progress = false;                  // count rows on standard error even off a terminal
};

// Reads the log from `in` (plain, gzip or zstd: decompressed_input.h) and
// writes to `out` one record line per user,
// {"id":score,...} with the dense item ids of the dictionary and the score
// texts of the log, a user's rows in log order; users come in byte order of
// their names. Every row must have as many fields as the first one and a
// decimal score. The dictionary is written under a temporary name and
// renamed into place once the log is read whole, before the first record
// line. A count of the rows read goes to standard error on a terminal, or
// when asked. Throws ToolError ("line N: ...") for a row it cannot read,
// "standard input: ..." for a damaged compressed log, and IoError when a
// stream fails.
void write_records(const RecordsOptions& options, int in, int out);

#endif  // RECORDKIT_RECORDS_H_
