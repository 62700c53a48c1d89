// itemshard: the steps of a sharded run of pairweave or cotally, which any
// engine able to run commands can drive.
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shard/defaults.h"
#include "shard/steps.h"
#include "utils/guarded_main.h"
#include "utils/run_log.h"

namespace {

constexpr const char* kUsage =
    "usage: itemshard count PROGRAM P1 P2 -o COUNTS [--bytes A-B] FILE\n"
    "       itemshard plan --shards S [--merges M] -o PLAN COUNTS...\n"
    "       itemshard route PLAN -o DIR [--bytes A-B] FILE\n"
    "       itemshard compute PLAN K [--pass-tokens N] -o DIR ROUTED...\n"
    "       itemshard merge PLAN R -o OUT PARTS...\n"
    "       itemshard report PLAN HISTS...\n";

// The words of a command line: its options (-o, --shards, --merges,
// --bytes, --pass-tokens) and the rest in order.
struct Words {
  // Empty stands for no -o; run() makes no difference between the two.
  std::string out;
  // In `shards`, `merges` and `pass_tokens`, 0 means not given, since the accepted values start at
  // 1.
  long shards = 0;
  long merges = 0;
  ByteRange range;
  // Kept apart from `range` because an explicit 0-18446744073709551615 equals the default. It also
  // makes a second --bytes an error.
  bool has_range = false;
  long pass_tokens = 0;
  std::vector<std::string> rest;
  // Only ever cleared: a later good option does not make up for an earlier bad one.
  bool ok = true;
  std::string past_bound;  // a count past kMostCount, as "--shards N"
};

// A decimal in [least, most]; nothing else may follow.
bool parse_number(const char* text, long least, long most, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  // The test for empty text is needed because strtol stops at its terminator, which would
  // otherwise pass as 0. Values too large for a long come back as LONG_MAX, and `value` is written
  // even when the result is false.
  return *text != '\0' && *end == '\0' && value >= least && value <= most;
}

bool parse_count(const char* text, long& value) { return parse_number(text, 1, kMostCount, value); }

// A decimal with nothing after it, below 2^64.
bool parse_offset(std::string_view text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Unlike strtol, from_chars takes no leading blanks or plus sign and reports overflow as an
  // error.
  return !text.empty() && error == std::errc() && stop == end;
}

// "A-B": the lines that start in bytes [A, B) of a plain file, A <= B.
bool parse_range(const std::string& text, ByteRange& range) {
  // Cuts at the first dash: "100-200" gives [100, 200) and "5-5" an empty range. "100-" and "-200"
  // fail for an empty side, "1-2-3" because "2-3" is no number.
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  const std::string_view view = text;
  return parse_offset(view.substr(0, dash), range.begin) &&
         parse_offset(view.substr(dash + 1), range.end) && range.begin <= range.end;
}

Words split_words(int argc, char** argv) {
  Words words;
  // Starts after the program name and the step. An option that takes a value consumes the next
  // word whatever it looks like.
  for (int k = 2; k < argc; ++k) {
    const std::string word = argv[k];
    const bool has_value = k + 1 < argc;
    if (word == "-o" && has_value) {
      words.out = argv[++k];
    } else if ((word == "--shards" || word == "--merges") && has_value) {
      const char* text = argv[++k];
      long& count = word == "--shards" ? words.shards : words.merges;
      words.ok &= parse_count(text, count);
      long value = 0;
      // parse_count has already cleared `ok`; this second reading tells a count that is too large
      // from one that is malformed. A number beyond long is clamped to LONG_MAX and so still lands
      // here, quoted as typed.
      if (parse_number(text, kMostCount + 1, LONG_MAX, value)) words.past_bound = word + " " + text;
    } else if (word == "--bytes" && has_value && !words.has_range) {
      words.has_range = true;
      words.ok &= parse_range(argv[++k], words.range);
    } else if (word == "--pass-tokens" && has_value) {
      // Reached by an option that is the last word, with no value after it, or by a repeated
      // --bytes.
      words.ok &= parse_number(argv[++k], 1, kMostPassTokens, words.pass_tokens);
    } else if (word == "-o" || word == "--shards" || word == "--merges" ||
               word == "--pass-tokens" || word == "--bytes") {
      words.ok = false;
    } else {
      words.rest.push_back(word);
    }
  }
  return words;
}

int usage() {
  write_stderr(kUsage);
  return 2;
}

// Picks the step by its name together with the shape of its words, and returns the step's own
// status. A known step with the wrong words matches no branch and falls through to usage().
int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string step = argv[1];
  Words w = split_words(argc, argv);
  // Must come before the test of `ok`, which is false here too, or the usage text would replace
  // the message about the bound.
  if (!w.past_bound.empty()) {
    write_stderr("itemshard: " + w.past_bound + ": at most " + std::to_string(kMostCount) + "\n");
    return 2;
  }
  if (!w.ok || (w.pass_tokens != 0 && step != "compute")) return usage();
  const bool has_out = !w.out.empty();
  if (w.has_range && step != "count" && step != "route") return usage();
  long index = 0;
  // The four words are PROGRAM, P1, P2 and FILE.
  if (step == "count" && has_out && w.rest.size() == 4) {
    Parameters parameters;
    if (!parse_parameters(w.rest[0], w.rest[1].c_str(), w.rest[2].c_str(), parameters)) {
      return usage();
    }
    return count_step(parameters, w.out, w.rest[3], w.range);
  }
  if (step == "plan" && has_out && w.shards > 0 && !w.rest.empty()) {
    // Without --merges the number of merge ranges follows from the number of shards.
    const long merges = w.merges > 0 ? w.merges : default_merges(w.shards);
    return plan_step(static_cast<std::uint32_t>(w.shards), static_cast<std::uint32_t>(merges),
                     w.out, w.rest);
  }
  if (step == "route" && has_out && w.rest.size() == 2)
    return route_step(w.rest[0], w.out, w.rest[1], w.range);
  // K and R count from 0.
  if (w.rest.size() >= 3 && has_out && parse_number(w.rest[1].c_str(), 0, kMostCount, index)) {
    std::vector<std::string> files(w.rest.begin() + 2, w.rest.end());
    const auto k = static_cast<std::uint32_t>(index);
    if (step == "compute") {
      // Without --pass-tokens the step receives 0.
      return compute_step(w.rest[0], k, w.out, files, static_cast<std::uint64_t>(w.pass_tokens));
    }
    if (step == "merge") return merge_step(w.rest[0], k, w.out, files);
  }
  // The one step that refuses -o. PLAN alone is accepted and gives an empty list of files.
  if (step == "report" && !has_out && !w.rest.empty()) {
    return report_step(w.rest[0], std::vector<std::string>(w.rest.begin() + 1, w.rest.end()));
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return run_guarded(run, argc, argv); }
