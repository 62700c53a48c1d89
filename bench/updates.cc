// bench_updates: counts the work of cotally's pair accumulation on an input
// without doing it: the records, the kept tokens and the pair updates, each
// an addition of one score under one ordered pair (forward and reverse steps
// both counted, as the accumulation makes them).
//
//   bench_updates threshold1 threshold2 < records
//
// Per record, the positions (i, j) of different items whose scores pass the
// source and the neighbour threshold are counted as all such position pairs
// less those that hold the same item: no pair is enumerated.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "utils/io/line_reader.h"
#include "utils/records/record_line.h"

namespace {

struct Kept {
  ItemId item;
  bool source;     // passes threshold1
  bool neighbour;  // passes threshold2
};

// Ordered position pairs (i, j) of different items with i a source and j a
// neighbour.
std::uint64_t qualifying_pairs(std::vector<Kept>& kept) {
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.item < b.item; });
  std::uint64_t sources = 0, neighbours = 0, same_item = 0;
  for (std::size_t k = 0; k < kept.size();) {
    std::uint64_t s = 0, n = 0;
    std::size_t end = k;
    for (; end < kept.size() && kept[end].item == kept[k].item; ++end) {
      s += kept[end].source;
      n += kept[end].neighbour;
    }
    sources += s;
    neighbours += n;
    same_item += s * n;
    k = end;
  }
  return sources * neighbours - same_item;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_updates threshold1 threshold2 < records\n", stderr);
    return 2;
  }
  float threshold1 = static_cast<float>(std::strtod(argv[1], nullptr));
  float threshold2 = static_cast<float>(std::strtod(argv[2], nullptr));
  RecordReader reader = make_record_reader(0);
  std::string_view line;
  std::vector<std::string_view> tokens;
  std::vector<ItemScore> decoded;
  std::vector<Kept> kept;
  std::uint64_t records = 0, kept_tokens = 0, updates = 0;
  while (read_record_line(reader, line)) {
    ++records;
    decoded.clear();
    decode_record_line(line, tokens, decoded);
    kept.clear();
    for (const ItemScore& token : decoded) {
      bool source = token.score > threshold1;
      bool neighbour = token.score > threshold2;
      if (source || neighbour) kept.push_back({token.item, source, neighbour});
    }
    kept_tokens += kept.size();
    // Each qualifying (i, j) is reached by the forward step of (i, j) and
    // by the reverse step of (j, i).
    if (kept.size() >= 2) updates += 2 * qualifying_pairs(kept);
  }
  std::printf("records %llu kept %llu updates %llu\n", static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(kept_tokens),
              static_cast<unsigned long long>(updates));
  return 0;
}
