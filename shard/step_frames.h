// The frames of the files one step hands the next: the routed files a
// compute reads, the parts a merge reads and the length counters a report
// reads, each checked to be of the plan's job and of its place.
#ifndef SHARD_STEP_FRAMES_H_
#define SHARD_STEP_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "shard/files.h"
#include "shard/frame.h"
#include "shard/plan.h"

// The versions of the parts and of the length counters (the routed
// records': shard/routed_records.h).
inline constexpr std::uint64_t kPartVersion = 1;
inline constexpr std::uint64_t kHistVersion = 2;

// The frame of the routed file given to shard `shard`'s compute as its
// `position`-th: routed for this plan's job and that shard, from the
// plan's input `position` (or one routed alike).
ExpectedFrame routed_frame(const Plan& plan, std::uint32_t shard, std::size_t position);

// The frame of a part file (its shard and range); `check` as ExpectedFrame's.
ExpectedFrame part_frame(std::function<void(const FrameHeader&, const std::string&)> check = {});

#endif  // SHARD_STEP_FRAMES_H_
