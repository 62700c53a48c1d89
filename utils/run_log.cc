/*
 * Builds each report line whole in a string, then hands it to standard error in one piece. The
 * log_line overloads start from the timestamped message, append their number if they have one and
 * end in finish_line, which adds the newline and calls write_stderr; log_value skips the
 * timestamp.
 */
#include "utils/run_log.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "utils/float_format.h"
#include "utils/io/stopping_signal.h"

std::string currentTimetoStr() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  // Large enough for any int fields, so the text is never cut.
  char buffer[80];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

void append_float(std::string& out, double value) {
  char buffer[kGeneral6Size];
  out.append(buffer, write_general6(buffer, value));
}

void append_uint(std::string& out, std::uint64_t value) {
  // The largest value, 2^64 - 1, has 20 digits, so to_chars cannot run out of room.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_stderr(std::string_view text) {
  // A stopped run keeps its log lines whole too.
  const UncutWrite uncut;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

std::string timestamped(std::string_view message) {
  std::string line = currentTimetoStr();
  // Nothing is put between time and message; a message brings its own leading space, as " total
  // keys: " does.
  line.append(message);
  return line;
}

void finish_line(std::string& line) {
  line.push_back('\n');
  write_stderr(line);
}

}  // namespace

void log_line(std::string_view message) {
  std::string line = timestamped(message);
  finish_line(line);
}

void log_line(std::string_view message, std::uint64_t value) {
  std::string line = timestamped(message);
  append_uint(line, value);
  finish_line(line);
}

void log_line(std::string_view message, std::int32_t value) {
  std::string line = timestamped(message);
  // The longest value, -2147483648, takes 11 characters.
  char buffer[16];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, result.ptr);
  finish_line(line);
}

void log_line(std::string_view message, float value) {
  std::string line = timestamped(message);
  append_float(line, value);
  finish_line(line);
}

void log_value(std::string_view label, float value) {
  std::string line(label);
  append_float(line, value);
  finish_line(line);
}
