// The processor variants of the token decoder and the choice among them.
// Each decodes a line exactly as the others do; they differ in speed.
#ifndef UTILS_RECORDS_DECODER_VARIANTS_H_
#define UTILS_RECORDS_DECODER_VARIANTS_H_

#include <vector>

#include "utils/types.h"

// Appends the tokens of the cleaned line [begin, end) to `decoded`, as
// decode_record_line does after cleaning.
using DecodeTokens = void(const char* begin, const char* end, std::vector<ItemScore>& decoded);

// Word arithmetic only: any processor.
DecodeTokens* portable_token_decoder();
// SSE2 masks; nullptr when built for a processor without SSE2.
DecodeTokens* sse2_token_decoder();
// SSE2 masks and numbers read with SSSE3 shuffles; nullptr when this build
// or this processor has no SSSE3.
DecodeTokens* ssse3_token_decoder();

enum class DecoderVariant { kPortable, kSse2, kSsse3 };

// The decoder of `variant`, nullptr when this build or processor lacks it.
DecodeTokens* token_decoder(DecoderVariant variant);

// Has decode_record_line use `variant` from now on (for tests and
// benchmarks) and returns true; returns false, changing nothing, when
// token_decoder(variant) is nullptr. Not to be called while lines are being
// decoded. Until then the fastest variant the processor runs is in use.
bool use_decoder_variant(DecoderVariant variant);

#endif  // UTILS_RECORDS_DECODER_VARIANTS_H_
