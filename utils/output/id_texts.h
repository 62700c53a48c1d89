// Decimal texts of item ids by dense number, for writers that name the
// same ids over and over: copying a text is cheaper than making digits.
#ifndef UTILS_OUTPUT_ID_TEXTS_H_
#define UTILS_OUTPUT_ID_TEXTS_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/types.h"

// Each slot holds an id's digits followed by one separator character, and
// in its last byte the length of the two.
struct IdTexts {
  struct Slot {
    char text[24];
  };
  std::vector<Slot> slots;
};

// Room written by append_id_text beyond the text it adds.
inline constexpr std::size_t kIdTextRoom = sizeof(IdTexts::Slot);

// The texts of ids[k], each followed by `separator`.
IdTexts make_id_texts(const std::vector<ItemId>& ids, char separator);

// Writes the text of dense number `k` at `at` and returns its end; needs
// kIdTextRoom bytes of room and may scribble on the room past the end.
inline char* append_id_text(char* at, const IdTexts& texts, std::uint32_t k) {
  const IdTexts::Slot& slot = texts.slots[k];
  std::memcpy(at, slot.text, sizeof slot.text);
  return at + static_cast<unsigned char>(slot.text[sizeof slot.text - 1]);
}

#endif  // UTILS_OUTPUT_ID_TEXTS_H_
