// The frame of the sharded steps' own files (counts, plans, routed records,
// parts, length counters). The first line names the format, its version,
// the job (a fingerprint of the plan, which holds every input's identity)
// and the file's place in it:
//   itemshard-KIND VERSION job HEX16 KEY VALUE ...
// The last line gives the entries between the two (lines, in the text
// formats) and a checksum (XXH3, 64 bits) of every byte before it:
//   itemshard-end ENTRIES HEX16
// A format of binary blocks keeps both lines around its blocks, so that a
// file cut short, cut inside or changed is refused by the step reading it.
#ifndef SHARD_FRAME_H_
#define SHARD_FRAME_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct FrameHeader {
  std::string kind;  // "plan", "routed", "part", ...
  std::uint64_t version = 0;
  std::uint64_t job = 0;
  // The file's place in the job, in order: ("shard", 3), ("range", 0) ...
  std::vector<std::pair<std::string, std::uint64_t>> place;
};

// The header line, newline included.
std::string format_frame_header(const FrameHeader& header);

// Reads a header line (without its newline) of `kind` and `version` whose
// place has exactly `keys`, in order, every number written as
// format_frame_header writes it. Throws std::runtime_error
// "PATH: bad KIND file: ..." otherwise.
FrameHeader parse_frame_header(std::string_view line, std::string_view kind, std::uint64_t version,
                               const std::vector<std::string>& keys, const std::string& path);

// The value of `key` in a header that parse_frame_header accepted.
std::uint64_t place_of(const FrameHeader& header, std::string_view key);

// The checksum of `bytes`, as the trailer's.
std::uint64_t frame_checksum(std::string_view bytes);

// A running checksum over bytes added in order, and their lines.
class FrameSum {
 public:
  FrameSum();
  ~FrameSum();
  FrameSum(const FrameSum&) = delete;
  FrameSum& operator=(const FrameSum&) = delete;

  void add(std::string_view bytes);
  // Adds `bytes` to the checksum alone: binary bytes, whose newline
  // bytes are no lines.
  void add_binary(std::string_view bytes);
  std::uint64_t checksum() const;
  std::uint64_t lines() const { return lines_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t lines_ = 0;
};

// The trailer line, newline included.
std::string format_trailer(std::uint64_t entries, std::uint64_t checksum);

// A whole framed file: the header, `body` (whole lines) and the trailer.
std::string framed_text(const FrameHeader& header, std::string_view body);

// The trailer of a file that ends with `tail` (its last bytes): where it
// starts in `tail`, its entries and checksum. False when the last line is
// no trailer, or `tail` is too short to hold all of it.
struct Trailer {
  std::size_t start = 0;
  std::uint64_t entries = 0;
  std::uint64_t checksum = 0;
};
bool parse_trailer(std::string_view tail, Trailer& trailer);

// The most bytes a trailer line takes.
constexpr std::size_t kMostTrailerBytes = 64;

// The text between the header and the trailer of a whole file's `text`,
// its header (as parse_frame_header reads it) in `header`. Throws
// "PATH: bad KIND file: ..." when the trailer is missing or does not
// match what comes before it.
std::string_view framed_body(std::string_view text, std::string_view kind, std::uint64_t version,
                             const std::vector<std::string>& keys, const std::string& path,
                             FrameHeader& header);

// "PATH: bad KIND file: WHAT" as an exception.
std::runtime_error bad_file(const std::string& path, std::string_view kind, std::string_view what);

#endif  // SHARD_FRAME_H_
