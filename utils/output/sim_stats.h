// The statistics of the written similarity lines: how many hold each length.
#ifndef UTILS_OUTPUT_SIM_STATS_H_
#define UTILS_OUTPUT_SIM_STATS_H_

#include <string_view>

#include "utils/types.h"

// A zeroed histogram of max_sim_list_len + 1 slots.
SimListLenHistogram make_sim_list_len_histogram();

// Writes the 303-line length report to standard error; `message` is the
// program's heading (" print stats info of sim matrix... ").
void print_sim_stats(const SimListLenHistogram& histogram, std::string_view message);

#endif  // UTILS_OUTPUT_SIM_STATS_H_
