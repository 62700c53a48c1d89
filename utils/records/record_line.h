// Cutting record lines into tokens and decoding them.
#ifndef UTILS_RECORDS_RECORD_LINE_H_
#define UTILS_RECORDS_RECORD_LINE_H_

#include <string_view>
#include <vector>

#include "utils/types.h"

// Appends to `tokens` the non-empty pieces of `source` between any of the
// characters of `delimiters`; `tokens` is not emptied first.
void split(std::vector<std::string_view>& tokens, std::string_view source,
           std::string_view delimiters);

// Strips all leading '{' and then all trailing '}'.
std::string_view clean_record_line(std::string_view line);

// Cleans `line` and appends one ItemScore per comma-separated token to
// `decoded`, stopping at the first token without a colon before any NUL
// byte. Never fails: unreadable items and scores decode as 0. Runs the
// decoder variant in use (see decoder_variants.h).
void decode_record_line(std::string_view line, std::vector<ItemScore>& decoded);

// The same, and also sets `tokens` (emptied first) to the tokens that
// `split` cuts from the cleaned line.
void decode_record_line(std::string_view line, std::vector<std::string_view>& tokens,
                        std::vector<ItemScore>& decoded);

#endif  // UTILS_RECORDS_RECORD_LINE_H_
