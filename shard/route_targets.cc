/*
 * Collects a record's shards without repeats; a new stamp outdates old marks without clearing
 * them.
 */
#include "shard/route_targets.h"

void start_route(RouteTargets& targets) {
  ++targets.stamp;
  targets.shards.clear();
}

void add_route(RouteTargets& targets, std::uint32_t shard) {
  if (targets.marked[shard] == targets.stamp) return;
  targets.marked[shard] = targets.stamp;
  targets.shards.push_back(shard);
}
