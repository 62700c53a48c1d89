// Writing numbers as printf's %g with 6 significant digits, with a fast
// exact path for the magnitudes that similarity lists are made of.
#ifndef UTILS_FLOAT_FORMAT_H_
#define UTILS_FLOAT_FORMAT_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

// Room that write_general6 needs.
inline constexpr int kGeneral6Size = 32;

// Writes `value` at `at` exactly as "%g" (6 significant digits) would, with
// no terminating NUL, and returns the end. Needs kGeneral6Size bytes of
// room, and may scribble on the room past the end it returns.
char* write_general6(char* at, double value);

// Texts of recently written scores, by their bits: similarity lists repeat
// a few thousand values most of the time, and a lookup is cheaper than
// making the digits.
struct ScoreTexts {
  struct Slot {
    std::uint32_t bits = 0;
    std::uint32_t length = 0;  // 0 while empty
    char text[16] = {};
  };
  std::vector<Slot> slots = std::vector<Slot>(4096);
};

// Writes `score` as write_general6 does, through `texts`.
inline char* write_score(char* at, float score, ScoreTexts& texts) {
  auto bits = std::bit_cast<std::uint32_t>(score);
  ScoreTexts::Slot& slot = texts.slots[(bits * 0x9e3779b1u) >> 20];
  if (slot.bits == bits && slot.length != 0) {
    std::memcpy(at, slot.text, sizeof slot.text);
    return at + slot.length;
  }
  char* end = write_general6(at, static_cast<double>(score));  // exact: every float is a double
  auto length = static_cast<std::uint32_t>(end - at);
  if (length <= sizeof slot.text) {
    slot.bits = bits;
    slot.length = length;
    std::memcpy(slot.text, at, length);
  }
  return end;
}

#endif  // UTILS_FLOAT_FORMAT_H_
