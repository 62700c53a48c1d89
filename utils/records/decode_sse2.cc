// The decoder for processors with SSE2 but not SSSE3: SSE2 masks, numbers
// read by word arithmetic.
#include <vector>

#include "utils/records/decoder_variants.h"
#include "utils/records/sse2_masks.h"
#include "utils/records/token_decoder.h"

#if defined(__SSE2__)

namespace {

void decode_tokens_sse2(const char* p, const char* end, std::vector<ItemScore>& decoded) {
  decode_tokens<decode_common_token<window_masks_sse2>>(p, end, decoded);
}

}  // namespace

DecodeTokens* sse2_token_decoder() { return decode_tokens_sse2; }

#else

DecodeTokens* sse2_token_decoder() { return nullptr; }

#endif
