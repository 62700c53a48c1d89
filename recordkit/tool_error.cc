/*
 * Puts the line number before what went wrong in it.
 */
#include "recordkit/tool_error.h"

std::string line_message(std::uint64_t line, std::string_view what) {
  std::string message = "line " + std::to_string(line) + ": ";
  message += what;
  return message;
}
