#include "shard/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "utils/io/decompressed_input.h"
#include "utils/io/io_error.h"
#include "utils/io/line_reader.h"
#include "utils/io/write_all.h"

namespace {

// The size past which an output buffer is written out.
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

IoError file_error(const std::string& path, std::string_view what) {
  std::string message = path;
  message += ": ";
  message += what;
  return IoError(message);
}

// What the file at `fd` holds by its first bytes, read through pread, so
// that the offset stays at the start.
Compression compression_at_start(int fd) {
  char magic[4];
  const ssize_t got = pread(fd, magic, sizeof magic, 0);
  if (got <= 0) return Compression::plain;
  return compression_of(std::string_view(magic, static_cast<std::size_t>(got)));
}

// A readable descriptor of the records of one input file: the file itself,
// or a pipe that a thread fills with the decompressed bytes of a gzip or
// zstd file or with a plain file's byte range, so that the programs' own
// reader cuts the lines either way.
class InputDescriptor {
 public:
  InputDescriptor(const std::string& path, const ByteRange& range) : path_(path) {
    file_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_ < 0) throw file_error(path, io_error_message("cannot open", errno));
    // The destructor does not run for a constructor that throws.
    auto fail = [this](const std::string& what) {
      close(file_);
      file_ = -1;
      return file_error(path_, what);
    };
    const Compression compression = compression_at_start(file_);
    if (compression != Compression::plain) {
      if (!range.whole()) {
        throw fail(compression == Compression::gzip ? "a byte range of a gzip file"
                                                    : "a byte range of a zstd file");
      }
      try {
        decompressed_ = std::make_unique<DecompressedInput>(file_);
      } catch (const IoError& error) {
        throw fail(error.what());
      }
      return;
    }
    if (range.whole()) return;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    {
      struct stat info {};
      if (fstat(file_, &info) != 0) throw fail(io_error_message("stat", errno));
      if (!S_ISREG(info.st_mode)) throw fail("a byte range of a file that is not regular");
      const auto size = static_cast<std::uint64_t>(info.st_size);
      try {
        from = line_start_at(range.begin, size);
        to = std::max(from, line_start_at(range.end, size));
      } catch (const IoError& error) {
        throw fail(error.what());
      }
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw fail(io_error_message("pipe", errno));
    read_end_ = ends[0];
    feeder_ = std::thread([this, from, to, write_end = ends[1]] {
      copy_into(write_end, from, to);
      close(write_end);
    });
  }
  InputDescriptor(const InputDescriptor&) = delete;
  InputDescriptor& operator=(const InputDescriptor&) = delete;
  ~InputDescriptor() { stop(); }

  int fd() const {
    if (decompressed_ != nullptr) return decompressed_->fd();
    return read_end_ >= 0 ? read_end_ : file_;
  }

  // After every line was read, or when reading failed: throws what went
  // wrong decompressing or copying, which comes first, since a stream
  // that ended early is the cause of whatever its reader made of it.
  void finish() {
    if (decompressed_ != nullptr) {
      try {
        decompressed_->finish();
      } catch (const IoError& error) {
        stop();
        throw file_error(path_, error.what());
      }
    }
    stop();
    if (!error_.empty()) throw file_error(path_, error_);
  }

 private:
  // The first line start at or after byte `at` of a file of `size` bytes:
  // just past the first newline at or after byte at - 1, so that the line
  // holding byte `at` belongs to the range that holds its first byte.
  std::uint64_t line_start_at(std::uint64_t at, std::uint64_t size) {
    if (at == 0 || at >= size) return std::min(at, size);
    std::string chunk(std::size_t{1} << 16, '\0');
    for (std::uint64_t offset = at - 1; offset < size;) {
      const ssize_t got = pread(file_, chunk.data(), chunk.size(), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw IoError(io_error_message("read error", errno));
      if (got == 0) break;
      const void* newline = std::memchr(chunk.data(), '\n', static_cast<std::size_t>(got));
      if (newline != nullptr) {
        return offset +
               static_cast<std::uint64_t>(static_cast<const char*>(newline) - chunk.data()) + 1;
      }
      offset += static_cast<std::uint64_t>(got);
    }
    return size;
  }

  // Copies bytes [from, to) of the file into the pipe, so that the
  // programs' reader cuts a range's lines as it cuts a whole file's.
  void copy_into(int write_end, std::uint64_t from, std::uint64_t to) {
    std::string chunk(std::size_t{1} << 18, '\0');
    while (from < to) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - from));
      const ssize_t got = pread(file_, chunk.data(), want, static_cast<off_t>(from));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = got == 0 ? "read error: the file shrank" : io_error_message("read error", errno);
        return;
      }
      try {
        write_all_to_own_pipe(write_end,
                              std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      } catch (const IoError&) {
        return;
      }
      from += static_cast<std::uint64_t>(got);
    }
  }

  void stop() {
    decompressed_.reset();
    if (read_end_ >= 0) {
      close(read_end_);
      read_end_ = -1;
    }
    if (feeder_.joinable()) feeder_.join();
    if (file_ >= 0) {
      close(file_);
      file_ = -1;
    }
  }

  std::string path_;
  int file_ = -1;
  int read_end_ = -1;
  std::thread feeder_;
  std::string error_;
  std::unique_ptr<DecompressedInput> decompressed_;
};

// Runs read(fd) over the file's records; an IoError of the reader comes
// back naming the file.
template <typename Read>
void read_file(const std::string& path, const ByteRange& range, Read read) {
  InputDescriptor input(path, range);
  try {
    read(input.fd());
  } catch (const IoError& error) {
    input.finish();
    throw file_error(path, error.what());
  } catch (...) {
    input.finish();
    throw;
  }
  input.finish();
}

}  // namespace

void for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& visit,
                        const ByteRange& range) {
  read_file(path, range, [&](int fd) {
    RecordReader reader = make_record_reader(fd);
    std::string_view line;
    while (read_record_line(reader, line)) visit(line);
  });
}

void for_each_decoded_file(const std::string& path, int threads, const DecodedRecordSink& sink,
                           const DecodedRecordPrep& prep, const ByteRange& range) {
  read_file(path, range, [&](int fd) { for_each_decoded_record(fd, threads, sink, prep); });
}

std::string input_name(const std::string& path, const ByteRange& range) {
  std::string name = real_path(path);
  // A tab and the range: the route step finds its range among the plan's
  // inputs by the same name.
  if (!range.whole()) {
    name += "\tbytes " + std::to_string(range.begin) + "-" + std::to_string(range.end);
  }
  return name;
}

std::string real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw file_error(path, io_error_message("cannot open", errno));
  std::string result = resolved;
  std::free(resolved);
  if (result.find('\n') != std::string::npos) throw file_error(path, "a newline in its name");
  return result;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  // A name of its own, so that two attempts at one step never meet.
  temp_ = path_ + ".tmp.XXXXXX";
  fd_ = mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) throw file_error(path_, io_error_message("cannot create", errno));
  // Readable as any file the programs write.
  fchmod(fd_, 0644);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(temp_.c_str());
  }
}

void OutputFile::write(std::string_view text) {
  buffer_ += text;
  if (buffer_.size() >= kFlushBytes) flush();
}

void OutputFile::flush() {
  try {
    write_all(fd_, buffer_);
  } catch (const IoError& error) {
    throw file_error(path_, error.what());
  }
  buffer_.clear();
}

void OutputFile::commit() {
  flush();
  if (close(fd_) != 0) {
    fd_ = -1;
    unlink(temp_.c_str());
    throw file_error(path_, io_error_message("close", errno));
  }
  fd_ = -1;
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    unlink(temp_.c_str());
    throw file_error(path_, io_error_message("rename", err));
  }
}
