// Fuzzer of the readers of the sharded steps' own files: counts, plans,
// length counters and partial lists, fed hostile bytes. Byte 0 chooses the
// reader (bits 0-6) and whether the rest is the whole file (bit 7 set) or
// what lies inside its frame, which the fuzzer then frames as a step would
// (counts and plans: after their header line; counters and parts: between
// their header and trailer), so that the grammar inside is reached past
// the checksum. Each reader must either fail cleanly (an exception whose
// message names the file) or accept exactly what the grammar written here
// accepts and read back what the file says; a plan it accepts must carry
// the later steps without a crash.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shard/cotally_steps.h"
#include "shard/frame.h"
#include "shard/pairweave_plan.h"
#include "shard/pairweave_steps.h"
#include "shard/plan_formats.h"
#include "shard/step_frames.h"
#include "shard/steps.h"
#include "tests/fuzz/fuzz_support.h"
#include "utils/output/sim_stats.h"

namespace {

namespace fs = std::filesystem;

fs::path work_dir;
int saved_stderr = -1;

// The words of a counts or plan file, each number as its value: hex and
// decimal digits lower case without leading zeros.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(c) != 0; })) {
      for (char& c : word) c = static_cast<char>(std::tolower(c));
      word.erase(0, std::min(word.find_first_not_of('0'), word.size() - 1));
    }
    words.push_back(word);
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return words;
}

// A clean failure names the file it could not read.
void expect_clean(const std::exception& error, const std::string& path) {
  if (!std::string_view(error.what()).starts_with(path + ": ")) {
    finding("a failure that does not name the file", error.what(), path);
  }
}

// What lies between the header line and the trailer line of `text`.
std::string_view inside_frame(std::string_view text) {
  const std::size_t header_end = text.find('\n');
  const std::size_t trailer = text.rfind('\n', text.size() - 2);
  return text.substr(header_end + 1, trailer - header_end);
}

// Both read: the same header's kind and version, the same words inside.
void expect_round_trip(const char* what, std::string_view text, const std::string& formatted) {
  const std::string_view kind = text.substr(0, text.find(" job "));
  if (kind != std::string_view(formatted).substr(0, formatted.find(" job ")) ||
      words_of(inside_frame(text)) != words_of(inside_frame(formatted))) {
    finding(what, text, formatted);
  }
}

// `text` ended as a step ends it: with the trailer over it.
std::string sealed(std::string_view text) {
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return std::string(text) + format_trailer(lines == 0 ? 0 : lines - 1, frame_checksum(text));
}

// The reference of a frame: `text` is `header`, lines, and a trailer
// counting them and checksumming all before it; what lies inside.
std::optional<std::string_view> reference_frame(std::string_view text, std::string_view header) {
  if (!text.starts_with(header) || !text.ends_with('\n')) return std::nullopt;
  const std::size_t trailer = text.rfind('\n', text.size() - 2) + 1;
  if (trailer < header.size()) return std::nullopt;
  const std::string_view inside = text.substr(header.size(), trailer - header.size());
  const auto lines = static_cast<std::uint64_t>(std::count(inside.begin(), inside.end(), '\n'));
  if (text.substr(trailer) != format_trailer(lines, frame_checksum(text.substr(0, trailer)))) {
    return std::nullopt;
  }
  return inside;
}

// What a plan must hold for the steps to follow it.
void check_plan(const Plan& plan, std::string_view text) {
  auto require = [&](bool held, const char* what) {
    if (!held) finding(what, text, "");
  };
  require(plan.shards >= 1 && plan.shards <= (1u << 20), "shards accepted out of range");
  require(!plan.bounds.empty() && plan.bounds[0] == 0 &&
              std::is_sorted(plan.bounds.begin(), plan.bounds.end()),
          "bounds accepted");
  require(std::adjacent_find(plan.owned.begin(), plan.owned.end(), std::greater_equal<>()) ==
              plan.owned.end(),
          "owned items accepted out of order");
  require(plan.piece_begin.size() == plan.owned.size() + 1, "pieces accepted");
  require(std::adjacent_find(plan.numbered.begin(), plan.numbered.end(), std::greater_equal<>()) ==
              plan.numbered.end(),
          "numbered items accepted out of order");
  for (std::size_t k = 0; k < plan.owned.size(); ++k) {
    const std::uint32_t first = plan.piece_begin[k];
    const std::uint32_t last = plan.piece_begin[k + 1];
    require(first < last && last - first <= plan.shards, "a piece count accepted");
    require(plan.pieces[first].lo == 0, "a first piece that leaves out the lowest items");
    for (std::uint32_t p = first; p < last; ++p) {
      require(plan.pieces[p].shard < plan.shards, "a piece's shard accepted");
      require(p == first || plan.pieces[p - 1].lo <= plan.pieces[p].lo, "pieces out of order");
      for (std::uint32_t q = first; q < p; ++q) {
        require(plan.pieces[q].shard != plan.pieces[p].shard, "two pieces of one shard");
      }
    }
  }
}

void fuzz_counts(std::string_view text, const std::string& path) {
  Counts counts;
  try {
    counts = parse_counts(std::string(text), path);
  } catch (const std::runtime_error& error) {
    expect_clean(error, path);
    return;
  }
  expect_round_trip("counts read back otherwise", text, format_counts(counts));
  if (counts.files.size() != counts.identities.size()) {
    finding("counts whose files have no identity accepted", text, "");
  }
}

// A plan it accepts goes through route, compute and merge over a small
// input, which becomes the plan's only input, when its shards and ranges
// are few enough to be quick.
void run_later_steps(Plan plan) {
  if (plan.shards > 4 || merge_count(plan) > 4) return;
  const fs::path dir = work_dir / "steps";
  fs::remove_all(dir);
  fs::create_directories(dir / "routed");
  const std::string input = (dir / "input").string();
  {
    const int fd =
        memory_file("{\"1\":1,\"2\":1,\"3\":0.5}\n{\"1\":1,\"2\":1}\n{\"2\":1,\"3\":1,\"4\":2}\n");
    fs::copy_file(fd_path(fd), input);
    close(fd);
  }
  InputIdentity identity;
  for_each_file_line(
      input, [](std::string_view) {}, {}, &identity);
  plan.inputs = {input_name(input, {})};
  plan.identities = {identity};
  // The routes number the input's items as its counts did.
  plan.numbered = {1, 2, 3, 4};
  const std::string plan_path = (dir / "plan").string();
  {
    OutputFile out(plan_path);
    out.write(format_plan(plan));
    out.commit();
  }
  try {
    route_step(plan_path, (dir / "routed").string(), input);
    std::vector<std::string> parts(merge_count(plan));
    for (std::uint32_t k = 0; k < plan.shards; ++k) {
      const fs::path out = dir / ("parts-" + std::to_string(k));
      fs::create_directory(out);
      compute_step(plan_path, k, out.string(),
                   {(dir / "routed" / ("shard-" + std::to_string(k))).string()});
    }
    for (std::uint32_t r = 0; r < merge_count(plan); ++r) {
      std::vector<std::string> files;
      for (std::uint32_t k = 0; k < plan.shards; ++k) {
        files.push_back((dir / ("parts-" + std::to_string(k)) / ("part-" + std::to_string(r))));
      }
      merge_step(plan_path, r, (dir / ("out-" + std::to_string(r))).string(), files);
    }
  } catch (const std::exception& error) {
    finding("a step failed on an accepted plan", error.what(), "");
  }
}

void fuzz_plan(std::string_view text, const std::string& path) {
  Plan plan;
  try {
    plan = parse_plan(std::string(text), path);
  } catch (const std::runtime_error& error) {
    expect_clean(error, path);
    return;
  }
  expect_round_trip("plan read back otherwise", text, format_plan(plan));
  check_plan(plan, text);
  run_later_steps(plan);
}

// The grammar of a list of numbers: `count` signed 32-bit decimals, each
// but the first after one or more blanks or newlines, then blanks or
// newlines only.
std::optional<std::vector<std::int32_t>> reference_hist(std::string_view text) {
  std::vector<std::int32_t> counts;
  std::size_t at = 0;
  auto blank = [&](std::size_t k) { return text[k] == ' ' || text[k] == '\n'; };
  for (int k = 0; k <= max_sim_list_len; ++k) {
    const std::size_t start = at;
    while (at < text.size() && blank(at)) ++at;
    if (at == start && k > 0) return std::nullopt;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    const std::size_t digits = at;
    std::int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = std::min<std::int64_t>(value * 10 + (text[at++] - '0'), std::int64_t{1} << 40);
    }
    if (at == digits) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    counts.push_back(static_cast<std::int32_t>(value));
  }
  while (at < text.size() && blank(at)) ++at;
  if (at != text.size()) return std::nullopt;
  return counts;
}

// The report over a length counters file, its standard error captured.
std::string report_of(const std::string& plan, const std::string& hist, bool& failed) {
  const int err = memory_file("");
  dup2(err, 2);
  failed = false;
  try {
    report_step(plan, {hist});
  } catch (const std::runtime_error& error) {
    dup2(saved_stderr, 2);
    expect_clean(error, hist);
    failed = true;
  }
  dup2(saved_stderr, 2);
  std::string text = file_text(err);
  close(err);
  // Without its timestamps.
  std::string kept;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    kept += line.size() > 20 && line[4] == '-' ? line.substr(20) : line;
    kept += '\n';
    start = end + 1;
  }
  return kept;
}

std::string hist_header;  // the header of the counters of the report's plan

void fuzz_hist(std::string_view text, const std::string& path) {
  const std::string plan = (work_dir / "report-plan").string();
  const std::optional<std::string_view> inside = reference_frame(text, hist_header);
  std::optional<std::vector<std::int32_t>> expected;
  if (inside) expected = reference_hist(*inside);
  bool failed = false;
  const std::string report = report_of(plan, path, failed);
  if (failed != !expected.has_value()) {
    finding(failed ? "a good counters file refused" : "a bad counters file accepted", text, "");
  }
  if (!expected) return;
  std::string canonical;
  for (std::int32_t count : *expected) canonical += std::to_string(count) + " ";
  const int fd = memory_file(sealed(hist_header + canonical + "\n"));
  const std::string again = report_of(plan, fd_path(fd), failed);
  close(fd);
  expect_same("counters read otherwise", report, again);
}

// A decimal of at most `most` or, with base 16, hex digits.
bool is_number(std::string_view text, int base, std::uint64_t most) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    const auto d = static_cast<std::uint64_t>(digit);
    if (value > (most - d) / static_cast<std::uint64_t>(base)) return false;
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  return true;
}

std::vector<std::string_view> cut(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// A partial or final list line: id, tab, one or more neighbour:score
// entries separated by commas, a score being what `score` accepts.
template <typename Score>
bool is_list_line(std::string_view line, Score score) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || !is_number(line.substr(0, tab), 10, UINT64_MAX)) {
    return false;
  }
  const std::vector<std::string_view> entries = cut(line.substr(tab + 1), ',');
  return std::all_of(entries.begin(), entries.end(), [&](std::string_view entry) {
    const std::size_t colon = entry.find(':');
    return colon != std::string_view::npos && is_number(entry.substr(0, colon), 10, UINT64_MAX) &&
           score(entry.substr(colon + 1));
  });
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = cut(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::uint64_t id_of(std::string_view line) {
  std::uint64_t id = 0;
  for (char c : line.substr(0, line.find('\t'))) id = id * 10 + static_cast<std::uint64_t>(c - '0');
  return id;
}

// Merges `text` as the one part of a range; the merged lines, or nothing
// when it failed cleanly.
std::optional<std::string> merged(bool cotally, const std::string& path) {
  const int out = memory_file("");
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  std::optional<std::string> result;
  try {
    if (cotally) {
      cotally_merge({path}, part_frame(), out, histogram);
    } else {
      pairweave_merge({path}, part_frame(), out, histogram);
    }
    result = file_text(out);
  } catch (const std::runtime_error& error) {
    expect_clean(error, path);
  }
  close(out);
  return result;
}

// The length of a part file's header line: its format, any job, shard and
// range; npos when `text` starts otherwise.
std::size_t part_header_size(std::string_view text) {
  constexpr std::string_view kStart = "itemshard-part 1 job ";
  const std::size_t end = text.find('\n');
  if (!text.starts_with(kStart) || end == std::string_view::npos) return std::string_view::npos;
  const std::vector<std::string_view> words =
      cut(text.substr(kStart.size(), end - kStart.size()), ' ');
  auto canonical = [](std::string_view w) {
    return is_number(w, 10, UINT64_MAX) && (w.size() == 1 || w[0] != '0');
  };
  const bool good = words.size() == 5 && words[0].size() == 16 &&
                    words[0].find_first_not_of("0123456789abcdef") == std::string_view::npos &&
                    words[1] == "shard" && canonical(words[2]) && words[3] == "range" &&
                    canonical(words[4]);
  return good ? end + 1 : std::string_view::npos;
}

void fuzz_part(bool cotally, std::string_view file, const std::string& path) {
  const std::size_t header = part_header_size(file);
  std::optional<std::string_view> inside;
  if (header != std::string_view::npos) inside = reference_frame(file, file.substr(0, header));
  const std::string_view text = inside.value_or("");
  const std::vector<std::string_view> lines = lines_of(text);
  bool good =
      inside.has_value() && std::all_of(lines.begin(), lines.end(), [&](std::string_view line) {
        if (!cotally) {
          return is_list_line(line,
                              [](std::string_view s) { return is_number(s, 16, UINT32_MAX); });
        }
        return std::count(line.begin(), line.end(), ',') < max_sim_list_len &&
               is_list_line(line, [](std::string_view s) {
                 return !s.empty() &&
                        s.find_first_not_of("0123456789.e+-infa") == std::string::npos;
               });
      });
  std::vector<std::pair<std::uint64_t, std::string_view>> sorted;
  if (good) {
    for (std::string_view line : lines) sorted.emplace_back(id_of(line), line);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A final line is one shard's: each id once.
    for (std::size_t k = 1; cotally && k < sorted.size(); ++k) {
      good &= sorted[k].first != sorted[k - 1].first;
    }
  }
  const std::optional<std::string> out = merged(cotally, path);
  if (out.has_value() != good) {
    finding(good ? "a good part file refused" : "a bad part file accepted", text, "");
  }
  if (!out || !cotally) return;
  // A part of every final line, in id order.
  std::string expected;
  for (const auto& line : sorted) expected += std::string(line.second) + "\n";
  expect_same("merged final lines", *out, expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("OMP_NUM_THREADS", "1", 1);
  saved_stderr = dup(2);
  std::string pattern = (fs::temp_directory_path() / "shard_files_fuzzer.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  work_dir = pattern;
  std::atexit([] { fs::remove_all(work_dir); });
  // A plan for the report over the counters being fuzzed.
  Counts counts;
  counts.parameters.program = Program::kCotally;
  const std::string text = format_plan(make_plan(counts, 1, 1));
  OutputFile plan((work_dir / "report-plan").string());
  plan.write(text);
  plan.commit();
  hist_header = format_frame_header({"hist", 2, parse_plan(text, "plan").job, {{"range", 0}}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const bool whole = (bytes[0] & 0x80) != 0;
  const int reader = (bytes[0] & 0x7f) % 5;
  std::string file(text);
  if (!whole) {
    if (reader == 2) file = hist_header + file;
    if (reader >= 3) file = "itemshard-part 1 job 0000000000000000 shard 0 range 0\n" + file;
    file = sealed(file);
  }
  const int fd = memory_file(file);
  const std::string path = fd_path(fd);
  switch (reader) {
    case 0:
      fuzz_counts(file, path);
      break;
    case 1:
      fuzz_plan(file, path);
      break;
    case 2:
      fuzz_hist(file, path);
      break;
    default:
      fuzz_part(reader == 4, file, path);
  }
  close(fd);
  return 0;
}
