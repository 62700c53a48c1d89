// The files of the sharded steps: input record files, plain or compressed, and
// outputs that appear whole or not at all.
#ifndef SHARD_FILES_H_
#define SHARD_FILES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shard/frame.h"
#include "utils/records/decoded_records.h"
#include "utils/records/record_source.h"

// The lines of a plain file whose first byte lies in [begin, end): ranges
// that meet end to end take every line once, in order, whatever bytes the
// cuts fall on. The default takes the whole file, plain or compressed.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = UINT64_MAX;
  bool whole() const { return begin == 0 && end == UINT64_MAX; }
};

// What an input file was when its lines were read: its size, modification
// time (ns) and inode, the bytes [from, to) whose lines were taken (a
// range's, cut at line starts), and a checksum of the bytes read (inflated,
// for a compressed file). A later step refuses the file when any of them differs.
struct InputIdentity {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t checksum = 0;
  bool operator==(const InputIdentity&) const = default;
};

// Calls visit(line) for every record line of the file at `path` (gzip or
// zstd by its magic bytes, plain otherwise: decompressed_input.h) in
// `range`, in order, each line without its newline as the programs' reader
// cuts it, and sets `identity` (when given) to what the file was. Throws
// IoError naming the file when it cannot be opened or read, when its
// compressed stream is damaged (cut short, a failed check, bytes after its
// end), when it changed while it was read, or when a range that is not
// whole falls on a compressed file.
void for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& visit,
                        const ByteRange& range = {}, InputIdentity* identity = nullptr);

// for_each_decoded_record over the file at `path` (plain or compressed) in
// `range` on `threads` threads; failures and `identity` as for_each_file_line.
void for_each_decoded_file(const std::string& path, int threads, const DecodedRecordSink& sink,
                           const DecodedRecordPrep& prep = {}, const ByteRange& range = {},
                           InputIdentity* identity = nullptr);

// The records of that file as a run's source, read as for_each_decoded_file
// reads them.
RecordSource file_source(const std::string& path, int threads, const ByteRange& range = {},
                         InputIdentity* identity = nullptr);

// The whole file at `path` (a counts, plan or counters file of the steps);
// throws IoError naming it.
std::string read_whole_file(const std::string& path);

// Throws IoError "PATH: changed since it was counted" unless the file at
// `path` still has the size, modification time and inode of `counted`.
void check_unchanged(const std::string& path, const InputIdentity& counted);

// What a framed file must be: its kind, version and the keys of its place
// (shard/frame.h), and a check of its header (which throws naming `path`),
// called before any line.
struct ExpectedFrame {
  std::string kind;
  std::uint64_t version = 1;
  std::vector<std::string> keys;
  std::function<void(const FrameHeader& header, const std::string& path)> check;
};

// Calls visit(line) for every line between the header and the trailer of
// the framed file at `path`. Throws "PATH: bad KIND file: ..." when the
// header is not as `expected` says (before any line) or when the lines do not
// match the trailer (after the last), and IoError as for_each_file_line.
void for_each_framed_line(const std::string& path, const ExpectedFrame& expected,
                          const std::function<void(std::string_view)>& visit);

// The name under which counts and plans know the input `path` in `range`:
// its real path, followed for a range that is not whole by the range.
std::string input_name(const std::string& path, const ByteRange& range);

// The absolute path of `path` with no links; throws IoError naming it
// when it does not exist. Names may not hold a newline.
std::string real_path(const std::string& path);

// An output file written under a temporary name in its directory and
// renamed into place by commit(); dropped when not committed.
class OutputFile {
 public:
  // Creates the temporary file; throws IoError naming `path` on failure.
  explicit OutputFile(std::string path);
  // A framed file: `header` (a format_frame_header line) first, and the
  // trailer over what write() added written by commit(). Bytes written to
  // fd() directly are not framed.
  OutputFile(std::string path, const std::string& header);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return fd_; }
  // Appends `text` (buffered); throws IoError naming the file.
  void write(std::string_view text);
  // Writes what is buffered, closes and renames into place.
  void commit();

 private:
  void flush();
  std::string path_;
  std::string temp_;
  std::string buffer_;
  int fd_ = -1;
  std::unique_ptr<FrameSum> frame_;
};

// The output files of one step, by shard or by merge range.
using Outputs = std::vector<std::unique_ptr<OutputFile>>;

#endif  // SHARD_FILES_H_
