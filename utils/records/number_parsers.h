// The two number parsers of record tokens: item ids and scores.
#ifndef UTILS_RECORDS_NUMBER_PARSERS_H_
#define UTILS_RECORDS_NUMBER_PARSERS_H_

#include "utils/types.h"

// Leading unsigned decimal of [begin, end) as strtoull base 10 reads it:
// blanks skipped, optional sign (minus negates modulo 2^64), saturates at
// 2^64 - 1, 0 when there is no digit.
ItemId parse_item(const char* begin, const char* end);

// Leading number of [begin, end) exactly as strtod reads it in the C locale
// (decimal, hex, inf, nan, blanks, signs, overflow to inf); 0 when none.
double parse_score(const char* begin, const char* end);

#endif  // UTILS_RECORDS_NUMBER_PARSERS_H_
