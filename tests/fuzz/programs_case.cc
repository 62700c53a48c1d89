#include "tests/fuzz/programs_case.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "cotally/cotally.h"
#include "cotally/tally_cells.h"
#include "utils/records/id_index.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

// A selector byte of 255 takes the value's bits from the next four bytes.
constexpr std::uint8_t kRawSelector = 255;

const float kThresholds[] = {0.5f,  0.0f, -0.0f, 0.25f, 0.1f,   -1.0f, 1.0f,   0.9f,
                             -kInf, kInf, kNan,  0.75f, 1e-30f, 3e38f, -3e38f, 0.3f};
const float kAlphas[] = {1.0f, 0.0f, -0.0f, -1.0f, -2.0f, -3.0f, 0.5f, 2.0f,  1e-7f,
                         kNan, kInf, -kInf, -0.5f, 3.0f,  -2.5f, 0.1f, 1e30f, -1e-30f};
// Scores at and around the thresholds above, and at the ends of float.
const float kScores[] = {1.0f,  0.9f, 0.75f, 0.5f,   0.25f, 0.1f, 0.0f,  -0.0f, 2.0f,  -1.0f,
                         1e-7f, 3.5f, kTiny, -kTiny, 1e38f, kMax, -kMax, kInf,  -kInf, kNan,
                         -kNan, 0.3f, 0.2f,  1e-30f, -0.5f, 0.6f, 1.5f,  0.125f};
// Ids where cotally's key halves and the sign bit lie.
const ItemId kEdgeIds[] = {4294967295ULL,
                           4294967296ULL,
                           4294967297ULL,
                           4294967299ULL,
                           3ULL << 32,
                           1ULL << 63,
                           (1ULL << 63) + 1,
                           (1ULL << 63) - 1,
                           UINT64_MAX,
                           UINT64_MAX - 1,
                           (1ULL << 32) + (1ULL << 31)};

// Few small ids, so that items meet in many records.
constexpr std::uint8_t kSmallIds = 24;

// Work the plain references may take on one input: their loops over pairs
// of records' items and of common users are quadratic.
constexpr double kCotallyBudget = 1.5e4;
constexpr double kPairweaveBudget = 1e6;
constexpr std::size_t kMaxTokens = 4000;

template <std::size_t N>
float pick(const float (&table)[N], std::uint8_t selector) {
  return table[selector % N];
}

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool done() const { return at >= size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::uint64_t next_bits(int bytes) {
    std::uint64_t bits = 0;
    for (int k = 0; k < bytes; ++k) bits = bits << 8 | next();
    return bits;
  }
  float raw_float() { return std::bit_cast<float>(static_cast<std::uint32_t>(next_bits(4))); }
};

template <std::size_t N>
float read_value(Bytes& bytes, const float (&table)[N]) {
  std::uint8_t selector = bytes.next();
  return selector == kRawSelector ? bytes.raw_float() : pick(table, selector);
}

TallyKnobs read_knobs(std::uint8_t bits) {
  static const std::size_t budgets[] = {kDefaultTokenBudget, 1, 3, 5, 64, 16, 2,
                                        kDefaultTokenBudget};
  static const std::uint32_t limits[] = {kTallyCountLimit, 1, 5, 2};
  static const std::size_t dense[] = {kDenseItems, 0, 8, 16};
  return {budgets[bits & 7], (bits >> 3 & 1) != 0, limits[bits >> 4 & 3], dense[bits >> 6 & 3]};
}

ItemId read_id(Bytes& bytes) {
  std::uint8_t b = bytes.next();
  if (b < 192) return b % kSmallIds;
  if (b < 224) return kEdgeIds[(b - 192) % std::size(kEdgeIds)];
  if (b < kRawSelector) return ItemId{1000} + (b - 224);
  return bytes.next_bits(8);
}

float read_score(Bytes& bytes, const ProgramsCase& c) {
  std::uint8_t b = bytes.next();
  switch (b) {
    case 249:
      return c.threshold;
    case 250:
      return c.threshold1;
    case 251:
      return c.threshold2;
    case 252:
      return std::nextafter(c.threshold, kInf);
    case 253:
      return std::nextafter(c.threshold1, kInf);
    case 254:
      return std::nextafter(c.threshold2, -kInf);
    case kRawSelector:
      return bytes.raw_float();
    default:
      return pick(kScores, b);
  }
}

// Header byte 00xxxxxx or 01xxxxxx: that many tokens of an id and a score;
// 10xxxxxx: a run of consecutive ids from a base, scores alternating
// between two; 110xxxxx: the previous record again, xxxxx + 1 times, every
// other copy turned by one token; 111xxxxx: as many copies, copies 2m and
// 2m + 1 with every id but the first moved up by m + 1, so that one item
// gains many neighbours, each held by two users.
void read_record(Bytes& bytes, const ProgramsCase& c, std::vector<std::vector<ItemScore>>& out) {
  std::uint8_t header = bytes.next();
  if (header >> 6 == 3) {
    if (out.empty()) return;
    const std::vector<ItemScore> last = out.back();
    const bool move = (header & 32) != 0;
    const int copies = (header & 31) + 1;
    for (int k = 0; k < copies; ++k) {
      out.push_back(last);
      std::vector<ItemScore>& copy = out.back();
      if (move) {
        for (std::size_t t = 1; t < copy.size(); ++t) copy[t].item += ItemId(k / 2 + 1);
      } else if (k % 2 == 0 && !copy.empty()) {
        std::rotate(copy.begin(), copy.begin() + 1, copy.end());
      }
    }
    return;
  }
  std::vector<ItemScore> record;
  if (header >> 6 == 2) {
    std::uint8_t b = bytes.next();
    ItemId base = b < 128 ? ItemId{b} * 8 : kEdgeIds[b % std::size(kEdgeIds)];
    float even = read_score(bytes, c);
    float odd = read_score(bytes, c);
    int count = (header & 63) * 6 + 2;
    for (int k = 0; k < count; ++k) record.push_back({base + ItemId(k), k % 2 == 0 ? even : odd});
  } else {
    int count = header & 63;
    for (int k = 0; k < count && !bytes.done(); ++k) {
      ItemId item = read_id(bytes);
      record.push_back({item, read_score(bytes, c)});
    }
  }
  out.push_back(std::move(record));
}

// The work the plain references do, counted as records are added: cotally
// pairs every two tokens of a record; pairweave merges two users' items for
// every pair of common users of every pair of items, and the user lists of
// every pair of items.
struct Work {
  std::size_t tokens = 0;
  double cotally = 0;
  double pairweave = 0;
  double longest = 0;                                // the most items a user retained
  double retained = 0;                               // items all users retained
  std::unordered_map<std::uint64_t, double> common;  // users of each pair of items
  IdIndex items = make_id_index(64);
  std::vector<std::uint32_t> held;

  // Adds `record`; false when it would take either past its budget, and
  // then no other record may be added.
  bool add(const std::vector<ItemScore>& record, float threshold) {
    auto k = static_cast<double>(record.size());
    if (tokens + record.size() > kMaxTokens || cotally + k * k > kCotallyBudget) return false;
    tokens += record.size();
    cotally += k * k;
    held.clear();
    for (const ItemScore& token : record) {
      if (token.score > threshold) held.push_back(find_or_add(items, token.item));
    }
    auto r = static_cast<double>(held.size());
    if (held.size() < 2) return true;
    longest = std::max(longest, r);
    retained += r;
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (std::size_t a = 0; a < held.size(); ++a) {
      for (std::size_t b = a + 1; b < held.size(); ++b) {
        double& users = common[std::uint64_t{held[a]} << 32 | held[b]];
        pairweave += users * (r + longest);
        users += 1;
      }
    }
    auto n = static_cast<double>(items.ids.size());
    return pairweave + n * n / 2 + n * retained <= kPairweaveBudget;
  }
};

}  // namespace

ProgramsCase read_programs_case(const std::uint8_t* data, std::size_t size) {
  Bytes bytes{data, size};
  ProgramsCase c{};
  c.threshold = read_value(bytes, kThresholds);
  c.alpha = read_value(bytes, kAlphas);
  c.threshold1 = read_value(bytes, kThresholds);
  std::uint8_t second = bytes.next();
  c.threshold2 = second < 64 ? c.threshold1 : pick(kThresholds, second);
  c.knobs = read_knobs(bytes.next());
  c.filter_seed = bytes.next();
  Work work;
  std::vector<std::vector<ItemScore>> read;
  while (!bytes.done()) {
    read.clear();
    if (!c.records.empty()) read.push_back(c.records.back());
    std::size_t before = read.size();
    read_record(bytes, c, read);
    for (std::size_t k = before; k < read.size(); ++k) {
      if (!work.add(read[k], c.threshold)) return c;
      c.records.push_back(std::move(read[k]));
    }
  }
  return c;
}
