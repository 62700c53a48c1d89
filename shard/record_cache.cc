/*
 * Spools records of scored items through a slot buffer into an unnamed file and replays them in
 * the order added. A record becomes one header slot, holding its tag and token count, followed by
 * one slot per token, and add and for_each must agree on this layout. add fills buffer_ and flush
 * empties it into fd_; for_each flushes first, rewinds and walks the slots through a sliding
 * window. Writing and reading share one file offset: a replay that runs to the end leaves it
 * there, so records added later are appended.
 */
#include "shard/record_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "utils/io/io_error.h"

namespace {

// Slots written or read at a time.
constexpr std::size_t kBufferSlots = std::size_t{1} << 16;

}  // namespace

RecordCache::RecordCache(const std::string& dir)
    : dir_(dir), fd_(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
  if (fd_ < 0) throw IoError(dir + ": " + io_error_message("cannot create", errno));
  buffer_.reserve(kBufferSlots);
}

RecordCache::~RecordCache() { close(fd_); }

void RecordCache::add(const std::vector<ItemScore>& record, std::uint64_t tag) {
  // The 1 counts the header. A record of up to 65535 tokens stays within the reserved slots; a
  // longer one still goes in whole, and the buffer grows for it.
  if (buffer_.size() + 1 + record.size() > kBufferSlots) flush();
  buffer_.push_back({tag, static_cast<std::uint32_t>(record.size()), 0});
  for (const ItemScore& token : record) {
    buffer_.push_back({token.item, std::bit_cast<std::uint32_t>(token.score), 0});
  }
}

void RecordCache::flush() {
  const char* bytes = reinterpret_cast<const char*>(buffer_.data());
  std::size_t left = buffer_.size() * sizeof(CachedSlot);
  while (left > 0) {
    const ssize_t wrote = write(fd_, bytes, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw IoError(dir_ + ": " + io_error_message("cannot write", errno));
    bytes += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  buffer_.clear();
}

void RecordCache::for_each(
    const std::function<bool(std::uint64_t tag, std::size_t size)>& wants,
    const std::function<void(const std::vector<ItemScore>& record, std::uint64_t tag)>& visit) {
  flush();
  if (lseek(fd_, 0, SEEK_SET) != 0) throw IoError(dir_ + ": " + io_error_message("seek", errno));
  std::vector<CachedSlot> slots(kBufferSlots);
  std::size_t at = 0;
  std::size_t filled = 0;  // slots read into `slots`
  bool ended = false;
  // Makes slots[at, at + count) read, unless the file ends first.
  auto fetch = [&](std::size_t count) {
    if (filled - at >= count) return true;
    // Moves the unread slots to the front: with at = 65530 and filled = 65536, a fetch of 10 keeps
    // 6 slots and reads on from slot 6. This changes `at` and may reallocate `slots`, so no index
    // or reference into them outlives a fetch; the header below is copied for that reason.
    std::copy(slots.begin() + static_cast<std::ptrdiff_t>(at),
              slots.begin() + static_cast<std::ptrdiff_t>(filled), slots.begin());
    filled -= at;
    at = 0;
    if (slots.size() < count) slots.resize(count);
    char* bytes = reinterpret_cast<char*>(slots.data());
    std::size_t have = filled * sizeof(CachedSlot);
    const std::size_t room = slots.size() * sizeof(CachedSlot);
    // A short read can stop inside a slot, so reading goes on until the window is full or the file
    // ends.
    while (!ended && have < room) {
      const ssize_t got = read(fd_, bytes + have, room - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw IoError(dir_ + ": " + io_error_message("cannot read", errno));
      ended = got == 0;
      have += static_cast<std::size_t>(got);
    }
    filled = have / sizeof(CachedSlot);
    return filled >= count;
  };
  std::vector<ItemScore> record;
  while (fetch(1)) {
    const CachedSlot header = slots[at];
    const std::size_t size = header.score_bits;
    if (!fetch(1 + size)) throw IoError(dir_ + ": a record cut short in the decoded records");
    if (wants(header.item, size)) {
      record.resize(size);
      for (std::size_t k = 0; k < size; ++k) {
        const CachedSlot& slot = slots[at + 1 + k];
        record[k] = {slot.item, std::bit_cast<float>(slot.score_bits)};
      }
      visit(record, header.item);
    }
    // Steps over an unwanted record too, whose tokens were read but not decoded.
    at += 1 + size;
  }
}
