/*
 * Turns a program name and two number strings into the settings of a run, and tests two such
 * settings for exact equality, which add_counts requires before it adds one set of counts to
 * another.
 */
#include "shard/parameters.h"

#include <bit>
#include <cstdint>
#include <cstdlib>

bool parse_parameters(const std::string& program, const char* p1, const char* p2, Parameters& out) {
  if (program == "pairweave") {
    out.program = Program::kPairweave;
  } else if (program == "cotally") {
    out.program = Program::kCotally;
  } else {
    // An unknown name leaves `out` as it was.
    return false;
  }
  // As the programs read their numbers.
  out.given[0] = static_cast<float>(std::strtod(p1, nullptr));
  out.given[1] = static_cast<float>(std::strtod(p2, nullptr));
  return true;
}

const char* program_name(Program program) {
  return program == Program::kPairweave ? "pairweave" : "cotally";
}

bool same_parameters(const Parameters& a, const Parameters& b) {
  // Bits rather than ==: 0.0 and -0.0 differ, while a NaN matches the same NaN.
  return a.program == b.program &&
         std::bit_cast<std::uint32_t>(a.given[0]) == std::bit_cast<std::uint32_t>(b.given[0]) &&
         std::bit_cast<std::uint32_t>(a.given[1]) == std::bit_cast<std::uint32_t>(b.given[1]);
}
