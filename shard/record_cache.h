// A cotally shard's routed records, decoded once and kept in a file of
// their own, so that its passes read them back without parsing the lines
// again.
#ifndef SHARD_RECORD_CACHE_H_
#define SHARD_RECORD_CACHE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/types.h"

// One slot of the file: a token, or a record's header (the record's tag
// in `item`, its token count in `score_bits`). Every byte is a field, so
// that no padding reaches the file.
struct CachedSlot {
  std::uint64_t item;
  std::uint32_t score_bits;
  std::uint32_t spare;
};

class RecordCache {
 public:
  // An unnamed file in `dir`; throws IoError naming `dir`.
  explicit RecordCache(const std::string& dir);
  ~RecordCache();
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // Appends `record` with its tag.
  void add(const std::vector<ItemScore>& record, std::uint64_t tag);

  // For every record added, in order: calls visit(record, tag) when
  // wants(tag, size) says so, the record's tokens exactly as added.
  // Throws IoError naming the directory.
  void for_each(
      const std::function<bool(std::uint64_t tag, std::size_t size)>& wants,
      const std::function<void(const std::vector<ItemScore>& record, std::uint64_t tag)>& visit);

 private:
  void flush();
  std::string dir_;
  int fd_;
  std::vector<CachedSlot> buffer_;
};

#endif  // SHARD_RECORD_CACHE_H_
