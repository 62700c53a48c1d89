/*
 * Writes routed records in checksummed blocks and reads them back. The writer gathers records
 * behind room kept for a block's head, then fills in the head, appends the checksum and writes the
 * block; commit ends the file with a newline and the trailer. The reader checks the header, then
 * finds the trailer at the file's end, which tells where the blocks stop, and walks the blocks.
 * Both feed the header, the block checksums and the newline to a FrameSum, in that order. That sum
 * is compared after the last block, so visited records count only once the call has returned.
 */
#include "shard/routed_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "utils/io/io_error.h"

static_assert(std::endian::native == std::endian::little, "the records are little-endian");
// Tokens are copied to and from the file as raw bytes, so HeldToken's layout is the file's layout.
static_assert(sizeof(HeldToken) == 8);

namespace {

// A block is written once its bytes pass this: large enough that its head
// and checksum cost nothing, small enough to stay in the caches.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;

// The bytes before a block's records, and its checksum after them.
constexpr std::size_t kBlockHead = 8;
constexpr std::size_t kBlockCheck = 8;

void put_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

std::uint32_t get_u32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool read_at(int fd, char* out, std::size_t size, std::uint64_t offset, const std::string& path) {
  // pread may give fewer bytes than asked or be interrupted by a signal, so the rest is asked for
  // until size is 0.
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw IoError(path + ": " + io_error_message("read error", errno));
    if (got == 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

RoutedRecordsWriter::RoutedRecordsWriter(const std::string& path, const FrameHeader& header)
    : out_(path), sum_(std::make_unique<FrameSum>()) {
  const std::string line = format_frame_header(header);
  sum_->add(line);
  out_.write(line);
  block_.resize(kBlockHead);
}

RoutedRecordsWriter::~RoutedRecordsWriter() = default;

void RoutedRecordsWriter::add(std::span<const HeldToken> record) {
  add_bytes(record.size(), record.data(), record.size_bytes());
}

void RoutedRecordsWriter::add(std::span<const std::uint32_t> user) {
  add_bytes(user.size(), user.data(), user.size_bytes());
}

// size is the tokens' bytes, tokens their number. A record of no tokens would be written, but
// for_each_routed refuses it, so callers must not pass one.
void RoutedRecordsWriter::add_bytes(std::size_t tokens, const void* bytes, std::size_t size) {
  put_u32(block_, static_cast<std::uint32_t>(tokens));
  block_.append(static_cast<const char*>(bytes), size);
  ++block_records_;
  block_tokens_ += static_cast<std::uint32_t>(tokens);
  ++records_;
  // A block's counts are 32-bit: one that could outgrow them is written.
  if (block_.size() >= kBlockBytes || block_tokens_ > (1u << 30)) flush_block();
}

void RoutedRecordsWriter::flush_block() {
  // commit calls this with nothing gathered too; a block of no records is one the reader refuses.
  if (block_records_ == 0) return;
  std::memcpy(block_.data(), &block_records_, 4);
  std::memcpy(block_.data() + 4, &block_tokens_, 4);
  const std::uint64_t check = frame_checksum(block_);
  char bytes[8];
  std::memcpy(bytes, &check, 8);
  block_.append(bytes, 8);
  // The block's checksum stands for its bytes in the file's.
  sum_->add_binary(std::string_view(bytes, 8));
  out_.write(block_);
  block_.resize(kBlockHead);
  block_records_ = 0;
  block_tokens_ = 0;
}

void RoutedRecordsWriter::commit() {
  flush_block();
  // The newline ends the blocks, so that the trailer is a line of its own.
  sum_->add("\n");
  out_.write("\n");
  // The trailer carries the sum and so is not part of it.
  out_.write(format_trailer(records_, sum_->checksum()));
  out_.commit();
}

namespace {

std::uint32_t number_of(const HeldToken& token) { return token.item; }
std::uint32_t number_of(std::uint32_t number) { return number; }

// Reads the blocks of tokens of type Token from a file of `kind` (the
// readers below, one per kind of token).
template <typename Token>
void for_each_routed(const std::string& path, const ExpectedFrame& expected, std::uint32_t items,
                     const char* kind, const std::function<void(std::span<const Token>)>& visit,
                     const std::function<bool()>& wanted) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(path + ": " + io_error_message("cannot open", errno));
  // Closes the file also when visit or one of the checks below throws.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) throw IoError(path + ": " + io_error_message("stat", errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The header, checked before any record.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 4096)), '\0');
  if (!read_at(fd, head.data(), head.size(), 0, path)) throw bad_file(path, kind, "cut short");
  // The header line must end within the first 4096 bytes; an empty file ends up here too.
  const std::size_t header_end = head.find('\n');
  if (header_end == std::string::npos) throw bad_file(path, kind, "cut short (no header)");
  const FrameHeader header =
      parse_frame_header(std::string_view(head).substr(0, header_end), expected.kind,
                         expected.version, expected.keys, path);
  if (expected.check) expected.check(header, path);
  // The trailer, and the newline that ends the blocks before it.
  const std::uint64_t tail_from =
      std::max<std::uint64_t>(header_end, size > kMostTrailerBytes ? size - kMostTrailerBytes : 0);
  std::string tail(static_cast<std::size_t>(size - tail_from), '\0');
  if (!read_at(fd, tail.data(), tail.size(), tail_from, path))
    throw bad_file(path, kind, "cut short");
  Trailer trailer;
  if (!parse_trailer(tail, trailer)) throw bad_file(path, kind, "cut short (no end line)");
  // trailer.start is the trailer's place within tail: a tail from 1000 with a start of 60 puts the
  // blocks' end at 1059.
  const std::uint64_t blocks_end = tail_from + trailer.start - 1;  // the newline before it
  // With no records the two are equal: a header ending at 50 has the newline at 51 and the trailer
  // from 52.
  if (blocks_end < header_end + 1) throw bad_file(path, kind, "cut short");
  FrameSum sum;
  sum.add(std::string_view(head).substr(0, header_end + 1));
  std::uint64_t records = 0;
  std::string block;
  for (std::uint64_t at = header_end + 1; at < blocks_end;) {
    char counts[kBlockHead];
    if (blocks_end - at < kBlockHead + kBlockCheck || !read_at(fd, counts, kBlockHead, at, path))
      throw bad_file(path, kind, "a block cut short");
    const std::uint32_t block_records = get_u32(counts);
    const std::uint32_t block_tokens = get_u32(counts + 4);
    // Worked out in 64 bits, so 32-bit counts cannot wrap it. Two records of three HeldTokens in
    // all take 8 + 8 + 24 = 40 bytes, and the checksum 8 more.
    const std::uint64_t bytes =
        kBlockHead + 4 * std::uint64_t{block_records} + sizeof(Token) * std::uint64_t{block_tokens};
    // Held against the bytes left before the buffer grows, so damaged counts cannot ask for more
    // memory than the file has bytes.
    if (block_records == 0 || bytes + kBlockCheck > blocks_end - at)
      throw bad_file(path, kind, "a block cut short or its counts changed");
    block.resize(static_cast<std::size_t>(bytes + kBlockCheck));
    if (!read_at(fd, block.data(), block.size(), at, path))
      throw bad_file(path, kind, "a block cut short");
    std::uint64_t check;
    std::memcpy(&check, block.data() + bytes, 8);
    const std::string_view body(block.data(), static_cast<std::size_t>(bytes));
    // Checked before the block's records are visited, so a block that fails here hands out none.
    if (frame_checksum(body) != check)
      throw bad_file(path, kind, "a block's checksum does not match (changed or corrupted)");
    sum.add_binary(std::string_view(block).substr(static_cast<std::size_t>(bytes)));
    // The records, each checked to fit the block and its numbers the plan.
    std::vector<Token> record;
    std::size_t offset = kBlockHead;
    std::uint64_t tokens = 0;
    for (std::uint32_t r = 0; r < block_records; ++r) {
      if (offset + 4 > bytes) throw bad_file(path, kind, "a record past its block");
      const std::uint32_t n = get_u32(block.data() + offset);
      offset += 4;
      // tokens never passes block_tokens, so the subtraction cannot wrap. As the block's size was
      // worked out from both counts, a record within the tokens left also ends within the block.
      if (n == 0 || n > block_tokens - tokens)
        throw bad_file(path, kind, "a record past its block");
      if (wanted && !wanted()) {
        // Both places still move on, so the later checks hold; the item numbers of a skipped
        // record are not checked.
        offset += n * sizeof(Token);
        tokens += n;
        continue;
      }
      record.resize(n);
      std::memcpy(record.data(), block.data() + offset, n * sizeof(Token));
      offset += n * sizeof(Token);
      tokens += n;
      for (const Token& token : record) {
        if (number_of(token) >= items)
          throw bad_file(path, kind, "an item number the plan never gave");
      }
      // The span points into record, which the next one overwrites, so visit must copy what it
      // keeps.
      visit(record);
    }
    // Fails when the records hold fewer tokens than the block's head says.
    if (offset != bytes) throw bad_file(path, kind, "a block longer than its records");
    records += block_records;
    at += block.size();
  }
  sum.add("\n");
  std::string between(1, '\0');
  if (!read_at(fd, between.data(), 1, blocks_end, path) || between[0] != '\n')
    throw bad_file(path, kind, "no newline after its blocks");
  // Records that wanted turned down are in this count too.
  if (records != trailer.entries)
    throw bad_file(path, kind,
                   std::to_string(records) + " records where its end line says " +
                       std::to_string(trailer.entries));
  if (sum.checksum() != trailer.checksum)
    throw bad_file(path, kind, "its checksum does not match (changed or corrupted)");
}

}  // namespace

void for_each_routed_record(const std::string& path, const ExpectedFrame& expected,
                            std::uint32_t items,
                            const std::function<void(std::span<const HeldToken>)>& visit,
                            const std::function<bool()>& wanted) {
  for_each_routed<HeldToken>(path, expected, items, kRoutedRecordsKind, visit, wanted);
}

void for_each_routed_user(const std::string& path, const ExpectedFrame& expected,
                          std::uint32_t items,
                          const std::function<void(std::span<const std::uint32_t>)>& visit) {
  // An empty wanted lets every user through.
  for_each_routed<std::uint32_t>(path, expected, items, kRoutedUsersKind, visit, {});
}
