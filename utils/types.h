// Types shared by both programs: decoded tokens and similarity lists.
#ifndef UTILS_TYPES_H_
#define UTILS_TYPES_H_

#include <cstdint>
#include <utility>
#include <vector>

using ItemId = std::uint64_t;

// One decoded record token; the score is already rounded to float.
struct ItemScore {
  ItemId item;
  float score;
};

// A neighbour and its similarity.
struct SimEntry {
  ItemId item;
  float score;
};

using SimList = std::vector<SimEntry>;

// The result of both programs: one row per item. Rows are written in
// vector order; rows with an empty list are skipped by the writer.
using SimMatrix = std::vector<std::pair<ItemId, SimList>>;

// The most entries written on one line.
constexpr std::int32_t max_sim_list_len = 300;

// Slot k counts the written lines holding k entries (301 slots).
using SimListLenHistogram = std::vector<std::int32_t>;

#endif  // UTILS_TYPES_H_
