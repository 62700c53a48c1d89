#include "bench/record_gen.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr std::uint64_t kMaxId = 1000000000000ULL;  // 10^12
constexpr std::uint64_t kMaxLength = 1000;
// Spread of the log-normal lengths (sigma of the underlying normal).
constexpr double kSigma = 1.0;

// Standard normal by the Irwin-Hall sum of twelve uniforms: close enough
// for record lengths, and free of log and cos.
double next_normal(Rng& rng) {
  double sum = 0;
  for (int k = 0; k < 12; ++k) sum += next_unit(rng);
  return sum - 6.0;
}

// E[e^(s z)] for the Irwin-Hall z above: (sinh(s / 2) / (s / 2))^12, close to
// e^(s^2 / 2). Dividing by it makes the lengths average the requested mean.
double normal_exp_mean(double s) {
  double one = (portable_exp(s / 2) - portable_exp(-s / 2)) / s;
  double result = 1;
  for (int k = 0; k < 12; ++k) result *= one;
  return result;
}

// x^(-51/64), about x^-0.8, from square roots alone: sqrt is exactly rounded
// by IEEE-754 everywhere, the platform's pow is not.
double zipf_weight(double x) {
  double r2 = std::sqrt(x);    // x^(1/2)
  double r4 = std::sqrt(r2);   // x^(1/4)
  double r8 = std::sqrt(r4);   // x^(1/8)
  double r16 = std::sqrt(r8);  // x^(1/16)
  double r32 = std::sqrt(r16);
  double r64 = std::sqrt(r32);
  return 1.0 / (r2 * r4 * r32 * r64);  // 32 + 16 + 2 + 1 = 51 sixty-fourths
}

std::uint32_t draw_rank(RecordGenerator& gen) {
  double u = next_unit(gen.rng) * gen.cumulative.back();
  auto it = std::upper_bound(gen.cumulative.begin(), gen.cumulative.end(), u);
  auto rank = static_cast<std::uint32_t>(it - gen.cumulative.begin());
  return std::min<std::uint32_t>(rank, gen.shape.items - 1);
}

std::uint64_t draw_length(RecordGenerator& gen) {
  if (gen.shape.exact_length != 0) return gen.shape.exact_length;
  double z = next_normal(gen.rng);
  double x = gen.shape.mean_length * portable_exp(kSigma * z) / normal_exp_mean(kSigma) + 0.5;
  std::uint64_t cap = std::min<std::uint64_t>(kMaxLength, gen.shape.items / 2);
  if (x < 1) return 1;
  if (x >= static_cast<double>(cap)) return cap;
  return static_cast<std::uint64_t>(x);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

Rng make_rng(std::uint64_t seed) {
  Rng rng;
  for (std::uint64_t& word : rng.s) word = splitmix64(seed);
  return rng;
}

std::uint64_t next_u64(Rng& rng) {
  std::uint64_t* s = rng.s;
  std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

double next_unit(Rng& rng) { return static_cast<double>(next_u64(rng) >> 11) * 0x1.0p-53; }

std::uint64_t uniform_below(Rng& rng, std::uint64_t n) {
  std::uint64_t floor = (0 - n) % n;  // 2^64 mod n: values below it would bias
  for (;;) {
    std::uint64_t x = next_u64(rng);
    if (x >= floor) return x % n;
  }
}

double portable_exp(double x) {
  // x = k ln2 + r with |r| <= ln2 / 2; e^r by its Taylor series.
  constexpr double kLn2 = 0.6931471805599453;
  double k = std::floor(x / kLn2 + 0.5);
  double r = x - k * kLn2;
  double sum = 1;
  for (int n = 17; n >= 1; --n) sum = 1 + sum * r / n;
  return std::ldexp(sum, static_cast<int>(k));
}

void append_score(std::string& out, Rng& rng) {
  constexpr std::uint64_t kScale = 1000000000000000000ULL;  // the value is u / 10^18
  for (;;) {
    std::uint64_t x = next_u64(rng) >> 4;
    if (x >= kScale - 1) continue;
    std::uint64_t u = x + 1;  // 1 .. 10^18 - 1
    int digits = 0;
    for (std::uint64_t v = u; v != 0; v /= 10) ++digits;
    int exponent = digits - 19;  // the value lies in [10^exponent, 10^(exponent+1))
    std::uint64_t mantissa;      // six significant digits, 100000 .. 999999
    if (digits > 6) {
      std::uint64_t unit = 1;
      for (int k = 0; k < digits - 6; ++k) unit *= 10;
      mantissa = u / unit;
      if (2 * (u % unit) >= unit) ++mantissa;
      if (mantissa == 1000000) {
        mantissa = 100000;
        ++exponent;
      }
    } else {
      mantissa = u;
      for (int k = digits; k < 6; ++k) mantissa *= 10;
    }
    if (exponent >= 0) continue;  // rounded up to 1: not inside (0, 1)
    char six[7];
    std::to_chars(six, six + 6, mantissa);
    int kept = 6;
    while (kept > 1 && six[kept - 1] == '0') --kept;
    if (exponent >= -4) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(six, static_cast<std::size_t>(kept));
    } else {
      out.push_back(six[0]);
      if (kept > 1) {
        out.push_back('.');
        out.append(six + 1, static_cast<std::size_t>(kept - 1));
      }
      out.append("e-");
      if (-exponent < 10) out.push_back('0');
      append_uint(out, static_cast<std::uint64_t>(-exponent));
    }
    return;
  }
}

RecordGenerator make_record_generator(const RecordShape& shape) {
  RecordGenerator gen;
  gen.shape = shape;
  gen.rng = make_rng(shape.seed);
  gen.cumulative.resize(shape.items);
  double total = 0;
  for (std::uint32_t r = 0; r < shape.items; ++r) {
    total += zipf_weight(static_cast<double>(r) + 1);
    gen.cumulative[r] = total;
  }
  // Draw order is a random order, so rank r simply takes the r-th new id.
  std::unordered_set<std::uint64_t> taken;
  gen.ids.reserve(shape.items);
  while (gen.ids.size() < shape.items) {
    std::uint64_t id = 1 + uniform_below(gen.rng, kMaxId);
    if (taken.insert(id).second) gen.ids.push_back(id);
  }
  gen.seen.assign(shape.items, 0);
  return gen;
}

void append_record(RecordGenerator& gen, std::string& out) {
  std::size_t start = out.size();
  std::uint64_t length = draw_length(gen);
  std::uint64_t stamp = ++gen.stats.records;
  gen.record.clear();
  out.push_back('{');
  for (std::uint64_t t = 0; t < length; ++t) {
    std::uint32_t rank;
    if (gen.shape.exact_length == 0 && t > 0 && uniform_below(gen.rng, 100) == 0) {
      rank = gen.record[uniform_below(gen.rng, t)];
      ++gen.stats.repeated_tokens;
    } else {
      do {
        rank = draw_rank(gen);
      } while (gen.seen[rank] == stamp);
      gen.seen[rank] = stamp;
    }
    gen.record.push_back(rank);
    if (t > 0) out.push_back(',');
    out.push_back('"');
    append_uint(out, gen.ids[rank]);
    out.append("\":");
    append_score(out, gen.rng);
  }
  out.append("}\n");
  gen.stats.tokens += length;
  gen.stats.pair_steps += length * length;
  gen.stats.max_length = std::max(gen.stats.max_length, length);
  gen.stats.bytes += out.size() - start;
}
