#include "utils/output/id_texts.h"

#include <charconv>

IdTexts make_id_texts(const std::vector<ItemId>& ids, char separator) {
  IdTexts texts;
  texts.slots.resize(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    char* text = texts.slots[k].text;
    // 20 digits at most, then the separator: the length byte stays clear.
    char* end = std::to_chars(text, text + 20, ids[k]).ptr;
    *end++ = separator;
    text[sizeof texts.slots[k].text - 1] = static_cast<char>(end - text);
  }
  return texts;
}
