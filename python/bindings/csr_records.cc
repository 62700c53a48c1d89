/*
 * Checks a CSR matrix held in the caller's buffers, then replays its rows as lists of (item id,
 * score) tokens. The small readers at the top choose the 32- or 64-bit type on each access, so the
 * loops work in one type whatever the buffers hold. The replay does no bounds checks of its own
 * and relies on the validation having passed. The source wraps that replay, with an optional
 * preparation step before each record is handed on.
 */
#include "python/bindings/csr_records.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

std::int64_t offset_at(const CsrInput& input, std::size_t u) {
  return input.indptr64 ? static_cast<const std::int64_t*>(input.indptr)[u]
                        : static_cast<const std::int32_t*>(input.indptr)[u];
}

std::int64_t index_at(const CsrInput& input, std::size_t k) {
  return input.indices64 ? static_cast<const std::int64_t*>(input.indices)[k]
                         : static_cast<const std::int32_t*>(input.indices)[k];
}

// A score as the record reader would have it: a float64 rounds to float
// exactly as the shortest text of that double, read back, would.
float score_at(const CsrInput& input, std::size_t k) {
  return input.data64 ? static_cast<float>(static_cast<const double*>(input.data)[k])
                      : static_cast<const float*>(input.data)[k];
}

// Loop steps between interrupt checks in the checks of the input: a
// check costs a call, a step a load or two.
constexpr std::size_t kStepsPerCheck = std::size_t{1} << 16;

}  // namespace

void check_csr_input(const CsrInput& input, const InterruptCheck& check) {
  if (offset_at(input, 0) != 0) throw std::invalid_argument("indptr must start at 0");
  for (std::size_t u = 0; u < input.rows; ++u) {
    if (u % kStepsPerCheck == 0) check();
    // Offsets 0, 3, 2 fail at u = 1, since 2 < 3; equal neighbours pass and mean an empty row.
    if (offset_at(input, u + 1) < offset_at(input, u)) {
      throw std::invalid_argument("indptr falls at row " + std::to_string(u));
    }
  }
  // The offset cannot be negative here, as the offsets start at 0 and never fall, so the cast
  // keeps its value. With no rows this reads offset 0 again, so entries must be 0.
  if (static_cast<std::uint64_t>(offset_at(input, input.rows)) != input.entries) {
    throw std::invalid_argument("indptr must end at the number of entries");
  }
  const auto columns = static_cast<std::int64_t>(input.columns);
  for (std::size_t k = 0; k < input.entries; ++k) {
    if (k % kStepsPerCheck == 0) check();
    const std::int64_t index = index_at(input, k);
    if (index < 0 || index >= columns) {
      throw std::invalid_argument("column index " + std::to_string(index) + " outside [0, " +
                                  std::to_string(columns) + ")");
    }
  }
  check();
  // Sorts a copy, because column indices refer to positions in the caller's ids. Equal ids end up
  // side by side.
  std::vector<ItemId> sorted(input.ids, input.ids + input.columns);
  std::sort(sorted.begin(), sorted.end());
  check();
  auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeat != sorted.end()) {
    throw std::invalid_argument("item id " + std::to_string(*repeat) + " is given twice");
  }
}

void for_each_csr_record(const CsrInput& input,
                         const std::function<void(const std::vector<ItemScore>&)>& sink,
                         const InterruptCheck& check) {
  std::vector<ItemScore> tokens;
  for (std::size_t u = 0; u < input.rows; ++u) {
    check();
    tokens.clear();
    const auto end = static_cast<std::size_t>(offset_at(input, u + 1));
    // Offsets 0, 2, 2, 5 give row 1 the empty range [2, 2), and the sink still gets its empty
    // list, which keeps calls in step with rows.
    for (auto k = static_cast<std::size_t>(offset_at(input, u)); k < end; ++k) {
      tokens.push_back({input.ids[index_at(input, k)], score_at(input, k)});
    }
    sink(tokens);
  }
}

RecordSource csr_source(const CsrInput& input, const InterruptCheck& check) {
  // Both arguments are captured by reference, so they must outlive the returned source.
  return {[&input, &check](const DecodedRecordSink& sink, const DecodedRecordPrep& prep) {
            if (!prep) {
              for_each_csr_record(input, sink, check);
              return;
            }
            std::vector<ItemScore> prepared;
            for_each_csr_record(
                input,
                [&](const std::vector<ItemScore>& tokens) {
                  // The row arrives const, so prep works on a copy whose storage is reused from
                  // row to row.
                  prepared = tokens;
                  prep(prepared);
                  sink(prepared);
                },
                check);
          },
          1, -1, false};
}
