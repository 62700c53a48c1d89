// bench_canon: compares two similarity outputs with the orders the programs
// leave free disregarded, or prints one output in that canonical form.
//
//   bench_canon A B   prints "identical (N lines)" and exits 0, or names the
//                     first item whose lines differ and exits 1
//   bench_canon A     prints the canonical form of A
//
// Canonical form: lines in ascending item order; within a line, each run of
// entries with the same score text in ascending neighbour order. On a line
// cut at max_sim_list_len entries, which of several equal scores at the cut
// were written is free too, so the ids of its last run are replaced by "*".
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/types.h"

namespace {

struct Entry {
  std::uint64_t id;
  std::string_view id_text;
  std::string_view score;
};

using Canonical = std::vector<std::pair<std::uint64_t, std::string>>;

bool read_file(const char* path, std::string& text) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

std::uint64_t parse_id(std::string_view text, bool& ok) {
  std::uint64_t value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  ok = result.ec == std::errc() && result.ptr == text.data() + text.size();
  return value;
}

bool entry_less(const Entry& a, const Entry& b) {
  if (a.id != b.id) return a.id < b.id;
  return a.id_text < b.id_text;
}

// The canonical text of one line and its item id; lines that do not look
// like similarity lines are kept whole and sort last.
std::pair<std::uint64_t, std::string> canonical_line(std::string_view line,
                                                     std::vector<Entry>& entries) {
  std::size_t tab = line.find('\t');
  bool ok = false;
  std::uint64_t item = tab == std::string_view::npos ? 0 : parse_id(line.substr(0, tab), ok);
  if (!ok) return {UINT64_MAX, std::string(line)};
  entries.clear();
  for (std::size_t from = tab + 1; from <= line.size();) {
    std::size_t to = std::min(line.find(',', from), line.size());
    std::string_view entry = line.substr(from, to - from);
    std::size_t colon = entry.find(':');
    std::string_view id_text = entry.substr(0, colon);
    std::string_view score = colon == std::string_view::npos ? "" : entry.substr(colon + 1);
    bool id_ok = false;
    std::uint64_t id = parse_id(id_text, id_ok);
    entries.push_back({id_ok ? id : UINT64_MAX, id_text, score});
    from = to + 1;
  }
  std::size_t last_run = 0;
  for (std::size_t run = 0; run < entries.size();) {
    std::size_t stop = run;
    while (stop < entries.size() && entries[stop].score == entries[run].score) ++stop;
    std::sort(entries.begin() + run, entries.begin() + stop, entry_less);
    last_run = run;
    run = stop;
  }
  bool cut = entries.size() == static_cast<std::size_t>(max_sim_list_len);
  std::string text(line.substr(0, tab + 1));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) text.push_back(',');
    if (cut && k >= last_run) {
      text.push_back('*');
    } else {
      text.append(entries[k].id_text);
    }
    text.push_back(':');
    text.append(entries[k].score);
  }
  return {item, std::move(text)};
}

bool canonicalise(const char* path, Canonical& lines) {
  std::string text;
  if (!read_file(path, text)) {
    std::fprintf(stderr, "bench_canon: cannot read %s\n", path);
    return false;
  }
  std::vector<Entry> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    // A last line without its newline must not compare equal to one with it.
    std::string_view line = rest.substr(0, newline);
    auto canonical = canonical_line(line, entries);
    if (newline == std::string_view::npos) {
      canonical.first = UINT64_MAX;
      canonical.second = "(no newline) " + canonical.second;
      rest = {};
    } else {
      rest.remove_prefix(newline + 1);
    }
    lines.push_back(std::move(canonical));
  }
  std::sort(lines.begin(), lines.end());
  return true;
}

std::string excerpt(const std::string& line) {
  return line.size() <= 100 ? line : line.substr(0, 100) + "...";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: bench_canon OUTPUT [OTHER_OUTPUT]\n", stderr);
    return 2;
  }
  Canonical a;
  if (!canonicalise(argv[1], a)) return 2;
  if (argc == 2) {
    for (const auto& [item, line] : a) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  Canonical b;
  if (!canonicalise(argv[2], b)) return 2;
  auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (pa == a.end() && pb == b.end()) {
    std::printf("identical (%zu lines)\n", a.size());
    return 0;
  }
  std::printf("differ (%zu and %zu lines)\n", a.size(), b.size());
  if (pa != a.end()) std::printf("  %s: %s\n", argv[1], excerpt(pa->second).c_str());
  if (pb != b.end()) std::printf("  %s: %s\n", argv[2], excerpt(pb->second).c_str());
  return 1;
}
