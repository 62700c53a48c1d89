// Writing a whole similarity matrix with the sorting and formatting of its
// rows spread over several threads.
#ifndef UTILS_OUTPUT_THREADED_WRITER_H_
#define UTILS_OUTPUT_THREADED_WRITER_H_

#include "utils/output/sim_writer.h"

// Writes every row of `matrix` exactly as write_sim_matrix does (the same
// lines in the same order, then " write sim matrix finished"), rows being
// sorted, formatted and written by `threads` threads (write_line_chunks).
// Throws IoError on a failed write, after the other threads have stopped,
// the whole lines before the first gap kept.
// Writes the lines of `matrix` as write_sim_matrix_threaded does, without
// the closing log line.
void write_sim_rows_threaded(SimMatrix& matrix, SimListLenHistogram& histogram, SimEntryOrder order,
                             int threads, int fd);

void write_sim_matrix_threaded(SimMatrix& matrix, SimListLenHistogram& histogram,
                               SimEntryOrder order, int threads, int fd = 1);

#endif  // UTILS_OUTPUT_THREADED_WRITER_H_
