// Decoded tokens as text, so that tests compare them whole and show them
// on a failure; scores in hex, every bit of them.
#ifndef TESTS_TOKEN_TEXT_H_
#define TESTS_TOKEN_TEXT_H_

#include <cstdio>
#include <string>
#include <vector>

#include "utils/types.h"

// "(item,score)" per token, in order; "" for none.
inline std::string describe(const std::vector<ItemScore>& decoded) {
  std::string text;
  for (const ItemScore& token : decoded) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "(%llu,%a)", static_cast<unsigned long long>(token.item),
                  static_cast<double>(token.score));
    text += buffer;
  }
  return text;
}

#endif  // TESTS_TOKEN_TEXT_H_
