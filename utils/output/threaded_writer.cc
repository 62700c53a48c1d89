/*
 * Writes matrix rows as similarity lines: one by one when `threads` is 1 or less, otherwise in
 * chunks that go through write_line_chunks. A chunk's maker sorts its rows in place and formats
 * them into a SimLines, and no two chunks share a row. The closing log line follows the rows, so
 * an exception skips it.
 */
#include "utils/output/threaded_writer.h"

#include <algorithm>

#include "utils/output/line_chunks.h"

void write_sim_rows_threaded(SimMatrix& matrix, SimListLenHistogram& histogram, SimEntryOrder order,
                             int threads, int fd) {
  SimRowWriter writer{histogram, order, fd};
  if (threads <= 1) {
    for (auto& [item, list] : matrix) write_sim_row(writer, item, list);
    return;
  }
  constexpr std::size_t kRows = 256;
  // Rounded up so that a short last chunk counts: 600 rows give 3 chunks, the last holding rows
  // 512 to 599.
  const std::size_t chunks = (matrix.size() + kRows - 1) / kRows;
  auto make_maker = [&matrix, order]() -> LineChunkMaker {
    // Each maker owns its ScoreTexts, which formatting may change, hence `mutable`.
    return [&matrix, order, texts = ScoreTexts{}](std::size_t chunk, SimLines& rows) mutable {
      const std::size_t end = std::min(matrix.size(), (chunk + 1) * kRows);
      for (std::size_t r = chunk * kRows; r < end; ++r) {
        const std::int32_t m =
            format_sim_row(rows.text, matrix[r].first, matrix[r].second, order, texts);
        // An empty row appends no text, so it must add no length either: `lengths` holds one entry
        // per line.
        if (m > 0) rows.lengths.push_back(m);
      }
    };
  };
  write_line_chunks(writer, chunks, threads, 4 * static_cast<std::size_t>(threads), make_maker);
}

void write_sim_matrix_threaded(SimMatrix& matrix, SimListLenHistogram& histogram,
                               SimEntryOrder order, int threads, int fd) {
  write_sim_rows_threaded(matrix, histogram, order, threads, fd);
  log_sim_rows_finished();
}
