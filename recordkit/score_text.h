// Which score texts of a log are numbers.
#ifndef RECORDKIT_SCORE_TEXT_H_
#define RECORDKIT_SCORE_TEXT_H_

#include <string_view>

// `text` without the blanks and tabs around it when what remains is a
// decimal number (an optional sign, digits with an optional point and at
// least one digit, an optional exponent: 0.5, -3, .25, 1e-3, +2.E4);
// otherwise an empty view. Hexadecimal, inf and nan are not numbers here.
std::string_view decimal_score(std::string_view text);

#endif  // RECORDKIT_SCORE_TEXT_H_
