// The record decoder against a plain reference: every rule taken
// literally on std::string with strtod and strtoull. Shared by the fuzzers of
// the reader (lines read through a pipe and a memory file) and of the decoder
// alone (lines taken from the input as they are); a difference aborts.
#ifndef TESTS_FUZZ_DECODE_CHECK_H_
#define TESTS_FUZZ_DECODE_CHECK_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "utils/records/decoder_variants.h"
#include "utils/records/number_parsers.h"
#include "utils/records/record_line.h"

namespace decode_check {

struct Token {
  ItemId item;
  double exact;  // the score before rounding to float
  float score;
};

// The reference: every rule taken literally.

inline std::vector<std::string> reference_lines(const std::string& data) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t stop = data.find('\n', start);
    if (stop == std::string::npos) stop = data.size();
    lines.push_back(data.substr(start, stop - start));
    start = stop + 1;
  }
  return lines;
}

inline std::string reference_clean(std::string line) {
  std::size_t braces = 0;
  while (braces < line.size() && line[braces] == '{') ++braces;
  line.erase(0, braces);
  while (!line.empty() && line.back() == '}') line.pop_back();
  return line;
}

inline std::vector<std::string> reference_split(const std::string& source,
                                                const std::string& delimiters) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : source) {
    if (delimiters.find(c) != std::string::npos) {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

inline std::vector<Token> reference_decode(const std::string& line,
                                           std::vector<std::string>& tokens) {
  tokens = reference_split(reference_clean(line), ",");
  std::vector<Token> decoded;
  for (const std::string& token : tokens) {
    // c_str: a NUL ends the text that the search and the conversions see.
    const char* text = token.c_str();
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) break;
    double exact = std::strtod(colon + 1, nullptr);
    ItemId item = std::strtoull(text + 1, nullptr, 10);
    decoded.push_back({item, exact, static_cast<float>(exact)});
  }
  return decoded;
}

// Comparing.

[[noreturn]] inline void finding(const char* what, const std::string& line,
                                 const char* decoder = "reader") {
  std::fprintf(stderr, "difference: %s (%s) in line of %zu bytes:", what, decoder, line.size());
  for (unsigned char c : line.substr(0, 200)) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Same bits, except that any two NaNs are equal: a NaN score is never kept,
// so neither its sign nor its payload can reach an output.
template <typename Float, typename Bits>
inline bool same_value(Float a, Float b) {
  if (a != a && b != b) return true;
  Bits x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

inline void compare_decoded(const std::vector<ItemScore>& decoded,
                            const std::vector<Token>& expected, const std::string& line,
                            const char* decoder) {
  if (decoded.size() != expected.size()) finding("decoded count", line, decoder);
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    if (decoded[k].item != expected[k].item) finding("item", line, decoder);
    if (!same_value<float, std::uint32_t>(decoded[k].score, expected[k].score)) {
      finding("score", line, decoder);
    }
  }
}

// Each variant on a copy of the cleaned line in a block of its own size,
// so that a read past its end is a sanitizer report, not a stray byte of
// the reader's buffer.
inline void compare_variants(std::string_view line, const std::vector<Token>& expected,
                             const std::string& text) {
  struct Variant {
    DecoderVariant variant;
    const char* name;
  };
  static const Variant variants[] = {{DecoderVariant::kPortable, "portable"},
                                     {DecoderVariant::kSse2, "sse2"},
                                     {DecoderVariant::kSsse3, "ssse3"}};
  std::string_view clean = clean_record_line(line);
  std::vector<char> copy(clean.begin(), clean.end());
  std::vector<ItemScore> decoded;
  for (const Variant& v : variants) {
    DecodeTokens* decode = token_decoder(v.variant);
    if (decode == nullptr) continue;
    decoded.clear();
    decode(copy.data(), copy.data() + copy.size(), decoded);
    compare_decoded(decoded, expected, text, v.name);
  }
}

inline void compare_line(std::string_view line, const std::string& expected) {
  std::string text(line);
  if (text != expected) finding("line text", expected);

  std::vector<std::string_view> tokens{"stale"};
  std::vector<ItemScore> decoded;
  decode_record_line(line, tokens, decoded);
  std::vector<std::string> expected_tokens;
  std::vector<Token> expected_decoded = reference_decode(expected, expected_tokens);

  if (tokens.size() != expected_tokens.size()) finding("token count", expected);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k] != expected_tokens[k]) finding("token text", expected);
  }
  compare_decoded(decoded, expected_decoded, expected, "decoder in use");
  compare_variants(line, expected_decoded, expected);
  // The bounded parsers on their own, before the rounding to float can hide
  // a difference.
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    std::string_view token = tokens[k];
    std::size_t nul = token.find('\0');
    if (nul != std::string_view::npos) token = token.substr(0, nul);
    std::size_t colon = token.find(':');
    const char* end = token.data() + token.size();
    double exact = parse_score(token.data() + colon + 1, end);
    if (!same_value<double, std::uint64_t>(exact, expected_decoded[k].exact)) {
      finding("score before rounding", expected);
    }
    ItemId item = token.size() > 1 ? parse_item(token.data() + 1, end) : 0;
    if (item != expected_decoded[k].item) finding("item parser", expected);
  }
}

}  // namespace decode_check

#endif  // TESTS_FUZZ_DECODE_CHECK_H_
