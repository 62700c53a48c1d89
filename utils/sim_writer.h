// Writing similarity lists and reporting their lengths.
#ifndef UTILS_SIM_WRITER_H_
#define UTILS_SIM_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/float_format.h"
#include "utils/types.h"

// Order of scores, best first: true when `a` goes before `b`. Numbers keep
// their greater-than order; NaN goes after every number, so this is a strict
// weak order that sorting can rely on.
inline bool score_goes_first(float a, float b) { return b != b ? a == a : a > b; }

// The shared comparator on (id, score) pairs; ids play no part.
bool compare_pairs(const std::pair<std::int32_t, float>& a,
                   const std::pair<std::int32_t, float>& b);

using SimEntryOrder = bool (*)(const SimEntry&, const SimEntry&);

// Cuts `list` to its max_sim_list_len best entries once it holds twice as
// many, so that lists stay small while they grow; what the writer then
// writes is unchanged (which of equal scores at the cut survive is free).
void keep_best_entries(SimList& list);

// A zeroed histogram of max_sim_list_len + 1 slots.
SimListLenHistogram make_sim_list_len_histogram();

// Appends one output line: id, tab, the first `count` entries as
// "id:score" joined by commas, newline; score texts go through `texts`.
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

// Writes the 303-line length report to standard error; `message` is the
// program's heading (" print stats info of sim matrix... ").
void print_sim_stats(const SimListLenHistogram& histogram, std::string_view message);

// Writes all of `text` to `fd`, retrying short writes and waiting while a
// non-blocking `fd` is full; throws IoError ("write error: ...") on failure,
// after cutting from a regular file what it had written of `text`.
void write_all(int fd, std::string_view text);

#endif  // UTILS_SIM_WRITER_H_
