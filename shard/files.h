// The files of the sharded steps: input record files, plain, gzip or zstd, and
// outputs that appear whole or not at all.
#ifndef SHARD_FILES_H_
#define SHARD_FILES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/records/decoded_records.h"

// The lines of a plain file whose first byte lies in [begin, end): ranges
// that meet end to end take every line once, in order, whatever bytes the
// cuts fall on. The default takes the whole file, plain or compressed.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = UINT64_MAX;
  bool whole() const { return begin == 0 && end == UINT64_MAX; }
};

// Calls visit(line) for every record line of the file at `path` (gzip or
// zstd by its magic bytes, plain otherwise: decompressed_input.h) in
// `range`, in order, each line without its newline as the programs' reader
// cuts it. Throws IoError naming the file when it cannot be opened or read,
// when its compressed stream is damaged (cut short, a failed check, bytes
// after its end), or when a range that is not whole falls on a compressed
// file.
void for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& visit,
                        const ByteRange& range = {});

// for_each_decoded_record over the file at `path` (plain or compressed) in
// `range` on `threads` threads; failures as for_each_file_line.
void for_each_decoded_file(const std::string& path, int threads, const DecodedRecordSink& sink,
                           const DecodedRecordPrep& prep = {}, const ByteRange& range = {});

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
};

// The output files of one step, by shard or by merge range.
using Outputs = std::vector<std::unique_ptr<OutputFile>>;

#endif  // SHARD_FILES_H_
