#include "shard/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "utils/concurrency/threads.h"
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

std::uint64_t mtime_ns(const struct stat& info) {
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
}

// A readable descriptor of the records of one input file: a pipe that a
// thread fills with the file's bytes (a range's, or the decompressed bytes
// of a gzip or zstd file), so that the programs' own reader cuts the lines either way
// and every byte read is in the checksum. For a framed file the pipe takes
// the lines between its header and trailer, and finish() checks them.
class InputDescriptor {
 public:
  InputDescriptor(const std::string& path, const ByteRange& range, const ExpectedFrame* frame)
      : path_(path), frame_(frame) {
    file_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_ < 0) throw file_error(path, io_error_message("cannot open", errno));
    // The destructor does not run for a constructor that throws.
    try {
      open_feeder(range);
    } catch (...) {
      stop();
      throw;
    }
  }
  InputDescriptor(const InputDescriptor&) = delete;
  InputDescriptor& operator=(const InputDescriptor&) = delete;
  ~InputDescriptor() { stop(); }

  int fd() const { return read_end_; }

  // When the reader failed: the feed's own error first, since a damaged
  // stream is the cause of whatever its reader made of it.
  void throw_feed_error() {
    stop_feeder();
    if (failure_) std::rethrow_exception(failure_);
    if (!error_.empty()) throw IoError(error_);
  }

  // After every line was read: throws what went wrong feeding them, or
  // that the file changed meanwhile; sets `identity` when given.
  void finish(InputIdentity* identity) {
    stop_feeder();
    struct stat now {};
    // A pipe's times move as it is written.
    const bool same =
        !S_ISREG(opened_.st_mode) || (fstat(file_, &now) == 0 && now.st_size == opened_.st_size &&
                                      mtime_ns(now) == mtime_ns(opened_));
    stop();
    if (failure_) std::rethrow_exception(failure_);
    if (!error_.empty()) throw IoError(error_);
    if (!same) throw file_error(path_, "changed while it was read");
    if (frame_ != nullptr) check_trailer();
    if (identity != nullptr) {
      *identity = {static_cast<std::uint64_t>(opened_.st_size),
                   mtime_ns(opened_),
                   static_cast<std::uint64_t>(opened_.st_ino),
                   from_,
                   to_,
                   sum_.checksum()};
    }
  }

 private:
  void open_feeder(const ByteRange& range) {
    if (fstat(file_, &opened_) != 0) throw file_error(path_, io_error_message("stat", errno));
    const bool regular = S_ISREG(opened_.st_mode);
    const auto size = static_cast<std::uint64_t>(opened_.st_size);
    const Compression compression =
        frame_ == nullptr ? compression_at_start(file_) : Compression::plain;
    const bool compressed = compression != Compression::plain;
    if (compressed && !range.whole()) {
      throw file_error(path_, compression == Compression::gzip ? "a byte range of a gzip file"
                                                               : "a byte range of a zstd file");
    }
    if (!regular && frame_ != nullptr) throw file_error(path_, "not a regular file");
    if (!regular && !range.whole()) {
      throw file_error(path_, "a byte range of a file that is not regular");
    }
    from_ = 0;
    to_ = regular ? size : UINT64_MAX;
    if (frame_ != nullptr) {
      read_frame(size);
    } else if (!compressed && !range.whole()) {
      try {
        from_ = line_start_at(range.begin, size);
        to_ = std::max(from_, line_start_at(range.end, size));
      } catch (const IoError& error) {
        throw file_error(path_, error.what());
      }
    }
    auto fill = [this, compressed, regular](int out) {
      if (compressed) {
        decompress_into(out);
      } else {
        copy_into(out, regular);
      }
    };
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw file_error(path_, io_error_message("pipe", errno));
    read_end_ = ends[0];
    feeder_ = try_start_thread([this, fill, write_end = ends[1]] {
      // What escapes (running out of memory) is the step's failure, thrown
      // on the reading side rather than ending the process from here.
      try {
        fill(write_end);
      } catch (...) {
        failure_ = std::current_exception();
      }
      close(write_end);
    });
    if (feeder_.joinable()) return;
    // No thread to be had (a process or memory limit): the bytes go into
    // an unnamed file first, and the reader takes them from there.
    close(ends[0]);
    close(ends[1]);
    read_end_ = memfd_create("itemshard-input", MFD_CLOEXEC);
    if (read_end_ < 0) throw file_error(path_, io_error_message("cannot create", errno));
    spilled_ = true;
    fill(read_end_);
    if (lseek(read_end_, 0, SEEK_SET) != 0) {
      throw file_error(path_, io_error_message("seek", errno));
    }
  }

  // A framed file's header, checked as expected, and its trailer:
  // the lines between them are the bytes to feed.
  void read_frame(std::uint64_t size) {
    std::string head(std::min<std::uint64_t>(size, 4096), '\0');
    const ssize_t got = pread(file_, head.data(), head.size(), 0);
    if (got < 0) throw file_error(path_, io_error_message("read error", errno));
    head.resize(static_cast<std::size_t>(got));
    const std::size_t header_end = head.find('\n');
    if (header_end == std::string::npos)
      throw bad_file(path_, frame_->kind, "cut short (no header)");
    const FrameHeader header =
        parse_frame_header(std::string_view(head).substr(0, header_end), frame_->kind,
                           frame_->version, frame_->keys, path_);
    if (frame_->check) frame_->check(header, path_);
    // The tail holds the trailer and the newline before it (the header's, at least).
    const std::uint64_t tail_from = std::max<std::uint64_t>(
        header_end, size > kMostTrailerBytes ? size - kMostTrailerBytes : 0);
    std::string tail(size - tail_from, '\0');
    const ssize_t tail_got = pread(file_, tail.data(), tail.size(), static_cast<off_t>(tail_from));
    if (tail_got < 0) throw file_error(path_, io_error_message("read error", errno));
    tail.resize(static_cast<std::size_t>(tail_got));
    if (!parse_trailer(tail, trailer_))
      throw bad_file(path_, frame_->kind, "cut short (no end line)");
    from_ = header_end + 1;
    to_ = tail_from + trailer_.start;
    sum_.add(std::string_view(head).substr(0, from_));
  }

  void check_trailer() {
    const std::uint64_t lines = sum_.lines() - 1;
    if (lines != trailer_.entries) {
      throw bad_file(path_, frame_->kind,
                     std::to_string(lines) + " lines where its end line says " +
                         std::to_string(trailer_.entries));
    }
    if (sum_.checksum() != trailer_.checksum) {
      throw bad_file(path_, frame_->kind, "its checksum does not match (changed or corrupted)");
    }
  }

  // Writes bytes read into the pipe (or the unnamed file) and the
  // checksum; false when the reader stopped early, which makes the writes
  // fail and ends the feeder quietly, or when the unnamed file is full.
  bool feed(int out, std::string_view bytes) {
    sum_.add(bytes);
    try {
      if (spilled_) {
        write_all(out, bytes);
      } else {
        write_all_to_own_pipe(out, bytes);
      }
    } catch (const IoError& error) {
      if (spilled_) error_ = path_ + ": " + error.what();
      return false;
    }
    return true;
  }

  // Decompresses the file into the pipe; a damaged stream is the feed's
  // error, reported before whatever its reader made of it.
  void decompress_into(int out) {
    try {
      for_each_decompressed_block(file_,
                                  [this, out](std::string_view bytes) { return feed(out, bytes); });
    } catch (const IoError& error) {
      error_ = path_ + ": " + error.what();
    }
  }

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

  // Copies bytes [from_, to_) of a regular file into the pipe, or a file
  // that is not regular to its end.
  void copy_into(int write_end, bool regular) {
    std::string chunk(std::size_t{1} << 18, '\0');
    for (std::uint64_t at = from_; at < to_;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to_ - at));
      const ssize_t got = regular ? pread(file_, chunk.data(), want, static_cast<off_t>(at))
                                  : read(file_, chunk.data(), want);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 && !regular) {
        to_ = at;
        return;
      }
      if (got <= 0) {
        error_ = path_ + ": " +
                 (got == 0 ? "read error: the file shrank" : io_error_message("read error", errno));
        return;
      }
      if (!feed(write_end, std::string_view(chunk.data(), static_cast<std::size_t>(got)))) return;
      at += static_cast<std::uint64_t>(got);
    }
  }

  void stop_feeder() {
    if (read_end_ >= 0) {
      close(read_end_);
      read_end_ = -1;
    }
    if (feeder_.joinable()) feeder_.join();
  }

  void stop() {
    stop_feeder();
    if (file_ >= 0) {
      close(file_);
      file_ = -1;
    }
  }

  std::string path_;
  const ExpectedFrame* frame_;
  int file_ = -1;
  int read_end_ = -1;
  struct stat opened_ {};
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 0;
  bool spilled_ = false;
  Trailer trailer_;
  FrameSum sum_;
  std::thread feeder_;
  std::string error_;
  std::exception_ptr failure_;
};

// Runs read(fd) over the file's records; an IoError of the reader comes
// back naming the file.
template <typename Read>
void read_file(const std::string& path, const ByteRange& range, const ExpectedFrame* frame,
               InputIdentity* identity, Read read) {
  InputDescriptor input(path, range, frame);
  try {
    read(input.fd());
  } catch (const IoError& error) {
    input.throw_feed_error();
    throw file_error(path, error.what());
  } catch (...) {
    input.throw_feed_error();
    throw;
  }
  input.finish(identity);
}

void read_lines(int fd, const std::function<void(std::string_view)>& visit) {
  RecordReader reader = make_record_reader(fd);
  std::string_view line;
  while (read_record_line(reader, line)) visit(line);
}

}  // namespace

void for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& visit,
                        const ByteRange& range, InputIdentity* identity) {
  read_file(path, range, nullptr, identity, [&](int fd) { read_lines(fd, visit); });
}

void for_each_decoded_file(const std::string& path, int threads, const DecodedRecordSink& sink,
                           const DecodedRecordPrep& prep, const ByteRange& range,
                           InputIdentity* identity) {
  read_file(path, range, nullptr, identity,
            [&](int fd) { for_each_decoded_record(fd, threads, sink, prep); });
}

RecordSource file_source(const std::string& path, int threads, const ByteRange& range,
                         InputIdentity* identity) {
  return {[path, threads, range, identity](const DecodedRecordSink& sink,
                                           const DecodedRecordPrep& prep) {
            for_each_decoded_file(path, threads, sink, prep, range, identity);
          },
          threads, -1, false};
}

void for_each_framed_line(const std::string& path, const ExpectedFrame& expected,
                          const std::function<void(std::string_view)>& visit) {
  read_file(path, {}, &expected, nullptr, [&](int fd) { read_lines(fd, visit); });
}

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw IoError(path + ": " + io_error_message("cannot open", errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw IoError(path + ": read error");
  return text.str();
}

void check_unchanged(const std::string& path, const InputIdentity& counted) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    throw file_error(path, io_error_message("cannot open", errno));
  if (static_cast<std::uint64_t>(info.st_size) != counted.size ||
      mtime_ns(info) != counted.mtime_ns ||
      static_cast<std::uint64_t>(info.st_ino) != counted.inode) {
    throw file_error(path, "changed since it was counted");
  }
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

OutputFile::OutputFile(std::string path, const std::string& header) : OutputFile(std::move(path)) {
  frame_ = std::make_unique<FrameSum>();
  write(header);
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
  if (frame_) frame_->add(buffer_);
  try {
    write_all(fd_, buffer_);
  } catch (const IoError& error) {
    throw file_error(path_, error.what());
  }
  buffer_.clear();
}

void OutputFile::commit() {
  if (frame_) {
    flush();
    buffer_ = format_trailer(frame_->lines() - 1, frame_->checksum());
    frame_.reset();
  }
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
