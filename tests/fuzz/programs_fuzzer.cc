// Differential fuzzer of both programs' models. The bytes become a few
// records and the parameters (programs_case.h); pairweave's model and
// kernel and cotally's tallies and scoring run on them on one thread and
// on three, cotally's also from record lines through its intake on the
// decoding threads, and each result is held against the plain reference
// models and plain rules written here. Any difference, and any sanitizer
// report, is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cotally/batch_intake.h"
#include "cotally/cotally.h"
#include "cotally/intake_pipe.h"
#include "pairweave/pairweave.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/programs_case.h"
#include "tests/reference/reference_cotally.h"
#include "tests/reference/reference_pairweave.h"
#include "utils/output/sim_stats.h"
#include "utils/output/sim_writer.h"
#include "utils/records/decoded_records.h"
#include "utils/records/record_line.h"

namespace {

// Aborts, naming the run (`context`) and the difference, unless `holds`.
void expect(bool holds, const std::string& context, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "difference: %s: %s\n", context.c_str(), what);
  std::abort();
}

std::uint32_t bits(float score) { return std::bit_cast<std::uint32_t>(score); }

// pairweave.

// Empty models with small id tables: the programs' own size hints cost
// more to clear than a whole run of these inputs.
PairweaveModel blank_pairweave_model(float threshold) {
  static const PairweaveModel blank = [] {
    PairweaveModel model;
    model.item_index = make_id_index(16);
    return model;
  }();
  PairweaveModel model = blank;
  model.threshold = threshold;
  return model;
}

using UserTable = std::vector<std::vector<ItemId>>;

// The retained users by the plain rule: the items scoring above the
// threshold, sorted, when there are two or more.
UserTable plain_user_table(const ProgramsCase& c) {
  UserTable table;
  for (const auto& record : c.records) {
    std::vector<ItemId> items;
    for (const ItemScore& token : record) {
      if (token.score > c.threshold) items.push_back(token.item);
    }
    std::sort(items.begin(), items.end());
    if (items.size() >= 2) table.push_back(std::move(items));
  }
  return table;
}

// The model's UserTable and user lists, against `table`.
void check_user_table(const PairweaveModel& model, const UserTable& table, const char* path) {
  const std::string what = std::string("pairweave user table (") + path + ")";
  expect(user_count(model) == table.size(), what, "users");
  std::vector<ItemId> ids;
  for (const auto& items : table) ids.insert(ids.end(), items.begin(), items.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  expect(model.item_sequence.size() == ids.size(), what, "items");
  for (std::size_t r = 0; r < ids.size(); ++r) {
    expect(model.item_sequence[r].item == ids[r], what, "item order");
  }
  std::vector<std::vector<UserIndex>> lists(ids.size());
  for (std::size_t u = 0; u < table.size(); ++u) {
    const std::uint64_t start = model.user_offsets[u];
    expect(model.user_offsets[u + 1] - start == table[u].size(), what, "user length");
    for (std::size_t k = 0; k < table[u].size(); ++k) {
      std::uint32_t rank = model.user_items[start + k];
      expect(rank < ids.size() && ids[rank] == table[u][k], what, "user's item");
      lists[rank].push_back(static_cast<UserIndex>(u));
    }
  }
  for (std::size_t r = 0; r < ids.size(); ++r) {
    std::vector<UserIndex> got(model.item_users.begin() + model.item_offsets[r],
                               model.item_users.begin() + model.item_offsets[r + 1]);
    expect(got == lists[r], what, "item's users");
  }
}

std::size_t rank_of(const PairweaveModel& model, ItemId item) {
  auto at = std::lower_bound(model.item_sequence.begin(), model.item_sequence.end(),
                             ItemRef{item, 0}, compare_i2ulist_map_iters2);
  return static_cast<std::size_t>(at - model.item_sequence.begin());
}

// A row must be the plain one's best by compare_pairs2, a total order on
// a row's distinct neighbours: the first max_sim_list_len entries exactly,
// bits included; the kernel may keep more, each a genuine entry, in order.
void check_pairweave_rows(const SimMatrix& got, SimMatrix expected, const std::string& what) {
  expect(got.size() == expected.size(), what, "rows");
  for (std::size_t r = 0; r < got.size(); ++r) {
    const std::string row = what + " row " + std::to_string(r);
    expect(got[r].first == expected[r].first, row, "item");
    SimList& plain = expected[r].second;
    const SimList& list = got[r].second;
    std::sort(plain.begin(), plain.end(), compare_pairs2);
    const std::size_t head = std::min<std::size_t>(plain.size(), max_sim_list_len);
    expect(list.size() >= head, row, "too short");
    if (plain.size() <= static_cast<std::size_t>(max_sim_list_len)) {
      expect(list.size() == plain.size(), row, "length");
    }
    for (std::size_t k = 0; k < head; ++k) {
      expect(list[k].item == plain[k].item, row, "neighbour");
      expect(bits(list[k].score) == bits(plain[k].score), row, "score");
    }
    if (list.size() == head) continue;
    std::map<ItemId, std::uint32_t> all;
    for (const SimEntry& e : plain) all.emplace(e.item, bits(e.score));
    for (std::size_t k = head; k < list.size(); ++k) {
      auto it = all.find(list[k].item);
      expect(it != all.end() && it->second == bits(list[k].score), row, "extra entry");
      expect(compare_pairs2(list[k - 1], list[k]), row, "extra entries' order");
    }
  }
}

// Outer item i keeps its pairs with the earlier items of ranks [lo, hi),
// a range drawn from the seed (not 0).
OuterFilter make_filter(std::size_t n, std::uint8_t seed) {
  OuterFilter filter;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(i);
    if (i > 0) {
      std::uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ULL * seed;
      lo = static_cast<std::uint32_t>((h >> 40) % (i + 1));
      hi = lo + static_cast<std::uint32_t>((h >> 20) % (i + 1 - lo + 1));
      hi = std::min(hi, static_cast<std::uint32_t>(i));
    }
    filter.lo.push_back(lo);
    filter.hi.push_back(hi);
  }
  return filter;
}

SimMatrix filtered(const PairweaveModel& model, SimMatrix matrix, const OuterFilter& filter) {
  for (std::size_t r = 0; r < matrix.size(); ++r) {
    std::erase_if(matrix[r].second, [&](const SimEntry& e) {
      std::size_t j = rank_of(model, e.item);
      std::size_t outer = std::max(r, j), earlier = std::min(r, j);
      return !(filter.lo[outer] <= earlier && earlier < filter.hi[outer]);
    });
  }
  return matrix;
}

void check_pairweave(const ProgramsCase& c) {
  PairweaveModel model = blank_pairweave_model(c.threshold);
  PairweaveModel retained_model = blank_pairweave_model(c.threshold);
  std::vector<ItemScore> tokens;
  for (const auto& record : c.records) {
    add_user_record(model, record);
    // The decoding threads' way: retained first, added later.
    tokens = record;
    retain_items(tokens, c.threshold);
    add_retained_record(retained_model, tokens);
  }
  const UserTable table = plain_user_table(c);
  for (PairweaveModel* m : {&model, &retained_model}) {
    sort_user_lists(*m);
    order_items(*m);
  }
  check_user_table(model, table, "add_user_record");
  check_user_table(retained_model, table, "retain_items");
  auto n = static_cast<std::int32_t>(item_count(model));
  if (n < 2) return;
  const SimMatrix plain = reference_compute_sim_matrix(model, c.alpha, 0, n);
  check_pairweave_rows(compute_sim_matrix(model, c.alpha, 0, n, 1), plain, "pairweave, 1 thread");
  check_pairweave_rows(compute_sim_matrix(model, c.alpha, 0, n, 3), plain, "pairweave, 3 threads");
  // Every run of the kernel builds its term tables afresh, the larger part
  // of a small run's cost: one filtered run, on the threads the seed picks.
  if (c.filter_seed == 0) return;
  const OuterFilter filter = make_filter(static_cast<std::size_t>(n), c.filter_seed);
  const int threads = c.filter_seed % 2 == 0 ? 1 : 3;
  check_pairweave_rows(compute_filtered_sim_matrix(model, c.alpha, n, threads, filter),
                       filtered(model, plain, filter),
                       "pairweave filtered, " + std::to_string(threads) + " threads");
}

// cotally.

// (source, neighbour, count, score sum bits), in pair order.
using Tallies = std::vector<std::tuple<ItemId, ItemId, std::int64_t, std::uint32_t>>;
// A row as (neighbour, score bits), in the row's order.
using Row = std::vector<std::pair<ItemId, std::uint32_t>>;
using Rows = std::vector<std::pair<ItemId, Row>>;

Row in_order(const SimList& list) {
  Row row;
  for (const SimEntry& e : list) row.emplace_back(e.item, bits(e.score));
  return row;
}

using Records = std::vector<std::vector<ItemScore>>;

struct CotallyPlain {
  Tallies tallies;
  Rows rows;
};

CotallyPlain cotally_plain(const ProgramsCase& c, const Records& records) {
  static const ReferencePairStats blank = [] {
    ReferencePairStats stats;
    stats.items = make_id_index(16);
    stats.pairs = std::unordered_map<PairKey, PairStat>();
    return stats;
  }();
  ReferencePairStats stats = blank;
  // Whole records: the tokens that the programs drop take part in no pair.
  for (const auto& record : records) {
    reference_accumulate_pairs(record, c.threshold1, c.threshold2, stats);
  }
  CotallyPlain plain;
  for (const auto& [key, stat] : stats.pairs) {
    plain.tallies.emplace_back(stats.items.ids[key >> 32], stats.items.ids[key & 0xffffffffu],
                               stat.count, bits(stat.score_sum));
  }
  std::sort(plain.tallies.begin(), plain.tallies.end());
  for (const auto& [item, list] : reference_score_pairs(stats)) {
    plain.rows.emplace_back(item, in_order(list));
  }
  return plain;
}

void set_pair_stats(PairStats& stats, const ProgramsCase& c, int threads) {
  PairOptions options;
  options.threshold1 = c.threshold1;
  options.threshold2 = c.threshold2;
  options.token_budget = c.knobs.token_budget;
  options.fold_every_batch = c.knobs.fold_every_batch;
  options.tally_count_limit = c.knobs.count_limit;
  options.dense_items = c.knobs.dense_items;
  options.threads = threads;
  stats = make_pair_stats(options);
}

// A cut row: the head of the full row, entry for entry, so that of equal
// scores at the cut the lowest ids are kept.
void check_best_of(const SimList& cut, const Row& full, std::size_t limit,
                   const std::string& what) {
  const Row head(full.begin(),
                 full.begin() + static_cast<std::ptrdiff_t>(std::min(limit, full.size())));
  expect(in_order(cut) == head, what, "head of the row");
}

using CutRows = std::vector<std::pair<ItemId, SimList>>;

CutRows scored_rows(const PairStats& stats, std::size_t limit, int threads) {
  CutRows rows;
  score_pairs(
      stats, limit, [&rows](ItemId item, SimList& list) { rows.emplace_back(item, list); },
      threads);
  return rows;
}

std::string written_lines(const PairStats& stats, SimListLenHistogram& histogram, int threads) {
  int fd = memfd_create("lines", 0);
  if (fd < 0) std::abort();
  SimRowWriter writer{histogram, nullptr, fd};
  write_scored_lines(stats, writer, threads);
  std::string text(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
  close(fd);
  return text;
}

void check_tallies(const PairStats& stats, const CotallyPlain& plain, const std::string& what) {
  Tallies tallies;
  tally_pairs(stats, [&](ItemId source, ItemId neighbour, const PairStat& stat) {
    tallies.emplace_back(source, neighbour, stat.count, bits(stat.score_sum));
  });
  std::sort(tallies.begin(), tallies.end());
  expect(tallies == plain.tallies, what, "tallies");
}

// Rows cut at `limit` against the plain full rows.
void check_cut_rows(const CutRows& rows, const CotallyPlain& plain, std::size_t limit,
                    const std::string& what) {
  const std::string cut = what + ", rows cut at " + std::to_string(limit);
  expect(rows.size() == plain.rows.size(), cut, "rows");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    expect(rows[k].first == plain.rows[k].first, cut, "row item");
    check_best_of(rows[k].second, plain.rows[k].second, limit, cut);
  }
}

bool same_rows(const CutRows& a, const CutRows& b) {
  auto same_entry = [](const SimEntry& x, const SimEntry& y) {
    return x.item == y.item && bits(x.score) == bits(y.score);
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const auto& x, const auto& y) {
    return x.first == y.first && std::equal(x.second.begin(), x.second.end(), y.second.begin(),
                                            y.second.end(), same_entry);
  });
}

// The lines write_scored_lines must write for `rows`, cut at
// max_sim_list_len, and their length counts.
std::string expected_lines(const CutRows& rows, SimListLenHistogram& histogram) {
  std::string text;
  for (const auto& [item, list] : rows) {
    format_sim_line(text, item, list, static_cast<std::int32_t>(list.size()));
    ++histogram[list.size()];
  }
  return text;
}

void check_written_lines(const PairStats& stats, const CutRows& rows, int threads,
                         const std::string& what) {
  SimListLenHistogram expected_histogram = make_sim_list_len_histogram();
  const std::string expected = expected_lines(rows, expected_histogram);
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  expect(written_lines(stats, histogram, threads) == expected, what, "written lines");
  expect(histogram == expected_histogram, what, "histogram");
}

// `records` as record lines, every score spelt so that it reads back as
// the same float where the line format allows (any but a NaN's payload).
std::string record_lines(const Records& records) {
  std::string text;
  char token[64];  // the longest takes 38
  for (const auto& record : records) {
    text += '{';
    for (std::size_t t = 0; t < record.size(); ++t) {
      if (t > 0) text += ',';
      const int length = std::snprintf(token, sizeof token, "\"%llu\":%.9g",
                                       static_cast<unsigned long long>(record[t].item),
                                       static_cast<double>(record[t].score));
      expect(length > 0 && static_cast<std::size_t>(length) < sizeof token, "record lines",
             "token cut short");
      text.append(token, static_cast<std::size_t>(length));
    }
    text += "}\n";
  }
  return text;
}

bool same_token(const ItemScore& a, const ItemScore& b) {
  return a.item == b.item && bits(a.score) == bits(b.score);
}

// What the programs' decoder reads from `text`, one record a line; the
// same as `records` but for the payloads of NaN scores.
Records decoded_lines(const std::string& text, const Records& records) {
  Records decoded(records.size());
  std::size_t begin = 0;
  for (auto& record : decoded) {
    const std::size_t end = text.find('\n', begin);
    decode_record_line(std::string_view(text).substr(begin, end - begin), record);
    begin = end + 1;
  }
  for (std::size_t r = 0; r < records.size(); ++r) {
    expect(decoded[r].size() == records[r].size(), "record lines", "tokens read back");
    for (std::size_t t = 0; t < decoded[r].size(); ++t) {
      const ItemScore& got = decoded[r][t];
      const ItemScore& put = records[r][t];
      expect(same_token(got, put) ||
                 (got.item == put.item && std::isnan(got.score) && std::isnan(put.score)),
             "record lines", "token read back");
    }
  }
  return decoded;
}

// One thread: records accumulated as they come.
PairStats one_thread_stats(const ProgramsCase& c, const Records& records) {
  PairStats stats;
  set_pair_stats(stats, c, 1);
  std::vector<ItemScore> kept;
  for (const auto& record : records) {
    kept = record;
    drop_unkept_items(kept, c.threshold1, c.threshold2);
    accumulate_pairs(kept, stats);
  }
  release_intake_room(stats);
  return stats;
}

// Chunks of a few lines (or bytes), 1 to 3 decoders and a shared numbering
// that starts small enough to grow, as the seed picks them.
struct IntakeShape {
  BatchLimits limits;
  std::size_t expected_ids;
};

IntakeShape intake_shape(std::uint8_t seed) {
  IntakeShape shape;
  shape.limits.lines = 1 + seed % 4;
  shape.limits.decoders = 1 + seed / 4 % 3;
  shape.limits.bytes = seed / 12 % 2 == 0 ? std::size_t{1} << 16 : 48;
  shape.expected_ids = 1 + seed / 24 % 8;
  return shape;
}

// The case's records as record lines through the intake on the decoding
// threads; against the plain results of what the lines decode to.
void check_batch_intake(const ProgramsCase& c, const CotallyPlain& plain, const CutRows& best) {
  const std::string text = record_lines(c.records);
  const Records decoded = decoded_lines(text, c.records);
  const bool same =
      std::equal(decoded.begin(), decoded.end(), c.records.begin(), c.records.end(),
                 [](const auto& a, const auto& b) {
                   return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_token);
                 });
  const IntakeShape shape = intake_shape(c.filter_seed);
  const std::string what = "cotally, batch intake, " + std::to_string(shape.limits.lines) +
                           " lines, " + std::to_string(shape.limits.decoders) + " decoders";
  PairStats stats;
  set_pair_stats(stats, c, 3);
  const int fd = memory_file(text);
  accumulate_decoded_records_ahead(fd, shape.limits, stats, shape.expected_ids);
  close(fd);
  release_intake_room(stats);
  // A NaN's payload is not spelt: the expected results are then made
  // afresh from the tokens decoded.
  const auto limit = static_cast<std::size_t>(max_sim_list_len);
  const CotallyPlain* expected_plain = &plain;
  const CutRows* expected_rows = &best;
  CotallyPlain decoded_plain;
  CutRows decoded_rows;
  if (!same) {
    decoded_plain = cotally_plain(c, decoded);
    decoded_rows = scored_rows(one_thread_stats(c, decoded), limit, 1);
    expected_plain = &decoded_plain;
    expected_rows = &decoded_rows;
  }
  check_tallies(stats, *expected_plain, what);
  expect(same_rows(scored_rows(stats, limit, 3), *expected_rows), what, "rows");
  check_written_lines(stats, *expected_rows, 3, what);
}

void check_cotally(const ProgramsCase& c) {
  const CotallyPlain plain = cotally_plain(c, c.records);
  const auto limit = static_cast<std::size_t>(max_sim_list_len);
  std::vector<ItemScore> kept;
  // One thread: records accumulated as they come, rows scored on one.
  const PairStats stats = one_thread_stats(c, c.records);
  check_tallies(stats, plain, "cotally, 1 thread");
  Rows full;
  for (const auto& [item, list] : scored_rows(stats, SIZE_MAX, 1)) {
    full.emplace_back(item, in_order(list));
  }
  expect(full == plain.rows, "cotally, 1 thread", "full rows");
  const CutRows best = scored_rows(stats, limit, 1);
  check_cut_rows(best, plain, limit, "cotally, 1 thread");
  check_written_lines(stats, best, 1, "cotally, 1 thread");
  // A row limit of 5 cuts most rows while they are gathered, ties included.
  check_cut_rows(scored_rows(stats, 5, 3), plain, 5, "cotally, 3 threads");

  // Three: through the intake thread, folds decided on three, rows scored
  // on three; the same rows and lines to the bit and in the same order.
  PairStats piped;
  set_pair_stats(piped, c, 3);
  {
    IntakePipe pipe(piped);
    for (const auto& record : c.records) {
      kept = record;
      drop_unkept_items(kept, c.threshold1, c.threshold2);
      pipe_record(pipe, kept);
    }
    finish_intake(pipe);
  }
  release_intake_room(piped);
  check_tallies(piped, plain, "cotally, 3 threads");
  expect(same_rows(scored_rows(piped, limit, 3), best), "cotally, 3 threads", "rows");
  check_written_lines(piped, best, 3, "cotally, 3 threads");
  check_cut_rows(scored_rows(piped, 5, 1), plain, 5, "cotally, intake thread");

  check_batch_intake(c, plain, best);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ProgramsCase c = read_programs_case(data, size);
  check_pairweave(c);
  check_cotally(c);
  return 0;
}
