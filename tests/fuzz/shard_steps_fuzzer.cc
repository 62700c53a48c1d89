// Differential fuzzer of the sharded steps. The bytes become a few records
// over one to three input files (the second gzip-compressed at times), and
// the steps run in this process as a driver runs them (count, plan, route,
// compute, merge, report) with one to four shards and merge ranges, for
// pairweave or cotally. The merged lines must be the single run's standard
// output byte for byte, and the report its standard error but for the
// timestamps, with the same exit status.
//
// Layout: byte 0 the program (bit 0), shards (bits 1-2), merge ranges
// (bits 3-4), gzip (bit 5) and threads (bit 6); byte 1 the two parameters
// (bits 0-2 and 3-5) and the tokens a cotally shard's pass holds (bits 6-7:
// as many as it likes, or few enough that its sources take many passes). Then, byte by byte: 0xFF
// ends a record, 0xFE ends an input file, 0xFD n is a record of 2n + 2 items not met before, 0xFC n
// repeats the last record n % 64 times, and any other byte with the next
// is one token: the first names the item (a few ids at the edges of the
// id space, or one of a few thousand), the second the score.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cotally/driver.h"
#include "pairweave/driver.h"
#include "shard/steps.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

const char* const kAlphas[] = {"1", "0.5", "-2", "0", "nan", "2", "1e-30", "inf"};
const char* const kThresholds[] = {"0", "0.3", "0.5", "-1", "nan", "0.75", "1", "-inf"};
const std::uint64_t kPassTokens[] = {0, 1, 16, 256};
const char* const kScores[] = {"0.75", "0.5",   "0.25", "1", "0",     "-1",    "nan", "inf",
                               "-inf", "1e-40", "0.3",  "2", "0.875", "0.625", "3.5", "1e30"};
const std::uint64_t kEdgeIds[] = {0,
                                  1,
                                  2,
                                  3,
                                  4,
                                  5,
                                  6,
                                  7,
                                  (std::uint64_t{1} << 32) - 2,
                                  (std::uint64_t{1} << 32) - 1,
                                  std::uint64_t{1} << 32,
                                  (std::uint64_t{1} << 32) + 1,
                                  (std::uint64_t{1} << 63) - 1,
                                  std::uint64_t{1} << 63,
                                  UINT64_MAX - 1,
                                  UINT64_MAX};

// The most text that repeated records may bring the input files to.
constexpr std::size_t kMostText = 16 << 10;

struct Layout {
  bool cotally;
  std::uint32_t shards;
  std::uint32_t merges;
  bool gzip;
  int threads;
  std::string p1, p2;
  std::uint64_t pass_tokens;
  std::vector<std::string> files;  // the text of each input file
};

Layout layout_of(const std::uint8_t* bytes, std::size_t size) {
  Layout layout;
  layout.cotally = (bytes[0] & 1) != 0;
  layout.shards = 1 + ((bytes[0] >> 1) & 3);
  layout.merges = 1 + ((bytes[0] >> 3) & 3);
  layout.gzip = (bytes[0] & 0x20) != 0;
  layout.threads = 1 + ((bytes[0] >> 6) & 1);
  layout.p1 = layout.cotally ? kThresholds[bytes[1] & 7] : kAlphas[bytes[1] & 7];
  layout.p2 = kThresholds[(bytes[1] >> 3) & 7];
  layout.pass_tokens = kPassTokens[bytes[1] >> 6];
  layout.files.emplace_back();
  auto text_size = [](const Layout& l) {
    std::size_t total = 0;
    for (const std::string& file : l.files) total += file.size();
    return total;
  };
  std::string record;  // the tokens of the record being made
  std::string last;    // the last record line
  std::uint64_t fresh = 100000;
  auto end_record = [&] {
    last = "{" + record + "}\n";
    layout.files.back() += last;
    record.clear();
  };
  for (std::size_t k = 2; k < size; ++k) {
    const std::uint8_t b = bytes[k];
    if (b == 0xFF) {
      end_record();
    } else if (b == 0xFE) {
      if (!record.empty()) end_record();
      if (layout.files.size() < 3) layout.files.emplace_back();
    } else if (b == 0xFD && k + 1 < size) {
      if (!record.empty()) end_record();
      const unsigned n = 2u * bytes[++k] + 2u;
      for (unsigned j = 0; j < n; ++j) {
        record += (j > 0 ? ",\"" : "\"") + std::to_string(fresh++) + "\":" + kScores[j % 4];
      }
      end_record();
    } else if (b == 0xFC && k + 1 < size) {
      if (!record.empty()) end_record();
      // Repeats of a long record multiply the kernel's work by the square
      // of the users sharing its items: they stop at a size that keeps one
      // input well under a second.
      for (unsigned n = bytes[++k] % 64; n > 0 && text_size(layout) + last.size() <= kMostText;
           --n) {
        layout.files.back() += last;
      }
    } else if (k + 1 < size) {
      const std::uint8_t s = bytes[++k];
      const std::uint64_t item = b < 16 ? kEdgeIds[b] : 1000 + std::uint64_t{b} * 16 + (s >> 4);
      if (!record.empty()) record += ',';
      record += "\"" + std::to_string(item) + "\":" + kScores[s & 15];
    }
  }
  if (!record.empty()) end_record();
  return layout;
}

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

int saved_fds[3] = {-1, -1, -1};

// Runs `run` with `input` on standard input and both output streams
// captured; an exception is a finding.
Captured capture(std::string_view input, const std::function<int()>& run) {
  const int fds[3] = {memory_file(input), memory_file(""), memory_file("")};
  for (int k = 0; k < 3; ++k) dup2(fds[k], k);
  Captured result;
  std::string failure;
  try {
    result.status = run();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  for (int k = 0; k < 3; ++k) dup2(saved_fds[k], k);
  if (!failure.empty()) finding("a step failed", failure, "");
  result.out = file_text(fds[1]);
  result.err = file_text(fds[2]);
  for (int fd : fds) close(fd);
  return result;
}

// The timestamps of standard error, each "dddd-dd-dd dd:dd:dd", as one mark.
std::string mask_timestamps(const std::string& text) {
  static constexpr std::string_view kShape = "0000-00-00 00:00:00";
  std::string masked;
  for (std::size_t pos = 0; pos < text.size();) {
    bool stamp = pos + kShape.size() <= text.size();
    for (std::size_t k = 0; stamp && k < kShape.size(); ++k) {
      const char c = text[pos + k];
      stamp = kShape[k] == '0' ? c >= '0' && c <= '9' : c == kShape[k];
    }
    masked += stamp ? std::string("<time>") : std::string(1, text[pos]);
    pos += stamp ? kShape.size() : 1;
  }
  return masked;
}

void write_file(const fs::path& path, const std::string& text, bool gzip) {
  if (!gzip) {
    const int fd = memory_file(text);
    fs::copy_file(fd_path(fd), path);
    close(fd);
    return;
  }
  gzFile gz = gzopen(path.c_str(), "wb");
  if (gz == nullptr) std::abort();
  if (!text.empty() && gzwrite(gz, text.data(), static_cast<unsigned>(text.size())) == 0) {
    std::abort();
  }
  gzclose(gz);
}

void expect_status(const char* step, int status, int expected) {
  if (status != expected) finding(step, std::to_string(status), std::to_string(expected));
}

// Runs every step over `files` in `dir`; the merged lines, and the
// report's run.
Captured run_steps(const Layout& layout, const fs::path& dir, const std::vector<std::string>& files,
                   int single_status) {
  const std::string program = layout.cotally ? "cotally" : "pairweave";
  Parameters parameters;
  if (!parse_parameters(program, layout.p1.c_str(), layout.p2.c_str(), parameters)) std::abort();
  const std::string plan = (dir / "plan").string();
  std::vector<std::string> counts;
  for (std::size_t f = 0; f < files.size(); ++f) {
    counts.push_back((dir / ("counts-" + std::to_string(f))).string());
    expect_status("count", count_step(parameters, counts.back(), files[f]), 0);
  }
  // A single run that ends with 255 ends so at the plan too.
  expect_status("plan", plan_step(layout.shards, layout.merges, plan, counts),
                single_status == 255 ? 255 : 0);
  for (std::size_t f = 0; f < files.size(); ++f) {
    const fs::path routed = dir / ("routed-" + std::to_string(f));
    fs::create_directory(routed);
    expect_status("route", route_step(plan, routed.string(), files[f]), 0);
  }
  for (std::uint32_t k = 0; k < layout.shards; ++k) {
    const fs::path parts = dir / ("parts-" + std::to_string(k));
    fs::create_directory(parts);
    std::vector<std::string> routed;
    for (std::size_t f = 0; f < files.size(); ++f) {
      routed.push_back(
          (dir / ("routed-" + std::to_string(f)) / ("shard-" + std::to_string(k))).string());
    }
    expect_status("compute", compute_step(plan, k, parts.string(), routed, layout.pass_tokens), 0);
  }
  std::string merged;
  std::vector<std::string> hists;
  for (std::uint32_t r = 0; r < layout.merges; ++r) {
    const std::string out = (dir / ("out-" + std::to_string(r))).string();
    std::vector<std::string> parts;
    for (std::uint32_t k = 0; k < layout.shards; ++k) {
      parts.push_back(
          (dir / ("parts-" + std::to_string(k)) / ("part-" + std::to_string(r))).string());
    }
    expect_status("merge", merge_step(plan, r, out, parts), 0);
    merged += read_whole_file(out);
    hists.push_back(out + ".hist");
  }
  Captured report = capture("", [&] { return report_step(plan, hists); });
  report.out = merged;
  return report;
}

fs::path work_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int k = 0; k < 3; ++k) saved_fds[k] = dup(k);
  std::string pattern = (fs::temp_directory_path() / "shard_steps_fuzzer.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  work_dir = pattern;
  std::atexit([] { fs::remove_all(work_dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const Layout layout = layout_of(bytes, size);
  setenv("OMP_NUM_THREADS", std::to_string(layout.threads).c_str(), 1);
  fs::remove_all(work_dir / "run");
  const fs::path dir = work_dir / "run";
  fs::create_directory(dir);
  std::vector<std::string> files;
  std::string whole;
  for (std::size_t f = 0; f < layout.files.size(); ++f) {
    const bool gzip = layout.gzip && f == 1;
    files.push_back((dir / ("input-" + std::to_string(f) + (gzip ? ".gz" : ""))).string());
    write_file(files.back(), layout.files[f], gzip);
    whole += layout.files[f];
  }
  std::vector<std::string> words = {layout.cotally ? "cotally" : "pairweave", layout.p1, layout.p2,
                                    "0"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const Captured single = capture(whole, [&] {
    return layout.cotally ? run_cotally(4, argv.data())
                          : run_pairweave(4, argv.data(), compute_sim_matrix);
  });
  const Captured sharded = run_steps(layout, dir, files, single.status);
  expect_status("report", sharded.status, single.status);
  expect_same("merged lines", sharded.out, single.out);
  expect_same("report", mask_timestamps(sharded.err), mask_timestamps(single.err));
  return 0;
}
