// The cotally halves of the steps: a shard tallies and scores the sources
// it owns with the model itself, its lines final; a merge interleaves them.
#include "shard/cotally_steps.h"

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
#include "cotally/run.h"
#include "cotally/token_roles.h"
#include "shard/cotally_passes.h"
#include "shard/route_targets.h"
#include "shard/routed_records.h"
#include "shard/source_places.h"
#include "shard/step_frames.h"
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

// Where each item number of the plan stands for this shard: the block of
// a source it owns (among kMostBlocks), kAlone for a source tallied alone,
// kElsewhere for an item another shard owns.
constexpr std::uint8_t kElsewhere = 0xff;
constexpr std::uint8_t kAlone = 0xfe;
static_assert(kMostBlocks <= kAlone);

std::vector<std::uint8_t> places_of_items(const Plan& plan, std::uint32_t shard) {
  std::vector<std::uint8_t> places(plan.numbered.size());
  for (std::size_t k = 0; k < places.size(); ++k) {
    const SourcePlace place = cotally_place_of(plan.numbered[k], plan.shards, kMostBlocks);
    places[k] = place.shard == shard ? static_cast<std::uint8_t>(place.block) : kElsewhere;
  }
  return places;
}

// Every record routed to `shard`, in order, as the plan numbers its items;
// only those `wanted` wants when it is given (as for_each_routed_record).
void for_each_routed(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                     const std::function<void(std::span<const HeldToken>)>& visit,
                     const std::function<bool()>& wanted = {}) {
  const auto items = static_cast<std::uint32_t>(plan.numbered.size());
  for (std::size_t k = 0; k < routed.size(); ++k) {
    for_each_routed_record(routed[k], routed_frame(plan, shard, k), items, visit, wanted);
  }
}

// A routed record's tokens (a header included), as held.
std::uint64_t held_tokens(std::span<const HeldToken> record) { return record.size() + 1; }

// What the shard's records hold before any is tallied: the tokens of its
// records, all of them and those holding each of its sources (by number).
struct Survey {
  std::uint64_t tokens = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> source_tokens;
};

Survey survey_routed(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                     const std::vector<std::uint8_t>& places) {
  Survey survey;
  std::vector<std::uint64_t> tokens_by_number(plan.numbered.size(), 0);
  const float threshold1 = plan.parameters.threshold1();
  for_each_routed(plan, shard, routed, [&](std::span<const HeldToken> record) {
    const std::uint64_t tokens = held_tokens(record);
    survey.tokens += tokens;
    for (const HeldToken& token : record) {
      if (scores_as_source(token.score, threshold1)) tokens_by_number[token.item] += tokens;
    }
  });
  for (std::size_t k = 0; k < tokens_by_number.size(); ++k) {
    if (tokens_by_number[k] != 0 && places[k] != kElsewhere)
      survey.source_tokens.emplace_back(static_cast<std::uint32_t>(k), tokens_by_number[k]);
  }
  return survey;
}

// The blocks among kMostBlocks, one bit each, of the sources in `record`
// that this shard owns and that are not alone.
std::uint64_t record_blocks(std::span<const HeldToken> record,
                            const std::vector<std::uint8_t>& places, float threshold1) {
  std::uint64_t blocks = 0;
  for (const HeldToken& token : record) {
    const std::uint8_t place = places[token.item];
    if (place < kMostBlocks && scores_as_source(token.score, threshold1))
      blocks |= std::uint64_t{1} << place;
  }
  return blocks;
}

// The passes that hold at most `budget` tokens each, where they can: the
// sources whose records take more than half of it alone (marked so in
// `places`), the others in as few blocks as keep to it, sized by a second
// read, which also notes each record's blocks in `tags`, so that a pass
// tells the records it wants without looking at their tokens.
PassLayout lay_out_passes(const Plan& plan, std::uint32_t shard,
                          const std::vector<std::string>& routed, const Survey& survey,
                          std::uint64_t budget, BlockSizes& sizes,
                          std::vector<std::uint8_t>& places, std::vector<std::uint64_t>& tags) {
  PassLayout layout;
  if (survey.tokens <= budget) return layout;
  for (const auto& [number, tokens] : survey.source_tokens) {
    if (tokens > budget / 2) {
      layout.alone.push_back(plan.numbered[number]);
      places[number] = kAlone;
    }
  }
  std::sort(layout.alone.begin(), layout.alone.end());
  const float threshold1 = plan.parameters.threshold1();
  for_each_routed(plan, shard, routed, [&](std::span<const HeldToken> record) {
    const std::uint64_t blocks = record_blocks(record, places, threshold1);
    add_block_sizes(sizes, blocks, held_tokens(record));
    tags.push_back(blocks);
  });
  layout.blocks = choose_blocks(sizes, budget);
  return layout;
}

// The number of `item` in the plan (which numbered it).
std::uint32_t number_of(const Plan& plan, ItemId item) {
  return static_cast<std::uint32_t>(
      std::lower_bound(plan.numbered.begin(), plan.numbered.end(), item) - plan.numbered.begin());
}

// One pass: tallies and scores the shard's sources that pass `pass` of
// `layout` keeps and appends their lines, ascending by id, to `lines_fd`.
// Its records come from the routed files, numbered as the plan numbers the
// items, and go straight into the model.
void tally_pass(const Plan& plan, std::uint32_t shard, const PassLayout& layout, std::uint32_t pass,
                const std::vector<std::string>& routed, const std::vector<std::uint64_t>& tags,
                std::uint64_t expected_tokens, int lines_fd) {
  const std::uint32_t shards = plan.shards;
  const float threshold1 = plan.parameters.threshold1();
  const std::uint32_t passes = pass_count(layout);
  // A block's records were sized to fit: folding them is tried only past
  // that. The records of a source alone are many and its tallies one row,
  // so those are folded often: the tallies of the shard's sources are
  // about 1/S of a single run's, and those of a pass fewer still.
  const std::size_t room = expected_tokens + expected_tokens / 8;
  const std::size_t folds = std::size_t{shards} * passes;
  CotallyRun run;
  run.threshold1 = threshold1;
  run.threshold2 = plan.parameters.threshold2();
  run.threads = worker_count();
  run.token_budget = std::max({room, kDefaultTokenBudget / folds, std::size_t{1} << 16});
  run.keeps_source = [&layout, shards, shard, pass](ItemId item) {
    return pass_keeps(layout, shard, pass, item, shards);
  };
  // Room for what the pass will hold (a little more: a record that repeats
  // an item takes more).
  run.held_room = room;
  NumberedRecords records;
  if (passes == 1) {
    records = [&](const auto& visit) { for_each_routed(plan, shard, routed, visit); };
  } else if (pass < layout.alone.size()) {
    // A record without the source adds nothing to its tallies.
    const std::uint32_t source = number_of(plan, layout.alone[pass]);
    records = [&, source](const auto& visit) {
      for_each_routed(plan, shard, routed, [&](std::span<const HeldToken> record) {
        if (std::any_of(record.begin(), record.end(), [&](const HeldToken& token) {
              return token.item == source && scores_as_source(token.score, threshold1);
            })) {
          visit(record);
        }
      });
    };
  } else {
    const std::uint64_t blocks = pass_blocks(layout, pass);
    records = [&, blocks](const auto& visit) {
      std::size_t index = 0;
      // The same records in the same order as when they were tagged: those
      // of other blocks are passed over unread.
      for_each_routed(plan, shard, routed, visit, [&]() {
        const bool wanted = index < tags.size() && (tags[index] & blocks) != 0;
        ++index;
        return wanted;
      });
    };
  }
  SimListLenHistogram histogram = make_sim_list_len_histogram();
  // write_sim_lines takes lines laid out already and never sorts.
  SimRowWriter writer{histogram, nullptr, lines_fd};
  // The plan's numbers are the model's, so records need no lookups.
  run_cotally_numbered(run, plan.numbered, records, RowSink{&writer, {}});
}

}  // namespace

void cotally_count(const Parameters& parameters, const std::string& file, const ByteRange& range,
                   Counts& counts, InputIdentity& identity) {
  std::unordered_map<ItemId, ItemCount> items;
  const float threshold1 = parameters.threshold1();
  const float threshold2 = parameters.threshold2();
  for_each_decoded_file(
      file, worker_count(),
      [&](const std::vector<ItemScore>& kept) {
        // What accumulate_pairs takes a record for.
        if (kept.size() < 2) return;
        for (const ItemScore& token : kept) {
          auto at = items.try_emplace(token.item, ItemCount{token.item, 0, 0, 0}).first;
          if (scores_as_source(token.score, threshold1)) ++at->second.entries;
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
                   RecordsOutputs& shards, InputIdentity& identity) {
  const float threshold1 = plan.parameters.threshold1();
  const float threshold2 = plan.parameters.threshold2();
  // The plan's numbers of the items, looked up by id.
  IdIndex numbers = make_id_index(plan.numbered.size());
  for (ItemId item : plan.numbered) find_or_add(numbers, item);
  const auto items = static_cast<std::uint32_t>(plan.numbered.size());
  std::vector<ItemScore> tokens;
  std::vector<HeldToken> numbered;
  std::vector<std::uint32_t> owners;
  std::vector<HeldToken> record;
  RouteTargets targets(plan.shards);
  for_each_file_line(
      file,
      [&](std::string_view line) {
        tokens.clear();
        decode_record_line(line, tokens);
        drop_unkept_items(tokens, threshold1, threshold2);
        if (tokens.size() < 2) return;
        numbered.clear();
        owners.clear();
        for (const ItemScore& token : tokens) prefetch_id_slot(numbers, token.item);
        start_route(targets);
        for (const ItemScore& token : tokens) {
          const std::uint32_t number = find_or_add(numbers, token.item);
          // An item the counts never met: the file is not what was counted.
          if (number >= items) throw std::runtime_error(file + ": changed since it was counted");
          numbered.push_back({number, token.score});
          const std::uint32_t owner = cotally_shard_of(token.item, plan.shards);
          owners.push_back(owner);
          // Every record with a source of the shard, in input order.
          if (scores_as_source(token.score, threshold1)) add_route(targets, owner);
        }
        for (std::uint32_t shard : targets.shards) {
          // A token that is neither a source of the shard nor a neighbour
          // takes part in none of its pairs.
          record.clear();
          for (std::size_t k = 0; k < numbered.size(); ++k) {
            const float score = numbered[k].score;
            if ((owners[k] == shard && scores_as_source(score, threshold1)) ||
                scores_as_neighbour(score, threshold2))
              record.push_back(numbered[k]);
          }
          if (record.size() >= 2) shards[shard]->add(record);
        }
      },
      range, &identity);
}

void cotally_compute(const Plan& plan, std::uint32_t shard, const std::vector<std::string>& routed,
                     const std::string& dir, std::uint64_t pass_tokens, Outputs& parts) {
  std::vector<std::uint8_t> places = places_of_items(plan, shard);
  const Survey survey = survey_routed(plan, shard, routed, places);
  if (pass_tokens == 0) pass_tokens = default_pass_tokens(survey.tokens, plan.shards);
  BlockSizes sizes = make_block_sizes();
  std::vector<std::uint64_t> tags;
  const PassLayout layout =
      lay_out_passes(plan, shard, routed, survey, pass_tokens, sizes, places, tags);
  // The model writes its lines to a descriptor; an unnamed file beside the
  // parts takes them, to be shared out by range.
  const int lines_fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (lines_fd < 0) throw IoError(dir + ": " + io_error_message("cannot create", errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{lines_fd};
  for (std::uint32_t pass = 0; pass < pass_count(layout); ++pass) {
    tally_pass(plan, shard, layout, pass, routed, tags, block_tokens_of(sizes, layout, pass),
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
