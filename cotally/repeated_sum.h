// Adding one float to a sum many times, each addition rounded, in time that
// grows with the binades the sum passes through rather than the additions.
#ifndef COTALLY_REPEATED_SUM_H_
#define COTALLY_REPEATED_SUM_H_

#include <cstdint>

// `sum` after `times` float additions of `value`, each rounded to nearest
// (ties to even) as `sum = sum + value` rounds it: bit for bit the loop's
// result, for every pair of floats.
float add_repeatedly(float sum, float value, std::uint64_t times);

#endif  // COTALLY_REPEATED_SUM_H_
