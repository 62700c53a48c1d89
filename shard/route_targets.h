// The shards one record is routed to, each named once per record.
#ifndef SHARD_ROUTE_TARGETS_H_
#define SHARD_ROUTE_TARGETS_H_

#include <cstdint>
#include <vector>

// The shards one record line is routed to, each named once per record.
struct RouteTargets {
  explicit RouteTargets(std::uint32_t shard_count) : marked(shard_count, 0) {}
  std::vector<std::uint32_t> marked;  // the stamp of the record that last named each
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> shards;  // this record's, in the order first named
};

// Starts the next record with no shard named.
void start_route(RouteTargets& targets);

// Names `shard` for the current record; a second naming changes nothing.
void add_route(RouteTargets& targets, std::uint32_t shard);

#endif  // SHARD_ROUTE_TARGETS_H_
