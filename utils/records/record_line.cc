/*
 * Cuts record lines into tokens and decodes them through a shared function pointer. A line first
 * loses its outer braces, then goes to the variant in `token_decoder_in_use`, which is set at
 * startup and replaced only by a successful `use_decoder_variant`. The pointer has no lock, so a
 * switch must not overlap decoding.
 */
#include "utils/records/record_line.h"

#include <cstddef>
#include <cstring>

#include "utils/records/decoder_variants.h"

void split(std::vector<std::string_view>& tokens, std::string_view source,
           std::string_view delimiters) {
  if (delimiters.size() == 1) {
    // The reader's case: one delimiter, found with memchr.
    const char delimiter = delimiters[0];
    const char* p = source.data();
    const char* end = p + source.size();
    while (p != end) {
      const void* hit = std::memchr(p, delimiter, static_cast<std::size_t>(end - p));
      const char* stop = hit ? static_cast<const char*>(hit) : end;
      if (stop != p) tokens.emplace_back(p, static_cast<std::size_t>(stop - p));
      // The last piece has no delimiter after it; stepping over one would pass `end` and the loop
      // would miss its stop.
      p = stop == end ? end : stop + 1;
    }
    return;
  }
  std::size_t pos = 0;
  for (;;) {
    pos = source.find_first_not_of(delimiters, pos);
    if (pos == std::string_view::npos) return;
    std::size_t stop = source.find_first_of(delimiters, pos);
    if (stop == std::string_view::npos) stop = source.size();
    tokens.push_back(source.substr(pos, stop - pos));
    // `pos` rests on the delimiter or the end; the next search skips a whole run of delimiters, so
    // no empty piece is added.
    pos = stop;
  }
}

std::string_view clean_record_line(std::string_view line) {
  std::size_t first = line.find_first_not_of('{');
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first);
  std::size_t last = line.find_last_not_of('}');
  // For "{}" only "}" is left, `last` is npos, and npos + 1 wraps to 0, giving an empty line.
  return line.substr(0, last + 1);
}

namespace {

DecodeTokens* fastest_token_decoder() {
  if (DecodeTokens* decode = ssse3_token_decoder()) return decode;
  if (DecodeTokens* decode = sse2_token_decoder()) return decode;
  return portable_token_decoder();
}

// The one choice of variant, made before main; lines cost no test of the
// processor.
DecodeTokens* token_decoder_in_use = fastest_token_decoder();

}  // namespace

DecodeTokens* token_decoder(DecoderVariant variant) {
  switch (variant) {
    case DecoderVariant::kPortable:
      return portable_token_decoder();
    case DecoderVariant::kSse2:
      return sse2_token_decoder();
    case DecoderVariant::kSsse3:
      return ssse3_token_decoder();
  }
  return nullptr;
}

bool use_decoder_variant(DecoderVariant variant) {
  DecodeTokens* decode = token_decoder(variant);
  if (decode == nullptr) return false;
  token_decoder_in_use = decode;
  return true;
}

void decode_record_line(std::string_view line, std::vector<ItemScore>& decoded) {
  std::string_view clean = clean_record_line(line);
  token_decoder_in_use(clean.data(), clean.data() + clean.size(), decoded);
}

// The tokens are views into the characters of `line` and must not outlive them. `decoded` is
// appended to, not emptied, and may gain fewer entries than `tokens` when decoding stops early.
void decode_record_line(std::string_view line, std::vector<std::string_view>& tokens,
                        std::vector<ItemScore>& decoded) {
  tokens.clear();
  split(tokens, clean_record_line(line), ",");
  decode_record_line(line, decoded);
}
