// gen_records: writes deterministic synthetic record lines to standard
// output, and a one-line summary of them to standard error.
//
//   gen_records [S|M|L|stream] [--users N] [--items N] [--mean X]
//               [--exact K] [--seed N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/record_gen.h"

namespace {

const char kUsage[] =
    "usage: gen_records [S|M|L|stream] [--users N] [--items N] [--mean X] [--exact K] [--seed "
    "N]\n";

// A preset overwrites just the fields it names, and parse_args applies arguments from left to
// right, so later ones win: "M --users 1000" gives 1000 users over 50000 items, while "--users
// 1000 M" gives 200000 users.
bool apply_size(const std::string& size, RecordShape& shape) {
  if (size == "S") {
    shape.users = 20000, shape.items = 5000, shape.mean_length = 15;
  } else if (size == "M") {
    shape.users = 200000, shape.items = 50000, shape.mean_length = 20;
  } else if (size == "L") {
    shape.users = 1000000, shape.items = 200000, shape.mean_length = 25;
  } else if (size == "stream") {
    shape.users = 10000000, shape.items = 100, shape.exact_length = 10;
  } else {
    return false;
  }
  return true;
}

// An empty text leaves `end` on its terminator and would pass the *end test, hence the separate
// check of *text. strtoull also accepts a leading minus and wraps the value, so "-1" has to be
// refused by its first character.
bool parse_uint(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return *text != '\0' && *end == '\0' && text[0] != '-';
}

// Fills `shape` from the command line; false on anything unexpected.
bool parse_args(int argc, char** argv, RecordShape& shape) {
  for (int k = 1; k < argc; ++k) {
    std::string flag = argv[k];
    if (flag.rfind("--", 0) != 0) {
      if (!apply_size(flag, shape)) return false;
      continue;
    }
    if (k + 1 >= argc) return false;
    const char* text = argv[++k];
    std::uint64_t value = 0;
    if (flag == "--mean") {
      char* end = nullptr;
      shape.mean_length = std::strtod(text, &end);
      // Written as a negated comparison so that NaN, which strtod accepts, is refused too. An
      // empty value parses as 0 and fails the same test.
      if (*end != '\0' || !(shape.mean_length >= 1)) return false;
      continue;
    }
    if (!parse_uint(text, value)) return false;
    if (flag == "--users") {
      shape.users = value;
    } else if (flag == "--items" && value <= UINT32_MAX) {
      shape.items = static_cast<std::uint32_t>(value);
    } else if (flag == "--exact" && value <= UINT32_MAX) {
      shape.exact_length = static_cast<std::uint32_t>(value);
    } else if (flag == "--seed") {
      shape.seed = value;
    } else {
      return false;
    }
  }
  // These checks wait until all arguments are read, since any of them may change the shape. With
  // one item the length cap, items / 2, would be 0.
  if (shape.items < 2) return false;
  if (shape.exact_length == 0) return shape.mean_length >= 1;
  // Distinct draws by rejection stay cheap only well inside the catalogue.
  return shape.exact_length <= shape.items / 2;
}

}  // namespace

int main(int argc, char** argv) {
  RecordShape shape;
  if (argc < 2 || !parse_args(argc, argv, shape)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The user count only bounds the loop below, so with the rest of the shape equal a shorter run
  // is a prefix of a longer one.
  RecordGenerator gen = make_record_generator(shape);
  std::string out;
  for (std::uint64_t u = 0; u < shape.users; ++u) {
    append_record(gen, out);
    // Records are gathered into writes of about 1 MiB; the remainder is written after the loop.
    if (out.size() >= (1 << 20)) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
      out.clear();
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
  // stdio may still hold data that fwrite accepted, so a write error can first show here, before
  // the summary is printed.
  if (std::fflush(stdout) != 0) return 1;
  const GenStats& s = gen.stats;
  std::fprintf(
      stderr,
      "records %llu tokens %llu mean_length %.2f max_length %llu repeated %.2f%% "
      "pair_steps %llu bytes %llu\n",
      static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.tokens),
      s.records ? static_cast<double>(s.tokens) / static_cast<double>(s.records) : 0.0,
      static_cast<unsigned long long>(s.max_length),
      s.tokens ? 100.0 * static_cast<double>(s.repeated_tokens) / static_cast<double>(s.tokens)
               : 0.0,
      static_cast<unsigned long long>(s.pair_steps), static_cast<unsigned long long>(s.bytes));
  return 0;
}
