// The straightforward pairweave kernel, step by step as defined: every pair
// of items examined, every pair of common users merged. Kept as the yardstick
// that the fast kernel must match bit for bit.
#ifndef TESTS_REFERENCE_REFERENCE_PAIRWEAVE_H_
#define TESTS_REFERENCE_REFERENCE_PAIRWEAVE_H_

#include "pairweave/pairweave.h"

// Same contract as compute_sim_matrix.
SimMatrix reference_compute_sim_matrix(const PairweaveModel& model, float alpha,
                                       std::int32_t show_progress, std::int32_t n);

#endif  // TESTS_REFERENCE_REFERENCE_PAIRWEAVE_H_
