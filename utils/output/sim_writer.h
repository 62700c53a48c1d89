// Writing similarity lists as lines: "id<TAB>id:score,id:score,...".
#ifndef UTILS_OUTPUT_SIM_WRITER_H_
#define UTILS_OUTPUT_SIM_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "utils/float_format.h"
#include "utils/output/score_order.h"
#include "utils/types.h"

// Appends one output line as append_sim_line lays it out, with the first
// `count` entries as "id:score"; score texts go through `texts`.
void format_sim_line(std::string& out, ItemId item, const SimList& list, std::int32_t count,
                     ScoreTexts& texts);
void format_sim_line(std::string& out, ItemId item, const SimList& list, std::int32_t count);

// What writing similarity lines keeps from one line to the next.
struct SimRowWriter {
  SimListLenHistogram& histogram;  // counts the lines written
  SimEntryOrder order;
  int fd = 1;
  ScoreTexts texts = {};
  std::string line = {};
};

// Sorts the head of `list` best first by `order` and appends its line (as
// write_sim_row writes it) to `out`; returns the entries on the line, 0
// (appending nothing) for an empty list.
std::int32_t format_sim_row(std::string& out, ItemId item, SimList& list, SimEntryOrder order,
                            ScoreTexts& texts);

// Sorts `list` best first with the writer's order (only the written head
// gets its order), writes its best max_sim_list_len entries as one line
// with one write call and counts the line in the histogram. An empty list
// writes and counts nothing. Throws IoError on a failed write.
void write_sim_row(SimRowWriter& writer, ItemId item, SimList& list);

// Whole similarity lines made elsewhere, back to back, with the entries on
// each (from 1 to max_sim_list_len).
struct SimLines {
  std::string text;
  std::vector<std::int32_t> lengths;
};

// Writes `lines` (all made before the call) with as few write calls as the
// file takes and counts them in the histogram. Throws IoError as write_all
// does, except that the whole lines written before the failure stay.
void write_sim_lines(SimRowWriter& writer, const SimLines& lines);

// Logs " write sim matrix finished", which follows the last similarity line.
void log_sim_rows_finished();

// Writes every row of `matrix` in order with write_sim_row, then logs
// " write sim matrix finished". Throws IoError on a failed write.
void write_sim_matrix(SimMatrix& matrix, SimListLenHistogram& histogram, SimEntryOrder order,
                      int fd = 1);

#endif  // UTILS_OUTPUT_SIM_WRITER_H_
