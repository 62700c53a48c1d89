// Differential fuzzer of the record reader. Arbitrary bytes go through the
// project's reader (over a pipe fed in small chunks, and over a memory file
// read at once) and its decoder, every processor variant of the decoder
// this machine runs, and through a plain reference written here on
// std::string with strtod and strtoull; any difference, and any sanitizer
// report, is a finding.
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/io/line_reader.h"
#include "utils/records/decoder_variants.h"
#include "utils/records/number_parsers.h"
#include "utils/records/record_line.h"

namespace {

struct Token {
  ItemId item;
  double exact;  // the score before rounding to float
  float score;
};

// The reference: every rule taken literally.

std::vector<std::string> reference_lines(const std::string& data) {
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

std::string reference_clean(std::string line) {
  std::size_t braces = 0;
  while (braces < line.size() && line[braces] == '{') ++braces;
  line.erase(0, braces);
  while (!line.empty() && line.back() == '}') line.pop_back();
  return line;
}

std::vector<std::string> reference_split(const std::string& source, const std::string& delimiters) {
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

std::vector<Token> reference_decode(const std::string& line, std::vector<std::string>& tokens) {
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

[[noreturn]] void finding(const char* what, const std::string& line,
                          const char* decoder = "reader") {
  std::fprintf(stderr, "difference: %s (%s) in line of %zu bytes:", what, decoder, line.size());
  for (unsigned char c : line.substr(0, 200)) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Same bits, except that any two NaNs are equal: a NaN score is never kept,
// so neither its sign nor its payload can reach an output.
template <typename Float, typename Bits>
bool same_value(Float a, Float b) {
  if (a != a && b != b) return true;
  Bits x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

void compare_decoded(const std::vector<ItemScore>& decoded, const std::vector<Token>& expected,
                     const std::string& line, const char* decoder) {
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
void compare_variants(std::string_view line, const std::vector<Token>& expected,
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

void compare_line(std::string_view line, const std::string& expected) {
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

// A reader of `fd` whose buffer comes from the previous input: a fresh
// 512 KiB buffer per input would cost more than the rest of the run, and
// stale bytes in it can only make a wrong read easier to see.
RecordReader& reader_of(int fd) {
  static RecordReader reader = make_record_reader(-1);
  std::vector<char> buffer = std::move(reader.buffer);
  reader = RecordReader{};  // the state of a new reader, as make_record_reader leaves it
  reader.fd = fd;
  reader.buffer = std::move(buffer);
  return reader;
}

// The next line, taken without a read whenever one is buffered, as the
// reader thread does within a batch.
bool next_line(RecordReader& reader, std::string_view& line) {
  return read_buffered_record_line(reader, line) || read_record_line(reader, line);
}

// Reads every line from `fd` and compares it as soon as it is handed out,
// since a line is valid only until the next read.
void compare_reader(int fd, const std::vector<std::string>& expected) {
  RecordReader& reader = reader_of(fd);
  std::string_view line;
  std::size_t count = 0;
  while (next_line(reader, line)) {
    if (count == expected.size()) finding("extra line", std::string(line));
    compare_line(line, expected[count++]);
  }
  if (count != expected.size()) finding("missing line", expected[count]);
  if (next_line(reader, line)) finding("line after the end", std::string(line));
}

// Feeds `data` into a pipe in chunks of 1 to 4096 bytes (each written at
// once), waiting until the reader has taken each, so that every read sees
// exactly one chunk and a run can be repeated.
void compare_over_pipe(const std::string& data, const std::vector<std::string>& expected) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::thread writer([&] {
    std::uint64_t state = data.size() * 0x9e3779b97f4a7c15ULL + 1;
    std::size_t done = 0;
    while (done < data.size()) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::size_t chunk = (state >> 33) % 4096 + 1;
      if (state >> 62 == 0) chunk = (state >> 40) % 8 + 1;  // often tiny
      if (chunk > data.size() - done) chunk = data.size() - done;
      int pending = 1;
      while (ioctl(fds[1], FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
      ssize_t put = write(fds[1], data.data() + done, chunk);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    close(fds[1]);
  });
  compare_reader(fds[0], expected);
  writer.join();
  close(fds[0]);
}

void compare_over_memory_file(const std::string& data, const std::vector<std::string>& expected) {
  int fd = memfd_create("records", 0);
  if (fd < 0) std::abort();
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::abort();
  }
  lseek(fd, 0, SEEK_SET);
  compare_reader(fd, expected);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string data(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> expected = reference_lines(data);
  compare_over_pipe(data, expected);
  compare_over_memory_file(data, expected);
  return 0;
}
