#include "utils/records/token_decoder.h"

#include "utils/records/number_parsers.h"

bool decode_plain_token(const char* begin, const char* end, std::vector<ItemScore>& decoded) {
  // A NUL byte ends the token's text for the colon search and the conversions.
  if (const void* nul = std::memchr(begin, '\0', static_cast<std::size_t>(end - begin))) {
    end = static_cast<const char*>(nul);
  }
  const void* colon = std::memchr(begin, ':', static_cast<std::size_t>(end - begin));
  if (colon == nullptr) return false;
  // The first character is skipped unseen: it is the opening quote.
  ItemId item = begin + 1 < end ? parse_item(begin + 1, end) : 0;
  float score = static_cast<float>(parse_score(static_cast<const char*>(colon) + 1, end));
  decoded.push_back({item, score});
  return true;
}
