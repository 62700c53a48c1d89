// From similarity lines with dense item ids back to item names.
#ifndef RECORDKIT_NAMES_H_
#define RECORDKIT_NAMES_H_

#include <cstdint>
#include <string>

struct NamesOptions {
  bool tsv = false;     // tab-separated, names escaped; else CSV, names quoted
  bool header = false;  // write "item,neighbour,score" first
  std::string dictionary_path;
  std::uint64_t top = UINT64_MAX;  // entries written of each line, from its first
};

// Reads similarity lines ("id<TAB>id:score,id:score") from `in` and writes
// to `out` one row per entry: item name, neighbour name, score text as the
// line had it, in line order, the first `top` entries of each line. The
// dictionary is read once the first line (or the end) of `in` has come.
// Throws ToolError ("line N: ...") for a line
// that is not a similarity line or names an id the dictionary lacks, and
// IoError when a stream fails.
void write_named_lists(const NamesOptions& options, int in, int out);

#endif  // RECORDKIT_NAMES_H_
