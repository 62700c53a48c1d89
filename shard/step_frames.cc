/*
 * Pairs the kind, version and place names a file's header must have with a callback that compares
 * the header's values to the plan and throws on a mismatch.
 */
#include "shard/step_frames.h"

#include <stdexcept>

#include "shard/routed_records.h"

ExpectedFrame routed_frame(const Plan& plan, std::uint32_t shard, std::size_t position) {
  ExpectedFrame expected =
      plan.parameters.program == Program::kPairweave
          ? ExpectedFrame{kRoutedUsersKind, kRoutedUsersVersion, {"shard", "input"}, {}}
          : ExpectedFrame{kRoutedRecordsKind, kRoutedRecordsVersion, {"shard", "input"}, {}};
  // Holds the plan by reference, so the plan must outlive the returned frame.
  expected.check = [&plan, shard, position](const FrameHeader& header, const std::string& path) {
    if (header.job != plan.job) throw std::runtime_error(path + ": routed for another plan");
    const std::uint64_t routed_shard = place_of(header, "shard");
    if (routed_shard != shard) {
      throw std::runtime_error(path + ": routed for shard " + std::to_string(routed_shard) +
                               ", not " + std::to_string(shard));
    }
    const std::uint64_t input = place_of(header, "input");
    // The bound comes first so that routes_alike only gets an input the plan has: with 3 inputs, a
    // header saying 3 throws here.
    if (input >= plan.inputs.size() || !routes_alike(plan, input, position)) {
      throw std::runtime_error(path + ": routed from input " + std::to_string(input) +
                               " of the plan, given as input " + std::to_string(position));
    }
  };
  return expected;
}

ExpectedFrame part_frame(std::function<void(const FrameHeader&, const std::string&)> check) {
  // The check may keep state: merge_step's marks shards as seen, so running it twice on one part
  // would throw.
  return {"part", kPartVersion, {"shard", "range"}, std::move(check)};
}
