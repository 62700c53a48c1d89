#include "utils/sim_writer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "utils/float_format.h"
#include "utils/io_error.h"
#include "utils/run_log.h"

bool compare_pairs(const std::pair<std::int32_t, float>& a,
                   const std::pair<std::int32_t, float>& b) {
  return score_goes_first(a.second, b.second);
}

void keep_best_entries(SimList& list) {
  if (list.size() < 2 * static_cast<std::size_t>(max_sim_list_len)) return;
  std::nth_element(
      list.begin(), list.begin() + (max_sim_list_len - 1), list.end(),
      [](const SimEntry& a, const SimEntry& b) { return score_goes_first(a.score, b.score); });
  list.resize(max_sim_list_len);
}

SimListLenHistogram make_sim_list_len_histogram() {
  return SimListLenHistogram(max_sim_list_len + 1, 0);
}

void format_sim_line(std::string& out, ItemId item, const SimList& list, std::int32_t count,
                     ScoreTexts& texts) {
  // Written in place into room for the longest possible line, then cut to
  // size: one append per line instead of several per entry. The room ends
  // with a spare number's worth, which write_general6 may scribble on.
  constexpr std::size_t kIdSize = 20;
  constexpr std::size_t kEntrySize = 1 + kIdSize + 1 + kGeneral6Size;
  std::size_t start = out.size();
  out.resize(start + kIdSize + 2 + static_cast<std::size_t>(count) * kEntrySize + kGeneral6Size);
  char* at = out.data() + start;
  at = std::to_chars(at, at + kIdSize, item).ptr;
  *at++ = '\t';
  for (std::int32_t k = 0; k < count; ++k) {
    if (k > 0) *at++ = ',';
    at = std::to_chars(at, at + kIdSize, list[k].item).ptr;
    *at++ = ':';
    at = write_score(at, list[k].score, texts);
  }
  *at++ = '\n';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

namespace {

// Takes back the last `bytes` written to `fd` when it is a regular file, so
// that a write that failed after a short one (a full disk, a size limit)
// leaves no part of a line behind.
void take_back(int fd, std::size_t bytes) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(bytes) && ftruncate(fd, end - static_cast<off_t>(bytes)) == 0) {
    lseek(fd, end - static_cast<off_t>(bytes), SEEK_SET);
  }
}

// Writes all of `text`; on a failure takes back what was written of it,
// or, with `whole_lines`, only the part of a line at its end.
void write_text(int fd, std::string_view text, bool whole_lines) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put >= 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    // Left non-blocking by whoever started us: a full pipe is a wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLOUT, "write error");
      continue;
    }
    int error = errno;
    std::size_t kept = 0;
    if (whole_lines) {
      std::size_t newline = text.substr(0, done).rfind('\n');
      kept = newline == std::string_view::npos ? 0 : newline + 1;
    }
    take_back(fd, done - kept);
    throw IoError(io_error_message("write error", error));
  }
}

}  // namespace

void write_all(int fd, std::string_view text) { write_text(fd, text, false); }

void write_sim_lines(SimRowWriter& writer, const SimLines& sim_lines) {
  // The lines are all made by now, so one write call hands each of them
  // over as soon as a write call a line would, for far fewer calls.
  write_text(writer.fd, sim_lines.text, true);
  for (std::int32_t m : sim_lines.lengths) ++writer.histogram[m];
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

void log_sim_rows_finished() { log_line(" write sim matrix finished"); }

void write_sim_matrix(SimMatrix& matrix, SimListLenHistogram& histogram, SimEntryOrder order,
                      int fd) {
  SimRowWriter writer{histogram, order, fd};
  for (auto& [item, list] : matrix) write_sim_row(writer, item, list);
  log_sim_rows_finished();
}

void print_sim_stats(const SimListLenHistogram& histogram, std::string_view message) {
  // Sums wrap like the 32-bit counters they report instead of overflowing.
  std::int64_t sum = 0;
  for (std::int32_t count : histogram) sum += count;
  std::int32_t total = static_cast<std::int32_t>(sum);
  log_line(message, static_cast<std::uint64_t>(histogram.size()));
  log_line(" total keys: ", total);
  std::string table;
  char row[128];
  std::int64_t running = 0;
  for (std::int32_t s = static_cast<std::int32_t>(histogram.size()) - 1; s >= 0; --s) {
    running += histogram[s];
    std::int32_t acc = static_cast<std::int32_t>(running);
    double rate = static_cast<double>(acc) * 100.0 / static_cast<double>(total);
    int length = std::snprintf(
        row, sizeof row, "simlist_len %4d, num %4d, accumulate %6d accumulated_rate %5.2f%%\n", s,
        histogram[s], acc, rate);
    table.append(row, static_cast<std::size_t>(length));
  }
  write_stderr(table);
}
