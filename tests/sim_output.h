// Reading the similarity lines the programs write, for comparing two runs.
#ifndef TESTS_SIM_OUTPUT_H_
#define TESTS_SIM_OUTPUT_H_

#include <map>
#include <string>

// `out` in a form that two correct runs share: lines in id order, runs of
// equal scores in id order, and, on lines cut at 300 entries, the ids of
// the last run of equal scores replaced by "?" (which of several equal
// scores at the cut get written is free). A partial last line stays as is.
std::string canonical_sim_output(const std::string& out);

// What is wrong with the form of `out`, one fault per line, or "" when
// nothing is: a partial last line, a line without tab or entries, more than
// 300 entries, a repeated neighbour, an item as its own neighbour, scores
// not best first (NaN last), or an item written twice.
std::string sim_output_faults(const std::string& out);

// What a program writes to standard error after its last similarity line,
// timestamps masked: the writer's closing line and the 303-line report on
// lines of the given lengths (length -> number of lines).
std::string pairweave_report(const std::map<int, int>& lengths);
std::string cotally_report(const std::map<int, int>& lengths);

#endif  // TESTS_SIM_OUTPUT_H_
