// Progress and report lines on standard error.
#ifndef UTILS_RUN_LOG_H_
#define UTILS_RUN_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string currentTimetoStr();

// Appends `value` as printf's %g with 6 significant digits would
// ("0.5", "1e-07", "1.23457e+06", "inf", "-nan").
void append_float(std::string& out, double value);

// Appends `value` in plain decimal.
void append_uint(std::string& out, std::uint64_t value);

// Writes timestamp + message (+ value) + newline to standard error as one
// write. Errors on standard error are ignored: there is nowhere to report them.
void log_line(std::string_view message);
void log_line(std::string_view message, std::uint64_t value);
void log_line(std::string_view message, std::int32_t value);
void log_line(std::string_view message, float value);

// Writes label + value + newline, no timestamp.
void log_value(std::string_view label, float value);

// Writes raw text to standard error as is (progress counter, tables).
void write_stderr(std::string_view text);

#endif  // UTILS_RUN_LOG_H_
