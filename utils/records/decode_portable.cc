// The decoder for any processor: masks made with word arithmetic.
#include <cstdint>
#include <vector>

#include "utils/records/decoder_variants.h"
#include "utils/records/token_decoder.h"

namespace {

// The high bit of each byte that is a digit and of each that is a comma,
// exactly (no carry crosses a byte), gathered into the low bits by one
// product whose partial terms never overlap.
WindowMasks window_masks_words(const char* p) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fu;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  auto gather = [](std::uint64_t high_bits) {
    return ((high_bits >> 7) * 0x0102040810204080u) >> 56;
  };
  WindowMasks masks{0, 0};
  for (int k = 0; k < kWindow / 8; ++k) {
    std::uint64_t word = load_word(p + std::ptrdiff_t{8} * k);
    // Bytes below 10 after the xor are the digits.
    std::uint64_t x = word ^ 0x3030303030303030u;
    std::uint64_t digit = ~(((x & kLow7) + 0x7676767676767676u) | x) & kHigh;
    std::uint64_t c = word ^ 0x2c2c2c2c2c2c2c2cu;
    std::uint64_t comma = ~(((c & kLow7) + kLow7) | c) & kHigh;
    masks.digits |= gather(digit) << (8 * k);
    masks.commas |= gather(comma) << (8 * k);
  }
  return masks;
}

void decode_tokens_portable(const char* p, const char* end, std::vector<ItemScore>& decoded) {
  decode_tokens<decode_common_token<window_masks_words>>(p, end, decoded);
}

}  // namespace

DecodeTokens* portable_token_decoder() { return decode_tokens_portable; }
