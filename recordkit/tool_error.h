// The failures recordkit reports itself: rows it cannot read, a dictionary
// that does not fit, a sort that failed.
#ifndef RECORDKIT_TOOL_ERROR_H_
#define RECORDKIT_TOOL_ERROR_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The message is complete ("line 7: 2 fields, expected 3"); the driver
// prints it and exits with status 1.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "line N: what", the form of every error about one input row.
std::string line_message(std::uint64_t line, std::string_view what);

#endif  // RECORDKIT_TOOL_ERROR_H_
