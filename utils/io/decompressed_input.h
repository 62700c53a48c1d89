// Reading an input that may arrive compressed: gzip or zstd, told apart by
// their magic bytes, plain otherwise; decompressed strictly, so that a
// damaged stream is refused rather than read in part.
#ifndef UTILS_IO_DECOMPRESSED_INPUT_H_
#define UTILS_IO_DECOMPRESSED_INPUT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

enum class Compression { plain, gzip, zstd };

// What an input whose first bytes are `head` holds: gzip (1f 8b), zstd (a
// frame's or a skippable frame's magic number), else plain. Four bytes
// decide; fewer than a magic number's are plain.
Compression compression_of(std::string_view head);

// Takes one block of decompressed bytes; false when it wants no more.
using DecompressedBlockVisit = std::function<bool(std::string_view)>;

// Reads `fd` from its current offset to its end on the calling thread and
// hands its bytes, decompressed as DecompressedInput's are (plain ones as
// they are), to `visit` block by block, in order, until `visit` returns
// false. Throws IoError when the stream is damaged or cannot be read, and
// ReadCancelled (line_reader.h) once `cancel_fd`, when not -1, is readable.
void for_each_decompressed_block(int fd, const DecompressedBlockVisit& visit, int cancel_fd = -1);

// The bytes of `fd` from its current offset, decompressed, behind a
// descriptor the programs' readers take as it is: `fd` itself for a plain
// regular file, else the read end of a pipe that a thread fills. Every
// gzip member and every zstd frame is read, one after another, as the
// tools' own -d reads them; anything else after the last one is an error.
class DecompressedInput {
 public:
  // Looks at the first bytes of `fd`, which stays open and is not owned.
  // Throws IoError ("read error: ...") when `fd` is not open or its first
  // bytes cannot be read.
  explicit DecompressedInput(int fd);
  DecompressedInput(const DecompressedInput&) = delete;
  DecompressedInput& operator=(const DecompressedInput&) = delete;
  ~DecompressedInput();

  int fd() const;

  // Once the reader of fd() has reached its end, or has stopped early:
  // waits for the thread and throws IoError when the input was damaged
  // ("the gzip stream ends early", "gzip data error: incorrect data
  // check", "bytes after the end of the zstd stream", ...) or could not
  // be read. A reader that stopped early gets no error of its own making.
  void finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

#endif  // UTILS_IO_DECOMPRESSED_INPUT_H_
