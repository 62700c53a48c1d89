// The decompressing reader against its own inputs: gzip and zstd streams
// whole, several members or frames in a row, and cut, damaged or followed
// by other bytes, from a regular file and from a pipe.
#include "utils/io/decompressed_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "utils/io/io_error.h"

namespace {

std::string gzip_of(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// With a checksum of its content, as the zstd tool writes by default.
std::string zstd_of(const std::string& text) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
  EXPECT_EQ(ZSTD_isError(size), 0u);
  out.resize(size);
  ZSTD_freeCCtx(context);
  return out;
}

// Lines enough that a stream spans many blocks of the reader and of zlib.
std::string sample_text() {
  std::string text;
  unsigned state = 7;
  for (int line = 0; line < 60000; ++line) {
    state = state * 1103515245u + 12345u;
    text += "{\"" + std::to_string(state % 100000) + "\":" + std::to_string(state % 7) + "}\n";
  }
  return text;
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/decompressed_input_test.XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

// What a reader of the decompressed descriptor gets, or "error: ..." when
// finish() refuses the input.
std::string read_through(int fd) {
  DecompressedInput input(fd);
  std::string got;
  char block[65536];
  for (;;) {
    const ssize_t n = read(input.fd(), block, sizeof block);
    if (n <= 0) break;
    got.append(block, static_cast<std::size_t>(n));
  }
  try {
    input.finish();
  } catch (const IoError& error) {
    return std::string("error: ") + error.what();
  }
  return got;
}

std::string read_file(const std::string& bytes) {
  TempFile file(bytes);
  const int fd = open(file.path.c_str(), O_RDONLY);
  std::string got = read_through(fd);
  close(fd);
  return got;
}

// The bytes through a pipe, written at once or one at a time with pauses,
// so that magic numbers and headers arrive split between reads.
std::string read_pipe(const std::string& bytes, bool bytewise = false) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t want = bytewise ? 1 : bytes.size() - done;
      const ssize_t n = write(ends[1], bytes.data() + done, want);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      if (bytewise) usleep(100);
    }
    close(ends[1]);
  });
  std::string got = read_through(ends[0]);
  // A refused input is not read to its end: the writer meets a closed pipe.
  close(ends[0]);
  writer.join();
  return got;
}

class DecompressedInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(DecompressedInputTest, GivesTheBytesOfEveryMemberAndFrameAndRefusesDamage) {
  const std::string text = sample_text();
  const std::string small = "{\"1\":1}\n";
  const std::string gz = gzip_of(text);
  const std::string zst = zstd_of(text);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_length = gz;
  bad_length[bad_length.size() - 2] ^= 1;
  std::string bad_data = zst;
  bad_data[bad_data.size() / 2] ^= 0x55;
  // A skippable frame of four bytes, then a frame.
  const std::string skippable = std::string("\x5a\x2a\x4d\x18\x04\0\0\0abcd", 12) + zstd_of(small);
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", text, text},
      {"empty", "", ""},
      {"one byte of gzip's magic is plain", "\x1f", "\x1f"},
      {"gzip", gz, text},
      {"zstd", zst, text},
      {"gzip members in a row", gz + gzip_of(small) + gz, text + small + text},
      {"zstd frames in a row", zst + zstd_of(small) + zst, text + small + text},
      {"a skippable zstd frame", skippable, small},
      {"an empty gzip member", gzip_of(""), ""},
      {"gzip cut inside its data", gz.substr(0, gz.size() / 2),
       "error: the gzip stream ends early"},
      {"gzip cut inside its trailer", gz.substr(0, gz.size() - 3),
       "error: the gzip stream ends early"},
      {"gzip cut in its header", gz.substr(0, 5), "error: the gzip stream ends early"},
      {"gzip magic alone", "\x1f\x8b", "error: the gzip stream ends early"},
      {"zstd cut inside a frame", zst.substr(0, zst.size() / 2),
       "error: the zstd stream ends early"},
      {"zstd cut just before its end", zst.substr(0, zst.size() - 1),
       "error: the zstd stream ends early"},
      {"a second gzip member cut", gz + gz.substr(0, 100), "error: the gzip stream ends early"},
      {"gzip with a bad check", bad_crc, "error: gzip data error: incorrect data check"},
      {"gzip with a bad length", bad_length, "error: gzip data error: incorrect length check"},
      {"gzip, then text", gz + "more\n", "error: bytes after the end of the gzip stream"},
      {"gzip, then one byte", gz + "\x1f", "error: bytes after the end of the gzip stream"},
      {"gzip, then zeros", gz + std::string(8, '\0'),
       "error: bytes after the end of the gzip stream"},
      {"zstd, then text", zst + "more\n", "error: bytes after the end of the zstd stream"},
      {"zstd, then gzip", zst + gzip_of(small), "error: bytes after the end of the zstd stream"},
  };
  for (const Case& c : cases) {
    const std::string from_file = read_file(c.bytes);
    const std::string from_pipe = read_pipe(c.bytes);
    // Whole texts are too long for a failure message.
    EXPECT_TRUE(from_file == c.expected) << c.what << " (file): " << from_file.substr(0, 80);
    EXPECT_TRUE(from_pipe == c.expected) << c.what << " (pipe): " << from_pipe.substr(0, 80);
  }
  EXPECT_TRUE(read_file(bad_data).starts_with("error: zstd data error: "));
  EXPECT_TRUE(read_pipe(bad_data).starts_with("error: zstd data error: "));
}

TEST_F(DecompressedInputTest, TakesStreamsThatArriveAByteAtATime) {
  const std::string small = "{\"1\":1}\n{\"2\":1}\n";
  const std::string gz = gzip_of(small), zst = zstd_of(small);
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x01\0\0\0x", 9) + zst;
  EXPECT_EQ(read_pipe(small, true), small);
  EXPECT_EQ(read_pipe("ab", true), "ab");
  EXPECT_EQ(read_pipe(gz + gz + gz, true), small + small + small);
  EXPECT_EQ(read_pipe(zst + skippable + zst, true), small + small + small);
  EXPECT_EQ(read_pipe(gz + "\x1f", true), "error: bytes after the end of the gzip stream");
  EXPECT_EQ(read_pipe(gz.substr(0, 12), true), "error: the gzip stream ends early");
}

TEST_F(DecompressedInputTest, AReaderThatStopsEarlyIsNotHeldByAnInputThatGoesOn) {
  // A pipe whose writer never closes it: the reader stops after a little
  // and finish() must return, with no error of its own making.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string gz = gzip_of(sample_text());
  ASSERT_EQ(write(ends[1], gz.data(), 4096), 4096);
  {
    DecompressedInput input(ends[0]);
    char block[100];
    ASSERT_GT(read(input.fd(), block, sizeof block), 0);
    EXPECT_NO_THROW(input.finish());
  }
  close(ends[0]);
  close(ends[1]);
}

TEST_F(DecompressedInputTest, ReadsAPlainRegularFileWhereItLies) {
  TempFile file("ab\ncd\n");
  const int fd = open(file.path.c_str(), O_RDONLY);
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  DecompressedInput input(fd);
  EXPECT_EQ(input.fd(), fd);
  char block[16];
  EXPECT_EQ(read(input.fd(), block, sizeof block), 3);
  EXPECT_EQ(std::string(block, 3), "cd\n");
  input.finish();
  close(fd);
}

}  // namespace
