#include "utils/io/decompressed_input.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZLIB_CONST
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "utils/io/io_error.h"
#include "utils/io/line_reader.h"
#include "utils/io/write_all.h"

namespace {

constexpr std::size_t kOutBlock = std::size_t{256} * 1024;
// zlib counts its input in unsigned int.
constexpr std::size_t kMostIn = std::size_t{1} << 30;

bool is_gzip(std::string_view head) {
  return head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b';
}

// Thrown when the visitor wants nothing more (the reader of a pipe that
// closed it, having stopped early).
struct ReaderGone {};

// The compressed bytes, taken block by block from the source's reader.
// `pending` holds the bytes not yet used; a short look ahead (a magic
// number split between two blocks) joins them in `joined`.
struct ByteSource {
  RecordReader reader;
  std::string joined;
  std::string_view pending;

  // True when `pending` holds at least `count` bytes, reading more as
  // needed; false at the end of the input before that.
  bool ensure(std::size_t count) {
    while (pending.size() < count) {
      // The reader's next block may overwrite the bytes `pending` shows.
      if (!pending.empty() && pending.data() != joined.data()) {
        std::string kept(pending);
        joined.swap(kept);
        pending = joined;
      }
      std::string_view more;
      if (!read_record_bytes(reader, more)) return false;
      if (pending.empty()) {
        pending = more;
      } else {
        joined += more;
        pending = joined;
      }
    }
    return true;
  }
};

// Hands decompressed bytes to the visitor; one that wants no more ends
// the decompression.
void emit(const DecompressedBlockVisit& visit, const char* bytes, std::size_t size) {
  if (size == 0) return;
  if (!visit(std::string_view(bytes, size))) throw ReaderGone{};
}

void copy_plain(ByteSource& source, const DecompressedBlockVisit& pipe) {
  while (source.ensure(1)) {
    emit(pipe, source.pending.data(), source.pending.size());
    source.pending = {};
  }
}

struct InflateState {
  z_stream stream{};
  InflateState() {
    // 16 + the largest window: gzip framing only, its CRC and length checked.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw IoError("gzip: out of memory");
  }
  InflateState(const InflateState&) = delete;
  InflateState& operator=(const InflateState&) = delete;
  ~InflateState() { inflateEnd(&stream); }
};

// Every member, one after another; after the last, the input must end.
void inflate_members(ByteSource& source, const DecompressedBlockVisit& pipe) {
  InflateState state;
  z_stream& stream = state.stream;
  std::vector<char> out(kOutBlock);
  bool in_member = false;
  // zlib may hold output back when the last call filled the block: it is
  // asked again before more input is wanted.
  bool out_full = false;
  for (;;) {
    if (!in_member && !out_full) {
      if (!source.ensure(1)) return;
      if (!source.ensure(2) || !is_gzip(source.pending)) {
        throw IoError("bytes after the end of the gzip stream");
      }
      inflateReset(&stream);
      in_member = true;
    } else if (source.pending.empty() && !out_full && !source.ensure(1)) {
      throw IoError("the gzip stream ends early");
    }
    const std::size_t given = std::min(source.pending.size(), kMostIn);
    stream.next_in = reinterpret_cast<const Bytef*>(source.pending.data());
    stream.avail_in = static_cast<uInt>(given);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    source.pending.remove_prefix(given - stream.avail_in);
    emit(pipe, out.data(), out.size() - stream.avail_out);
    out_full = stream.avail_out == 0;
    if (result == Z_STREAM_END) {
      in_member = false;
      out_full = false;
    } else if (result == Z_BUF_ERROR) {
      out_full = false;  // nothing more without input
    } else if (result != Z_OK) {
      throw IoError(std::string("gzip data error: ") +
                    (stream.msg != nullptr ? stream.msg : "cannot inflate"));
    }
  }
}

struct ZstdState {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZstdState() {
    if (context == nullptr) throw IoError("zstd: out of memory");
  }
  ZstdState(const ZstdState&) = delete;
  ZstdState& operator=(const ZstdState&) = delete;
  ~ZstdState() { ZSTD_freeDCtx(context); }
};

// Every frame (skippable ones too), one after another; after the last,
// the input must end.
void decompress_frames(ByteSource& source, const DecompressedBlockVisit& pipe) {
  ZstdState state;
  std::vector<char> out(kOutBlock);
  bool in_frame = false;
  bool out_full = false;
  for (;;) {
    if (!in_frame && !out_full) {
      if (!source.ensure(1)) return;
      if (!source.ensure(4) || compression_of(source.pending) != Compression::zstd) {
        throw IoError("bytes after the end of the zstd stream");
      }
    } else if (source.pending.empty() && !out_full && !source.ensure(1)) {
      throw IoError("the zstd stream ends early");
    }
    ZSTD_inBuffer in{source.pending.data(), source.pending.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t left = ZSTD_decompressStream(state.context, &output, &in);
    if (ZSTD_isError(left) != 0) {
      throw IoError(std::string("zstd data error: ") + ZSTD_getErrorName(left));
    }
    source.pending.remove_prefix(in.pos);
    emit(pipe, out.data(), output.pos);
    out_full = output.pos == output.size;
    // 0: the frame is whole and all of it handed out.
    in_frame = left != 0;
  }
}

}  // namespace

Compression compression_of(std::string_view head) {
  if (is_gzip(head)) return Compression::gzip;
  if (head.size() >= 4) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(head[k]); };
    if (byte(0) == 0x28 && byte(1) == 0xb5 && byte(2) == 0x2f && byte(3) == 0xfd) {
      return Compression::zstd;
    }
    // Skippable frames: 0x184D2A50 to 0x184D2A5F, little-endian.
    if ((byte(0) & 0xf0) == 0x50 && byte(1) == 0x2a && byte(2) == 0x4d && byte(3) == 0x18) {
      return Compression::zstd;
    }
  }
  return Compression::plain;
}

void for_each_decompressed_block(int fd, const DecompressedBlockVisit& visit, int cancel_fd) {
  ByteSource bytes{make_record_reader(fd), {}, {}};
  bytes.reader.cancel_fd = cancel_fd;
  try {
    bytes.ensure(4);
    switch (compression_of(bytes.pending)) {
      case Compression::plain:
        copy_plain(bytes, visit);
        break;
      case Compression::gzip:
        inflate_members(bytes, visit);
        break;
      case Compression::zstd:
        decompress_frames(bytes, visit);
        break;
    }
  } catch (const ReaderGone&) {
  }
}

struct DecompressedInput::State {
  int source = -1;
  int read_end = -1;
  int cancel_read = -1;
  int cancel_write = -1;
  std::thread feeder;
  std::string error;  // what went wrong, set by the feeder before it ends

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { stop(); }

  void feed(int write_end) {
    // A reader that closed the pipe makes the write fail with EPIPE; the
    // signal, blocked here, is dropped with the thread.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    try {
      for_each_decompressed_block(
          source,
          [write_end](std::string_view bytes) {
            try {
              write_all_to_own_pipe(write_end, bytes);
            } catch (const IoError&) {
              return false;
            }
            return true;
          },
          cancel_read);
    } catch (const ReadCancelled&) {
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    close(write_end);
  }

  void stop() {
    if (read_end >= 0) {
      close(read_end);
      read_end = -1;
    }
    if (cancel_write >= 0) {
      close(cancel_write);
      cancel_write = -1;
    }
    if (feeder.joinable()) feeder.join();
    if (cancel_read >= 0) {
      close(cancel_read);
      cancel_read = -1;
    }
  }
};

DecompressedInput::DecompressedInput(int fd) : state_(std::make_unique<State>()) {
  state_->source = fd;
  // A closed descriptor is refused now, before a file or pipe made later
  // takes its number.
  if (fcntl(fd, F_GETFD) < 0) throw IoError(io_error_message("read error", errno));
  // A plain regular file is read where it lies; its first bytes are
  // looked at without moving its offset.
  struct stat info {};
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    char head[4];
    ssize_t got = 0;
    do {
      got = pread(fd, head, sizeof head, at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw IoError(io_error_message("read error", errno));
    if (compression_of(std::string_view(head, static_cast<std::size_t>(got))) ==
        Compression::plain) {
      return;
    }
  }
  int data[2];
  int cancel[2];
  if (pipe2(data, O_CLOEXEC) != 0) throw IoError(io_error_message("pipe", errno));
  if (pipe2(cancel, O_CLOEXEC) != 0) {
    const int err = errno;
    close(data[0]);
    close(data[1]);
    throw IoError(io_error_message("pipe", err));
  }
  state_->read_end = data[0];
  state_->cancel_read = cancel[0];
  state_->cancel_write = cancel[1];
  try {
    state_->feeder =
        std::thread([state = state_.get(), write_end = data[1]] { state->feed(write_end); });
  } catch (...) {
    close(data[1]);
    throw;
  }
}

DecompressedInput::~DecompressedInput() { state_->stop(); }

int DecompressedInput::fd() const {
  return state_->read_end >= 0 ? state_->read_end : state_->source;
}

void DecompressedInput::finish() {
  state_->stop();
  if (!state_->error.empty()) throw IoError(state_->error);
}
