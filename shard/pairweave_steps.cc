// The pairweave halves of the steps: a shard scores the pairs of the outer
// items it owns, from the records of every user holding one, with the
// model's own kernel and a filter.
#include "shard/pairweave_steps.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "pairweave/pairweave.h"
#include "pairweave/run.h"
#include "shard/route_targets.h"
#include "shard/routed_records.h"
#include "shard/step_frames.h"
#include "utils/concurrency/workers.h"
#include "utils/output/sim_writer.h"
#include "utils/output/threaded_writer.h"
#include "utils/records/id_index.h"
#include "utils/records/record_line.h"

namespace {

// The users of shard `shard`'s routed `files`, in order, as the program
// reads its input: their items, numbered by the plan, back to ids, retained
// when they were routed.
RecordSource routed_users_source(const Plan& plan, std::uint32_t shard,
                                 const std::vector<std::string>& files) {
  return {[&plan, shard, &files](const DecodedRecordSink& sink, const DecodedRecordPrep&) {
            const auto items = static_cast<std::uint32_t>(plan.numbered.size());
            std::vector<ItemScore> retained;
            for (std::size_t k = 0; k < files.size(); ++k) {
              for_each_routed_user(files[k], routed_frame(plan, shard, k), items,
                                   [&](std::span<const std::uint32_t> user) {
                                     retained.clear();
                                     for (std::uint32_t number : user)
                                       retained.push_back({plan.numbered[number], 0.0f});
                                     sink(retained);
                                   });
            }
          },
          1, -1, true};
}

// The outer items shard `shard` scores, by rank of the ordered model, and
// the ranks of the earlier items each keeps.
OuterFilter make_filter(const Plan& plan, std::uint32_t shard, const PairweaveModel& model) {
  const std::size_t n = model.item_sequence.size();
  std::vector<ItemId> ids(n);
  for (std::size_t r = 0; r < n; ++r) ids[r] = model.item_sequence[r].item;
  auto rank_of = [&ids](ItemId id) {
    return static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  OuterFilter filter{std::vector<std::uint32_t>(n, 0), std::vector<std::uint32_t>(n, 0)};
  for (std::size_t r = 0; r < n; ++r) {
    auto [first, last] = pieces_of(plan, ids[r]);
    for (std::size_t p = first; p < last; ++p) {
      if (plan.pieces[p].shard != shard) continue;
      filter.lo[r] = rank_of(plan.pieces[p].lo);
      filter.hi[r] = p + 1 < last ? rank_of(plan.pieces[p + 1].lo) : static_cast<std::uint32_t>(n);
    }
  }
  return filter;
}

// "id<TAB>neighbour:bits,...": a partial list, scores as their float bits.
void append_partial_line(std::string& out, ItemId item, const SimList& list) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, item).ptr);
  out += '\t';
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k > 0) out += ',';
    out.append(text, std::to_chars(text, text + sizeof text, list[k].item).ptr);
    out += ':';
    out.append(text, std::to_chars(text, text + sizeof text,
                                   std::bit_cast<std::uint32_t>(list[k].score), 16)
                         .ptr);
  }
  out += '\n';
}

template <typename T>
T parse_field(const char*& at, const char* end, int base, const std::string& path) {
  T value{};
  auto [next, error] = std::from_chars(at, end, value, base);
  if (error != std::errc()) throw std::runtime_error(path + ": bad part file");
  at = next;
  return value;
}

}  // namespace

void pairweave_count(const Parameters& parameters, const std::string& file, const ByteRange& range,
                     Counts& counts, InputIdentity& identity) {
  std::unordered_map<ItemId, ItemCount> items;
  std::vector<ItemId> distinct;
  const float threshold = parameters.threshold();
  for_each_decoded_file(
      file, worker_count(),
      [&](const std::vector<ItemScore>& retained) {
        // A user as add_retained_record makes one: two or more retained.
        if (retained.size() < 2) return;
        ++counts.users;
        distinct.clear();
        for (const ItemScore& token : retained) {
          ItemCount& c =
              items.try_emplace(token.item, ItemCount{token.item, 0, 0, 0}).first->second;
          ++c.entries;
          if (distinct.empty() || distinct.back() != token.item) distinct.push_back(token.item);
        }
        // Active for every item but its lowest, as the kernel weighs items;
        // the k-th distinct item has k earlier ones.
        for (std::size_t k = 1; k < distinct.size(); ++k) {
          ItemCount& c = items[distinct[k]];
          ++c.active;
          c.held += distinct.size();
          const std::size_t b = earlier_bucket(k);
          c.bucket_held[b] += distinct.size();
          c.bucket_earlier[b] += distinct.size() * k;
        }
      },
      [threshold](std::vector<ItemScore>& tokens) { retain_items(tokens, threshold); }, range,
      &identity);
  counts.items.reserve(items.size());
  for (const auto& [item, c] : items) counts.items.push_back(c);
  std::sort(counts.items.begin(), counts.items.end(),
            [](const ItemCount& a, const ItemCount& b) { return a.item < b.item; });
}

void pairweave_route(const Plan& plan, const std::string& file, const ByteRange& range,
                     RecordsOutputs& shards, InputIdentity& identity) {
  // The plan's numbers of the items, looked up by id.
  IdIndex numbers = make_id_index(plan.numbered.size());
  for (ItemId item : plan.numbered) find_or_add(numbers, item);
  const auto items = static_cast<std::uint32_t>(plan.numbered.size());
  std::vector<ItemScore> tokens;
  std::vector<std::uint32_t> user;
  RouteTargets targets(plan.shards);
  for_each_file_line(
      file,
      [&](std::string_view line) {
        tokens.clear();
        decode_record_line(line, tokens);
        retain_items(tokens, plan.parameters.threshold());
        if (tokens.size() < 2) return;
        for (const ItemScore& token : tokens) prefetch_id_slot(numbers, token.item);
        // A user goes whole to every shard holding a piece of one of its
        // items: the overlaps of its pairs count all its items.
        user.clear();
        start_route(targets);
        for (std::size_t k = 0; k < tokens.size(); ++k) {
          const std::uint32_t number = find_or_add(numbers, tokens[k].item);
          // An item the counts never met: the file is not what was counted.
          if (number >= items) throw std::runtime_error(file + ": changed since it was counted");
          user.push_back(number);
          if (k > 0 && tokens[k].item == tokens[k - 1].item) continue;
          auto [first, last] = pieces_of(plan, tokens[k].item);
          for (std::size_t p = first; p < last; ++p) add_route(targets, plan.pieces[p].shard);
        }
        for (std::uint32_t shard : targets.shards) shards[shard]->add(std::span(user));
      },
      range, &identity);
}

void pairweave_compute(const Plan& plan, std::uint32_t shard,
                       const std::vector<std::string>& routed, Outputs& parts) {
  PairweaveRun run;
  run.alpha = plan.parameters.alpha();
  run.threshold = plan.parameters.threshold();
  run.threads = worker_count();
  // The shard scores the outer items it owns, with the ranks the ordered
  // model gives them.
  run.kernel = [&plan, shard](const PairweaveModel& model, float alpha, std::int32_t,
                              std::int32_t n, int threads) {
    return compute_filtered_sim_matrix(model, alpha, n, threads, make_filter(plan, shard, model));
  };
  std::string line;
  const RowSink partial_lines{nullptr, [&](ItemId item, SimList& list) {
                                line.clear();
                                append_partial_line(line, item, list);
                                parts[merge_range_of(plan, item)]->write(line);
                              }};
  run_pairweave_model(run, routed_users_source(plan, shard, routed), partial_lines);
}

void pairweave_merge(const std::vector<std::string>& parts, const ExpectedFrame& expected, int fd,
                     SimListLenHistogram& histogram) {
  std::vector<std::pair<ItemId, SimList>> rows;
  for (const std::string& path : parts) {
    for_each_framed_line(path, expected, [&](std::string_view line) {
      const char* at = line.data();
      const char* end = line.data() + line.size();
      auto& [item, list] = rows.emplace_back(parse_field<ItemId>(at, end, 10, path), SimList{});
      if (at == end || *at++ != '\t') throw std::runtime_error(path + ": bad part file");
      // One entry or more, a comma between two.
      for (bool more = true; more;) {
        SimEntry entry;
        entry.item = parse_field<ItemId>(at, end, 10, path);
        if (at == end || *at++ != ':') throw std::runtime_error(path + ": bad part file");
        entry.score = std::bit_cast<float>(parse_field<std::uint32_t>(at, end, 16, path));
        list.push_back(entry);
        more = at < end;
        if (more && *at++ != ',') throw std::runtime_error(path + ": bad part file");
      }
    });
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The partial lists of one item from every shard, in one; the best of
  // them under compare_pairs2 are the best of all its pairs.
  std::size_t merged = 0;
  for (std::size_t k = 0; k < rows.size();) {
    SimList& list = rows[k].second;
    std::size_t next = k + 1;
    for (; next < rows.size() && rows[next].first == rows[k].first; ++next) {
      list.insert(list.end(), rows[next].second.begin(), rows[next].second.end());
      SimList().swap(rows[next].second);
    }
    if (merged != k) rows[merged] = std::move(rows[k]);
    ++merged;
    k = next;
  }
  rows.resize(merged);
  write_sim_rows_threaded(rows, histogram, compare_pairs2, worker_count(), fd);
}
