// The cotally halves of the steps: a shard tallies and scores the sources
// it owns with the model itself, its lines final; a merge interleaves them.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "cotally/cotally.h"
#include "cotally/dense_pairs.h"
#include "shard/cotally_passes.h"
#include "shard/record_cache.h"
#include "shard/steps.h"
#include "utils/concurrency/workers.h"
#include "utils/io/io_error.h"
#include "utils/io/line_reader.h"
#include "utils/io/write_all.h"
#include "utils/output/line_chunks.h"
#include "utils/output/sim_stats.h"
#include "utils/records/id_index.h"
#include "utils/records/record_line.h"

namespace {

// The leading decimal id of a similarity line.
ItemId line_item(std::string_view line) {
  ItemId item = 0;
  std::from_chars(line.data(), line.data() + line.size(), item);
  return item;
}

// A decimal item id, nothing else.
bool is_item_id(std::string_view text) {
  ItemId item = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, item);
  return !text.empty() && error == std::errc() && stop == end;
}

// The entries of a final line (id, a tab, up to max_sim_list_len
// neighbour:score entries, scores as the writer writes them), or 0 when
// `line` is no such line.
std::int32_t final_line_entries(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || !is_item_id(line.substr(0, tab))) return 0;
  std::string_view entries = line.substr(tab + 1);
  std::int32_t count = 0;
  for (bool more = true; more; ++count) {
    const std::size_t comma = entries.find(',');
    const std::string_view entry = entries.substr(0, comma);
    const std::size_t colon = entry.find(':');
    if (count == max_sim_list_len || colon == std::string_view::npos ||
        !is_item_id(entry.substr(0, colon)) || colon + 1 == entry.size() ||
        entry.find_first_not_of("0123456789.e+-infa", colon + 1) != std::string_view::npos) {
      return 0;
    }
    more = comma != std::string_view::npos;
    if (more) entries.remove_prefix(comma + 1);
  }
  return count;
}

// What the shard's records hold before any is tallied: the tokens of its
// records, all of them and those holding each of its sources.
struct Survey {
  std::uint64_t tokens = 0;
  std::vector<std::pair<ItemId, std::uint64_t>> source_tokens;
};

// The kept tokens of each record routed to `shard`, in order.
void for_each_routed(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                     const DecodedRecordSink& sink, int threads = worker_count()) {
  for (std::size_t k = 0; k < routed.size(); ++k) {
    for_each_decoded_framed_file(routed[k], routed_frame(plan, shard, k), threads, sink,
                                 [&plan](std::vector<ItemScore>& tokens) {
                                   drop_unkept_items(tokens, plan.parameters.p1,
                                                     plan.parameters.p2);
                                 });
  }
}

Survey survey_routed(const Plan& plan, std::uint32_t shard,
                     const std::vector<std::string>& routed) {
  Survey survey;
  // The tokens held for each source, by its number in the routed records.
  IdIndex met = make_id_index(std::size_t{1} << 16);
  std::vector<std::uint64_t> tokens_by_number;
  for_each_routed(plan, shard, routed, [&](const std::vector<ItemScore>& kept) {
    if (kept.size() < 2) return;
    const std::uint64_t tokens = record_tokens(kept);
    survey.tokens += tokens;
    for (const ItemScore& token : kept) prefetch_id_slot(met, token.item);
    for (const ItemScore& token : kept) {
      const std::uint32_t number = find_or_add(met, token.item);
      if (number >= tokens_by_number.size()) tokens_by_number.resize(number + 1, 0);
      if (token.score > plan.parameters.p1) tokens_by_number[number] += tokens;
    }
  });
  for (std::size_t k = 0; k < met.ids.size(); ++k) {
    const ItemId item = met.ids[k];
    if (tokens_by_number[k] != 0 && cotally_shard_of(item, plan.shards) == shard)
      survey.source_tokens.emplace_back(item, tokens_by_number[k]);
  }
  return survey;
}

// The passes that hold at most `budget` tokens each, where they can: the
// sources whose records take more than half of it alone, the others in as
// few blocks as keep to it. Sized by a second read, which also puts the
// records into `cache` (when more than one pass is needed), each tagged
// with the blocks of its sources.
PassLayout lay_out_passes(const Plan& plan, std::uint32_t shard,
                          const std::vector<std::string>& routed, const Survey& survey,
                          std::uint64_t budget, BlockSizes& sizes,
                          std::unique_ptr<RecordCache>& cache, const std::string& dir) {
  PassLayout layout;
  if (survey.tokens <= budget) return layout;
  for (const auto& [item, tokens] : survey.source_tokens) {
    if (tokens > budget / 2) layout.alone.push_back(item);
  }
  std::sort(layout.alone.begin(), layout.alone.end());
  cache = std::make_unique<RecordCache>(dir);
  for_each_routed(plan, shard, routed, [&](const std::vector<ItemScore>& kept) {
    if (kept.size() < 2) return;
    const std::uint64_t blocks = source_blocks(kept, plan, shard, layout.alone);
    add_block_sizes(sizes, blocks, record_tokens(kept));
    cache->add(kept, blocks);
  });
  layout.blocks = choose_blocks(sizes, budget);
  return layout;
}

// One pass: tallies and scores the shard's sources that pass `pass` of
// `layout` keeps and appends their lines, ascending by id, to `lines_fd`.
// Its records come from `cache` when there is one, else from the routed
// files.
void tally_pass(const Plan& plan, std::uint32_t shard, const PassLayout& layout, std::uint32_t pass,
                const std::vector<std::string>& routed, RecordCache* cache,
                std::uint64_t expected_tokens, int lines_fd) {
  const int threads = worker_count();
  const std::uint32_t shards = plan.shards;
  const float threshold1 = plan.parameters.p1;
  const std::uint32_t passes = pass_count(layout);
  // A block's records were sized to fit: folding them is tried only past
  // that. The records of a source alone are many and its tallies one row,
  // so those are folded often: the tallies of the shard's sources are
  // about 1/S of a single run's, and those of a pass fewer still.
  const std::size_t room = expected_tokens + expected_tokens / 8;
  const std::size_t folds = std::size_t{shards} * passes;
  PairStats stats =
      make_pair_stats(threshold1, plan.parameters.p2,
                      std::max({room, kDefaultTokenBudget / folds, std::size_t{1} << 16}));
  stats.keeps_source = [&layout, shards, shard, pass](ItemId item) {
    return pass_keeps(layout, shard, pass, item, shards);
  };
  // Room for what the pass will hold (a little more: a record that repeats
  // an item takes more), so that the records never stand twice while their
  // vector grows.
  stats.held.tokens.reserve(room);
  // The items are numbered as the pass meets them: equal scores go by id,
  // so a shard's numbers need not be a single run's.
  auto add = [&stats](const std::vector<ItemScore>& kept) { accumulate_pairs(kept, stats); };
  if (cache == nullptr) {
    for_each_routed(plan, shard, routed, add, threads);
  } else if (pass < layout.alone.size()) {
    // A record without the source adds nothing to its tallies.
    const ItemId source = layout.alone[pass];
    cache->for_each([](std::uint64_t, std::size_t) { return true; },
                    [&](const std::vector<ItemScore>& kept, std::uint64_t) {
                      if (std::any_of(kept.begin(), kept.end(), [&](const ItemScore& token) {
                            return token.item == source && token.score > threshold1;
                          })) {
                        add(kept);
                      }
                    });
  } else {
    const std::uint64_t blocks = pass_blocks(layout, pass);
    cache->for_each([blocks](std::uint64_t tag, std::size_t) { return (tag & blocks) != 0; },
                    [&](const std::vector<ItemScore>& kept, std::uint64_t) { add(kept); });
  }
  release_intake_room(stats);
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  // write_sim_lines takes lines laid out already and never sorts.
  SimRowWriter writer{histogram, nullptr, lines_fd};
  write_scored_lines(stats, writer, threads);
}

}  // namespace

void cotally_count(const Parameters& parameters, const std::string& file, const ByteRange& range,
                   Counts& counts, InputIdentity& identity) {
  std::unordered_map<ItemId, ItemCount> items;
  const float threshold1 = parameters.p1;
  const float threshold2 = parameters.p2;
  for_each_decoded_file(
      file, worker_count(),
      [&](const std::vector<ItemScore>& kept) {
        // What accumulate_pairs takes a record for.
        if (kept.size() < 2) return;
        for (const ItemScore& token : kept) {
          auto at = items.try_emplace(token.item, ItemCount{token.item, 0, 0, 0}).first;
          if (token.score > threshold1) ++at->second.entries;
        }
      },
      [=](std::vector<ItemScore>& tokens) { drop_unkept_items(tokens, threshold1, threshold2); },
      range, &identity);
  counts.items.reserve(items.size());
  for (const auto& [item, c] : items) counts.items.push_back(c);
  std::sort(counts.items.begin(), counts.items.end(),
            [](const ItemCount& a, const ItemCount& b) { return a.item < b.item; });
}

void cotally_route(const Plan& plan, const std::string& file, const ByteRange& range,
                   Outputs& shards, InputIdentity& identity) {
  std::vector<ItemScore> tokens;
  RouteTargets targets(plan.shards);
  for_each_file_line(
      file,
      [&](std::string_view line) {
        tokens.clear();
        decode_record_line(line, tokens);
        drop_unkept_items(tokens, plan.parameters.p1, plan.parameters.p2);
        if (tokens.size() < 2) return;
        // Every record with a source of the shard, in input order.
        start_route(targets);
        for (const ItemScore& token : tokens) {
          if (token.score > plan.parameters.p1)
            add_route(targets, cotally_shard_of(token.item, plan.shards));
        }
        write_routed(targets, line, shards);
      },
      range, &identity);
}

void cotally_compute(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                     const std::string& dir, std::uint64_t pass_tokens, Outputs& parts) {
  const Survey survey = survey_routed(plan, shard, routed);
  // By default a pass holds the shard's share of its records: a shard's
  // memory then falls with the shards as its tallies do.
  if (pass_tokens == 0) pass_tokens = std::max(survey.tokens / plan.shards, kLeastPassTokens);
  BlockSizes sizes = make_block_sizes();
  std::unique_ptr<RecordCache> cache;
  const PassLayout layout =
      lay_out_passes(plan, shard, routed, survey, pass_tokens, sizes, cache, dir);
  // The model writes its lines to a descriptor; an unnamed file beside the
  // parts takes them, to be shared out by range.
  const int lines_fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (lines_fd < 0) throw IoError(dir + ": " + io_error_message("cannot create", errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{lines_fd};
  for (std::uint32_t pass = 0; pass < pass_count(layout); ++pass) {
    tally_pass(plan, shard, layout, pass, routed, cache.get(), block_tokens_of(sizes, layout, pass),
               lines_fd);
    // What a pass freed would otherwise stay with the process, in pieces
    // the next pass's larger blocks cannot use.
    malloc_trim(0);
  }
  if (lseek(lines_fd, 0, SEEK_SET) != 0)
    throw IoError(dir + ": " + io_error_message("seek", errno));
  // Each pass's lines ascend by id; the merge orders the passes' lines.
  RecordReader reader = make_record_reader(lines_fd);
  std::string_view line;
  while (read_record_line(reader, line)) {
    OutputFile& part = *parts[merge_range_of(plan, line_item(line))];
    part.write(line);
    part.write("\n");
  }
}

void cotally_merge(const std::vector<std::string>& parts, const ExpectedFrame& expected, int fd,
                   SimListLenHistogram& histogram) {
  struct Line {
    ItemId item;
    std::int32_t entries;
    std::size_t part;
    std::string text;
  };
  std::vector<Line> lines;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    for_each_framed_line(parts[k], expected, [&](std::string_view line) {
      Line read{0, final_line_entries(line), k, std::string(line)};
      if (read.entries == 0) throw std::runtime_error(parts[k] + ": bad part file");
      read.item = line_item(line);
      lines.push_back(std::move(read));
    });
  }
  std::sort(lines.begin(), lines.end(),
            [](const Line& a, const Line& b) { return a.item < b.item; });
  // Every source is one shard's, so an id twice is a part file gone wrong.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].item == lines[k - 1].item) {
      throw std::runtime_error(parts[std::max(lines[k].part, lines[k - 1].part)] +
                               ": bad part file: item " + std::to_string(lines[k].item) + " twice");
    }
  }
  // Laid out and written by chunks of lines on the threads, in place when
  // the output is a file.
  constexpr std::size_t kLines = 256;
  SimRowWriter writer{histogram, nullptr, fd};
  write_line_chunks(writer, (lines.size() + kLines - 1) / kLines, worker_count(), 64,
                    [&lines]() -> LineChunkMaker {
                      return [&lines](std::size_t chunk, SimLines& out) {
                        const std::size_t end = std::min(lines.size(), (chunk + 1) * kLines);
                        for (std::size_t k = chunk * kLines; k < end; ++k) {
                          out.text += lines[k].text;
                          out.text += '\n';
                          out.lengths.push_back(lines[k].entries);
                        }
                      };
                    });
}
