// Deterministic synthetic record lines for benchmarks: the same shape gives
// the same bytes on every IEEE-754 machine, since only integer arithmetic,
// + - * / and sqrt (all exactly rounded) are used; no library distribution.
#ifndef BENCH_RECORD_GEN_H_
#define BENCH_RECORD_GEN_H_

#include <cstdint>
#include <string>
#include <vector>

// What to generate. Record lengths are log-normal around `mean_length`
// (capped at 1000 and at half the catalogue) unless `exact_length` is set,
// in which case every record holds exactly that many distinct items.
struct RecordShape {
  std::uint64_t users = 0;
  std::uint32_t items = 0;
  double mean_length = 0;
  std::uint32_t exact_length = 0;  // 0: log-normal lengths with repeats
  std::uint64_t seed = 1;
};

// xoshiro256** seeded through splitmix64.
struct Rng {
  std::uint64_t s[4];
};

Rng make_rng(std::uint64_t seed);
std::uint64_t next_u64(Rng& rng);
// Uniform in [0, 1), 53 bits.
double next_unit(Rng& rng);
// Uniform in [0, n), n > 0, without modulo bias.
std::uint64_t uniform_below(Rng& rng, std::uint64_t n);

// e^x from + - * / and an exact power-of-two scaling, so that it gives the
// same bits everywhere (the platform's exp need not).
double portable_exp(double x);

// Appends a score uniform in (0, 1) as %g with 6 significant digits would
// print it ("0.123457", "0.0123457", "1.2e-05").
void append_score(std::string& out, Rng& rng);

// Running totals of what was generated.
struct GenStats {
  std::uint64_t records = 0;
  std::uint64_t tokens = 0;
  std::uint64_t repeated_tokens = 0;  // tokens repeating an item of their record
  std::uint64_t pair_steps = 0;       // sum of squared record lengths
  std::uint64_t max_length = 0;
  std::uint64_t bytes = 0;
};

struct RecordGenerator {
  RecordShape shape;
  Rng rng;
  std::vector<double> cumulative;     // Zipf weights of the popularity ranks, summed
  std::vector<std::uint64_t> ids;     // popularity rank -> sparse item id
  std::vector<std::uint64_t> seen;    // rank -> 1 + last record that drew it
  std::vector<std::uint32_t> record;  // scratch: the current record's ranks
  GenStats stats;
};

// Item popularity follows rank^-0.8 (exactly 51/64); ranks map to distinct
// sparse ids in [1, 10^12] through a fixed random permutation.
RecordGenerator make_record_generator(const RecordShape& shape);

// Appends the next record line, newline included: {"id":score,...}.
void append_record(RecordGenerator& gen, std::string& out);

#endif  // BENCH_RECORD_GEN_H_
