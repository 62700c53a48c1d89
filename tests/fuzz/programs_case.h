// Turning a fuzzer's bytes into a small run of both programs: the
// parameters and a few records whose items collide and whose scores sit
// around the thresholds.
#ifndef TESTS_FUZZ_PROGRAMS_CASE_H_
#define TESTS_FUZZ_PROGRAMS_CASE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/types.h"

// cotally's tally knobs, lowered only to reach folding, carrying and the
// hand-over from dense rows to held records on small inputs.
struct TallyKnobs {
  std::size_t token_budget;
  bool fold_every_batch;
  std::uint32_t count_limit;
  std::size_t dense_items;
};

struct ProgramsCase {
  float threshold;  // pairweave's
  float alpha;
  float threshold1;
  float threshold2;
  TallyKnobs knobs;
  std::uint8_t filter_seed;  // which pairs a filtered pairweave run keeps
  std::vector<std::vector<ItemScore>> records;
};

// Reads `size` bytes as: five bytes of parameters and knobs, a filter
// seed, then records until the bytes end or a record would take either
// model's plain reference past its work budget. Missing bytes read as 0.
ProgramsCase read_programs_case(const std::uint8_t* data, std::size_t size);

#endif  // TESTS_FUZZ_PROGRAMS_CASE_H_
