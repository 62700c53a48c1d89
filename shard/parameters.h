// Which program a sharded run is of, and its two parameters as the program
// parses them.
#ifndef SHARD_PARAMETERS_H_
#define SHARD_PARAMETERS_H_

#include <array>
#include <string>

enum class Program { kPairweave, kCotally };

// The two numbers in the order the program takes them, named by what each
// is for the program of the run: pairweave's alpha and threshold,
// cotally's threshold1 and threshold2.
struct Parameters {
  Program program = Program::kPairweave;
  std::array<float, 2> given{};

  float alpha() const { return given[0]; }
  float threshold() const { return given[1]; }
  float threshold1() const { return given[0]; }
  float threshold2() const { return given[1]; }
};

// Parses PROGRAM P1 P2 as the programs parse their numbers (leniently);
// false for an unknown program.
bool parse_parameters(const std::string& program, const char* p1, const char* p2, Parameters& out);

// "pairweave" or "cotally".
const char* program_name(Program program);

// The same program, and parameters of the same bits.
bool same_parameters(const Parameters& a, const Parameters& b);

#endif  // SHARD_PARAMETERS_H_
