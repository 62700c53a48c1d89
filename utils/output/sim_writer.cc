#include "utils/output/sim_writer.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "utils/io/write_all.h"
#include "utils/output/sim_line.h"
#include "utils/run_log.h"

void format_sim_line(std::string& out, ItemId item, const SimList& list, std::int32_t count,
                     ScoreTexts& texts) {
  // An entry is the neighbour's digits, a colon and the score, whose
  // writing needs kGeneral6Size bytes of room.
  constexpr std::size_t kEntryRoom = kItemIdRoom + 1 + kGeneral6Size;
  append_sim_line(out, item, static_cast<std::size_t>(count), kEntryRoom,
                  [&list, &texts](char* at, std::size_t k) {
                    at = std::to_chars(at, at + kItemIdRoom, list[k].item).ptr;
                    *at++ = ':';
                    return write_score(at, list[k].score, texts);
                  });
}

void format_sim_line(std::string& out, ItemId item, const SimList& list, std::int32_t count) {
  ScoreTexts texts;
  format_sim_line(out, item, list, count, texts);
}

std::int32_t format_sim_row(std::string& out, ItemId item, SimList& list, SimEntryOrder order,
                            ScoreTexts& texts) {
  std::int32_t n = static_cast<std::int32_t>(list.size());
  if (n == 0) return 0;
  std::int32_t m = n < max_sim_list_len ? n : max_sim_list_len;
  // Only the written entries need their order; which of several equal
  // scores at the cut are written is free. A list that comes in order
  // (cotally selects and sorts its rows itself) costs one pass to check.
  if (!std::is_sorted(list.begin(), list.end(), order)) {
    std::partial_sort(list.begin(), list.begin() + m, list.end(), order);
  }
  format_sim_line(out, item, list, m, texts);
  return m;
}

void write_sim_row(SimRowWriter& writer, ItemId item, SimList& list) {
  writer.line.clear();
  const std::int32_t m = format_sim_row(writer.line, item, list, writer.order, writer.texts);
  if (m == 0) return;
  ++writer.histogram[m];
  write_all(writer.fd, writer.line);
}

void write_sim_lines(SimRowWriter& writer, const SimLines& sim_lines) {
  // The lines are all made by now, so one write call hands each of them
  // over as soon as a write call a line would, for far fewer calls.
  write_all_whole_lines(writer.fd, sim_lines.text);
  for (std::int32_t m : sim_lines.lengths) ++writer.histogram[m];
}

void log_sim_rows_finished() { log_line(" write sim matrix finished"); }

void write_sim_matrix(SimMatrix& matrix, SimListLenHistogram& histogram, SimEntryOrder order,
                      int fd) {
  SimRowWriter writer{histogram, order, fd};
  for (auto& [item, list] : matrix) write_sim_row(writer, item, list);
  log_sim_rows_finished();
}
