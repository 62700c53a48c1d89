// Routed records in binary: each record's tokens as dense item numbers (the
// plan's, ascending by id), in record order, so that a shard reads them
// straight into the model. cotally's records carry the scores' float bits
// beside the numbers; pairweave's users only the numbers of their retained
// items, which is all its kernel looks at. The file is framed as every file
// of the steps is (shard/frame.h): the header line, then blocks, each
//   u32 records, u32 tokens, per record u32 n and n tokens,
//   u64 XXH3 of the block's bytes before it,
// a token being (u32 number, u32 bits) or u32 number, all little-endian,
// then a newline and the trailer line, whose entries are the records and
// whose checksum covers the header line, each block's checksum in order
// (which stands for the block's bytes, so that they are hashed once) and
// the newline.
#ifndef SHARD_ROUTED_RECORDS_H_
#define SHARD_ROUTED_RECORDS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cotally/held_records.h"
#include "shard/files.h"
#include "shard/frame.h"

// The frame of a routed records file: its kind and version; cotally's
// records, and pairweave's users.
inline constexpr const char* kRoutedRecordsKind = "records";
inline constexpr std::uint64_t kRoutedRecordsVersion = 2;
inline constexpr const char* kRoutedUsersKind = "users";
inline constexpr std::uint64_t kRoutedUsersVersion = 1;

// Writes one routed records file under `path` (appearing whole on commit,
// as OutputFile does); throws IoError naming it.
class RoutedRecordsWriter {
 public:
  RoutedRecordsWriter(const std::string& path, const FrameHeader& header);
  ~RoutedRecordsWriter();
  RoutedRecordsWriter(const RoutedRecordsWriter&) = delete;
  RoutedRecordsWriter& operator=(const RoutedRecordsWriter&) = delete;

  // Appends one record of at least one token: cotally's, or a pairweave
  // user's item numbers (one kind per file).
  void add(std::span<const HeldToken> record);
  void add(std::span<const std::uint32_t> user);
  // Writes the last block and the trailer and renames the file into place.
  void commit();

 private:
  void add_bytes(std::size_t tokens, const void* bytes, std::size_t size);
  void flush_block();
  OutputFile out_;
  std::unique_ptr<FrameSum> sum_;
  std::string block_;
  std::uint32_t block_records_ = 0;
  std::uint32_t block_tokens_ = 0;
  std::uint64_t records_ = 0;
};

// The routed files of one input, one per shard.
using RecordsOutputs = std::vector<std::unique_ptr<RoutedRecordsWriter>>;

// Calls visit(record) for every record of the routed records file at
// `path`, in order, each token's number below `items`; when `wanted` is
// given, only for the records for which it returns true, asked once per
// record in order before the record is looked at (a pass that wants few of
// them skips the rest at the cost of their checksums). Throws
// "PATH: bad records file: ..." when its header is not as `expected` says
// (before any record: expected.check runs on it), and when a block or the
// trailer does not match what it holds, a number is out of range, or the
// file is cut short (possibly after some records were visited); IoError
// naming the file when it cannot be read.
void for_each_routed_record(const std::string& path, const ExpectedFrame& expected,
                            std::uint32_t items,
                            const std::function<void(std::span<const HeldToken>)>& visit,
                            const std::function<bool()>& wanted = {});

// The same for a routed users file: visit(user) gets each user's item
// numbers, ascending with repeats, as the route wrote them.
void for_each_routed_user(const std::string& path, const ExpectedFrame& expected,
                          std::uint32_t items,
                          const std::function<void(std::span<const std::uint32_t>)>& visit);

#endif  // SHARD_ROUTED_RECORDS_H_
