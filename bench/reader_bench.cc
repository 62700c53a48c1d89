// Micro-benchmark of the record reader alone, over realistic record lines
// from the benchmark generator (M-sized catalogue and lengths).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/record_gen.h"
#include "utils/io/line_reader.h"
#include "utils/records/record_line.h"

namespace {

// About 16 MB of lines: more than the caches hold, as in a real run.
std::string make_lines() {
  RecordShape shape;
  // The seed keeps its default, so every run measures the same bytes.
  shape.users = 40000;
  shape.items = 50000;
  shape.mean_length = 20;
  RecordGenerator gen = make_record_generator(shape);
  std::string text;
  for (std::uint64_t u = 0; u < shape.users; ++u) append_record(gen, text);
  return text;
}

const std::string& lines() {
  // Built on the first call and then shared by both benchmarks; it is never modified, so views
  // into it stay valid.
  static const std::string text = make_lines();
  return text;
}

void BM_decode_record_line(benchmark::State& state) {
  const std::string& text = lines();
  std::vector<std::string_view> views;
  // Splitting happens before the timed loop, which leaves decoding as the only work measured. Each
  // generated record ends in a newline, so stopping at npos drops nothing.
  for (std::size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos; from = to + 1) {
    views.emplace_back(text.data() + from, to - from);
  }
  std::vector<ItemScore> decoded;
  for (auto _ : state) {
    for (std::string_view line : views) {
      // Clearing keeps the capacity, so the vector need not grow afresh for each line.
      decoded.clear();
      decode_record_line(line, decoded);
      benchmark::DoNotOptimize(decoded.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_decode_record_line)->Unit(benchmark::kMillisecond);

// Reading lines from a file descriptor as well, from a temporary file.
void BM_read_and_decode(benchmark::State& state) {
  const std::string& text = lines();
  std::FILE* file = std::tmpfile();
  // The flush matters because the reader uses the raw descriptor, which does not see bytes still
  // in the stdio buffer.
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
      std::fflush(file) != 0) {
    state.SkipWithError("cannot write a temporary file");
    return;
  }
  int fd = fileno(file);
  std::string_view line;
  std::vector<ItemScore> decoded;
  for (auto _ : state) {
    // The previous pass left the offset at the end of the file; without the rewind later
    // iterations would read nothing. The seek and the reader's construction are part of the
    // measured time.
    lseek(fd, 0, SEEK_SET);
    RecordReader reader = make_record_reader(fd);
    while (read_record_line(reader, line)) {
      decoded.clear();
      decode_record_line(line, decoded);
      benchmark::DoNotOptimize(decoded.data());
    }
  }
  // This also closes `fd` and deletes the temporary file, so it has to come after the last read.
  std::fclose(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_read_and_decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
