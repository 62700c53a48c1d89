/*
 * Builds and checks the two text lines that enclose a step's file: a header telling what the file
 * is, and a trailer with an entry count and a checksum of the bytes before it. Writing and parsing
 * mirror each other, each number having one accepted spelling, so an accepted header formats back
 * to the same line. framed_text and framed_body work on a file held whole in memory, while
 * FrameSum reaches the same checksum piece by piece. Header and body failures throw through
 * bad_file; parse_trailer returns false and leaves the message to its caller.
 */
#include "shard/frame.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {

constexpr std::string_view kPrefix = "itemshard-";
constexpr std::string_view kEnd = "itemshard-end ";

void append_number(std::string& out, std::uint64_t value, int base = 10) {
  // A 64-bit value has at most 20 decimal digits, so to_chars cannot run out of room in base 10
  // and its error code goes unread.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value, base).ptr);
}

void append_hex16(std::string& out, std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  out += text;
}

// A number as append_number writes it: no sign, no leading zero, nothing after.
bool canonical_number(std::string_view text, std::uint64_t& value) {
  // "0" passes but "007" does not. from_chars then refuses signs and values of 2^64 or more;
  // `value` counts only when the result is true.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

// Sixteen lower-case hex digits.
bool hex16(std::string_view text, std::uint64_t& value) {
  if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  // Needs no error check: the digits are already vetted, and sixteen of them fill 64 bits exactly.
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return true;
}

// The next word of `line` up to a blank (one blank between two words).
std::string_view next_word(std::string_view& line) {
  // Two blanks in a row yield an empty word, which the callers refuse. At the end of the line the
  // word is empty too.
  const std::size_t blank = line.find(' ');
  std::string_view word = line.substr(0, blank);
  line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
  return word;
}

}  // namespace

std::runtime_error bad_file(const std::string& path, std::string_view kind, std::string_view what) {
  std::string message = path;
  message += ": bad ";
  message += kind;
  message += " file: ";
  message += what;
  return std::runtime_error(message);
}

// Kind "routed", version 1, job 255 and place ("shard", 3) give "itemshard-routed 1 job
// 00000000000000ff shard 3". Kind and keys must hold no blank or newline, since parsing splits at
// blanks.
std::string format_frame_header(const FrameHeader& header) {
  std::string out(kPrefix);
  out += header.kind;
  out += ' ';
  append_number(out, header.version);
  out += " job ";
  append_hex16(out, header.job);
  for (const auto& [key, value] : header.place) {
    out += ' ';
    out += key;
    out += ' ';
    append_number(out, value);
  }
  out += '\n';
  return out;
}

FrameHeader parse_frame_header(std::string_view line, std::string_view kind, std::uint64_t version,
                               const std::vector<std::string>& keys, const std::string& path) {
  FrameHeader header;
  std::string_view rest = line;
  const std::string_view name = next_word(rest);
  if (!name.starts_with(kPrefix) || name.substr(kPrefix.size()) != kind) {
    throw bad_file(path, kind,
                   "not one (its first line is no itemshard-" + std::string(kind) + " header)");
  }
  header.kind = kind;
  if (!canonical_number(next_word(rest), header.version) || header.version != version) {
    throw bad_file(path, kind, "not of format version " + std::to_string(version));
  }
  // The order of the tests matters: each next_word moves `rest` on, and || reads the key word
  // before its value.
  if (next_word(rest) != "job" || !hex16(next_word(rest), header.job)) {
    throw bad_file(path, kind, "no job in its header");
  }
  for (const std::string& key : keys) {
    std::uint64_t value = 0;
    if (next_word(rest) != key || !canonical_number(next_word(rest), value)) {
      throw bad_file(path, kind, "no " + key + " in its header");
    }
    header.place.emplace_back(key, value);
  }
  // next_word swallows a single trailing blank and leaves `rest` empty, so that case is tested on
  // `line` itself.
  if (!rest.empty() || line.ends_with(' ')) throw bad_file(path, kind, "header");
  return header;
}

std::uint64_t place_of(const FrameHeader& header, std::string_view key) {
  for (const auto& [name, value] : header.place) {
    if (name == key) return value;
  }
  // Marks a key the header lacks; a place value of UINT64_MAX would look the same.
  return UINT64_MAX;
}

std::uint64_t frame_checksum(std::string_view bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

struct FrameSum::State {
  XXH3_state_t xxh;
};

FrameSum::FrameSum() : state_(std::make_unique<State>()) { XXH3_64bits_reset(&state_->xxh); }

// Defined here because unique_ptr needs the complete State to delete it.
FrameSum::~FrameSum() = default;

void FrameSum::add(std::string_view bytes) {
  XXH3_64bits_update(&state_->xxh, bytes.data(), bytes.size());
  // Counts newline bytes, so a line may be split over several calls without changing the total.
  lines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

void FrameSum::add_binary(std::string_view bytes) {
  XXH3_64bits_update(&state_->xxh, bytes.data(), bytes.size());
}

// The digest leaves the state as it was, so more bytes may be added afterwards.
std::uint64_t FrameSum::checksum() const { return XXH3_64bits_digest(&state_->xxh); }

// At its longest the line takes 14 + 20 + 1 + 16 + 1 = 52 bytes, within kMostTrailerBytes even
// with the newline before it that parse_trailer needs.
std::string format_trailer(std::uint64_t entries, std::uint64_t checksum) {
  std::string out(kEnd);
  append_number(out, entries);
  out += ' ';
  append_hex16(out, checksum);
  out += '\n';
  return out;
}

std::string framed_text(const FrameHeader& header, std::string_view body) {
  std::string text = format_frame_header(header);
  text += body;
  const auto lines = static_cast<std::uint64_t>(std::count(body.begin(), body.end(), '\n'));
  // The checksum covers header and body, the count only the body: "a\nb\n" gives 2 entries.
  return text + format_trailer(lines, frame_checksum(text));
}

bool parse_trailer(std::string_view tail, Trailer& trailer) {
  // The whole line, and the newline that ends the one before it.
  if (tail.size() < 2 || tail.back() != '\n') return false;
  // Starts the search before the final newline, to find the one that ends the previous line.
  const std::size_t newline = tail.rfind('\n', tail.size() - 2);
  if (newline == std::string_view::npos) return false;
  trailer.start = newline + 1;
  std::string_view line = tail.substr(trailer.start, tail.size() - trailer.start - 1);
  if (!line.starts_with(kEnd)) return false;
  line.remove_prefix(kEnd.size());
  // The checksum must be all that is left of the line, so extra words or blanks fail in hex16.
  return canonical_number(next_word(line), trailer.entries) && hex16(line, trailer.checksum);
}

std::string_view framed_body(std::string_view text, std::string_view kind, std::uint64_t version,
                             const std::vector<std::string>& keys, const std::string& path,
                             FrameHeader& header) {
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) throw bad_file(path, kind, "cut short (no header)");
  header = parse_frame_header(text.substr(0, header_end), kind, version, keys, path);
  Trailer trailer;
  // The header's newline ends the line before the trailer when nothing is between.
  const std::size_t tail_from =
      text.size() > kMostTrailerBytes ? text.size() - kMostTrailerBytes : 0;
  // Starting no earlier than the header's newline keeps the header out of the search. With a
  // 38-byte header, no body and a 33-byte trailer, the tail starts at 37, trailer.start is 1, and
  // `end` is 71 - 34 + 1 = 38: an empty body.
  std::string_view tail = text.substr(std::max(tail_from, header_end));
  if (!parse_trailer(tail, trailer)) throw bad_file(path, kind, "cut short (no end line)");
  const std::size_t end = text.size() - tail.size() + trailer.start;
  const std::string_view body = text.substr(header_end + 1, end - header_end - 1);
  const auto lines = static_cast<std::uint64_t>(std::count(body.begin(), body.end(), '\n'));
  // Entries are compared with newlines, so this suits the text formats only. It comes before the
  // checksum so that lost lines get the more telling message.
  if (lines != trailer.entries) {
    throw bad_file(path, kind,
                   std::to_string(lines) + " lines where its end line says " +
                       std::to_string(trailer.entries));
  }
  if (frame_checksum(text.substr(0, end)) != trailer.checksum) {
    throw bad_file(path, kind, "its checksum does not match (changed or corrupted)");
  }
  // A view into `text`, which must outlive it.
  return body;
}
