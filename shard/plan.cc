#include "shard/plan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "shard/frame.h"
#include "shard/pairweave_plan.h"
#include "utils/io/io_error.h"

namespace {

constexpr std::uint64_t kCountsVersion = 4;
constexpr std::uint64_t kPlanVersion = 4;

const char* program_name(Program program) {
  return program == Program::kPairweave ? "pairweave" : "cotally";
}

// Floats go as their bits, so that the parameters every step reads are the
// ones parsed once.
void append_parameters(std::string& out, const Parameters& p) {
  char text[64];
  std::snprintf(text, sizeof text, "program %s\nparameters %08x %08x\n", program_name(p.program),
                std::bit_cast<std::uint32_t>(p.p1), std::bit_cast<std::uint32_t>(p.p2));
  out += text;
}

void append_number(std::string& out, std::uint64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// An input's name and identity, two lines.
void append_input(std::string& out, const std::string& name, const InputIdentity& id) {
  out += name;
  out += "\nidentity";
  for (std::uint64_t v : {id.size, id.mtime_ns, id.inode, id.from, id.to}) {
    out += ' ';
    append_number(out, v);
  }
  char text[24];
  std::snprintf(text, sizeof text, " %016llx\n", static_cast<unsigned long long>(id.checksum));
  out += text;
}

// Reads the words of a counts or plan file; any surprise is a bad file.
struct Scanner {
  std::string_view text;
  std::string path;
  std::size_t at = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(path + ": bad " + what);
  }
  std::string_view word(const char* what) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
    if (start == at) fail(what);
    return text.substr(start, at - start);
  }
  void expect(std::string_view wanted) {
    if (word(std::string(wanted).c_str()) != wanted) fail(std::string(wanted));
  }
  // A number of at most `most`; a larger one is no value cut short.
  std::uint64_t number(const char* what, int base = 10, std::uint64_t most = UINT64_MAX) {
    std::string_view w = word(what);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), value, base);
    if (error != std::errc() || end != w.data() + w.size() || value > most) fail(what);
    return value;
  }
  // Nothing but blanks may follow the last word.
  void finish(const char* what) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    if (at != text.size()) fail(what);
  }
  std::string_view line(const char* what) {
    if (at < text.size() && text[at] == '\n') ++at;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos || end == at) fail(what);
    std::string_view rest = text.substr(at, end - at);
    at = end;
    return rest;
  }
  InputIdentity identity() {
    InputIdentity id;
    expect("identity");
    id.size = number("identity");
    id.mtime_ns = number("identity");
    id.inode = number("identity");
    id.from = number("identity");
    id.to = number("identity");
    id.checksum = number("identity", 16);
    if (id.from > id.to) fail("identity");
    return id;
  }
  Parameters parameters() {
    Parameters p;
    expect("program");
    std::string_view name = word("program");
    if (name == "pairweave") {
      p.program = Program::kPairweave;
    } else if (name == "cotally") {
      p.program = Program::kCotally;
    } else {
      fail("program");
    }
    expect("parameters");
    p.p1 = std::bit_cast<float>(static_cast<std::uint32_t>(number("parameters", 16, UINT32_MAX)));
    p.p2 = std::bit_cast<float>(static_cast<std::uint32_t>(number("parameters", 16, UINT32_MAX)));
    return p;
  }
};

bool same_parameters(const Parameters& a, const Parameters& b) {
  return a.program == b.program &&
         std::bit_cast<std::uint32_t>(a.p1) == std::bit_cast<std::uint32_t>(b.p1) &&
         std::bit_cast<std::uint32_t>(a.p2) == std::bit_cast<std::uint32_t>(b.p2);
}

// Merge bounds cutting the items into `merges` runs of about equal counts.
std::vector<ItemId> merge_bounds(const std::vector<ItemCount>& items, std::uint32_t merges) {
  std::vector<ItemId> bounds{0};
  double total = 0;
  for (const ItemCount& c : items) total += 1.0 + static_cast<double>(c.entries);
  double running = 0;
  std::size_t k = 0;
  for (std::uint32_t r = 1; r < merges; ++r) {
    const double goal = total * r / merges;
    while (k < items.size() && running < goal) {
      running += 1.0 + static_cast<double>(items[k].entries);
      ++k;
    }
    // Past the last item every later range stays empty.
    bounds.push_back(k < items.size() ? items[k].item : ItemId{UINT64_MAX});
  }
  return bounds;
}

// splitmix64's finaliser: every bit of the id moves every bit of the mix.
std::uint64_t source_mix(ItemId item) {
  std::uint64_t z = item + 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

}  // namespace

bool parse_parameters(const std::string& program, const char* p1, const char* p2, Parameters& out) {
  if (program == "pairweave") {
    out.program = Program::kPairweave;
  } else if (program == "cotally") {
    out.program = Program::kCotally;
  } else {
    return false;
  }
  // As the programs read their numbers.
  out.p1 = static_cast<float>(std::strtod(p1, nullptr));
  out.p2 = static_cast<float>(std::strtod(p2, nullptr));
  return true;
}

std::string format_counts(const Counts& counts) {
  std::string out;
  append_parameters(out, counts.parameters);
  out += "users ";
  append_number(out, counts.users);
  out += "\nfiles ";
  append_number(out, counts.files.size());
  out += '\n';
  for (std::size_t k = 0; k < counts.files.size(); ++k) {
    append_input(out, counts.files[k], counts.identities[k]);
  }
  out += "items ";
  append_number(out, counts.items.size());
  out += '\n';
  for (const ItemCount& c : counts.items) {
    for (std::uint64_t v : {c.item, c.entries, c.active, c.held}) {
      append_number(out, v);
      out += ' ';
    }
    // The buckets in use: how many, then each one's number and sums.
    std::uint64_t used = 0;
    for (std::uint64_t held : c.bucket_held) used += held > 0;
    append_number(out, used);
    for (std::size_t b = 0; b < kEarlierBuckets; ++b) {
      if (c.bucket_held[b] == 0) continue;
      for (std::uint64_t v : {std::uint64_t{b}, c.bucket_held[b], c.bucket_earlier[b]}) {
        out += ' ';
        append_number(out, v);
      }
    }
    out += '\n';
  }
  return framed_text({"counts", kCountsVersion, frame_checksum(out), {}}, out);
}

Counts parse_counts(const std::string& text, const std::string& path) {
  FrameHeader header;
  Scanner in{framed_body(text, "counts", kCountsVersion, {}, path, header), path};
  Counts counts;
  counts.parameters = in.parameters();
  in.expect("users");
  counts.users = in.number("users");
  in.expect("files");
  const std::uint64_t files = in.number("files");
  for (std::uint64_t k = 0; k < files; ++k) {
    counts.files.emplace_back(in.line("file"));
    counts.identities.push_back(in.identity());
  }
  in.expect("items");
  const std::uint64_t n = in.number("items");
  for (std::uint64_t k = 0; k < n; ++k) {
    ItemCount c;
    c.item = in.number("item");
    c.entries = in.number("item");
    c.active = in.number("item");
    c.held = in.number("item");
    const std::uint64_t used = in.number("item", 10, kEarlierBuckets);
    for (std::uint64_t u = 0, last = 0; u < used; ++u) {
      const std::uint64_t bucket = in.number("item", 10, kEarlierBuckets - 1);
      if (u > 0 && bucket <= last) in.fail("item buckets");
      last = bucket;
      // A bucket is written only when its users hold items.
      c.bucket_held[bucket] = in.number("item");
      if (c.bucket_held[bucket] == 0) in.fail("item buckets");
      c.bucket_earlier[bucket] = in.number("item");
    }
    if (!counts.items.empty() && counts.items.back().item >= c.item) in.fail("item order");
    counts.items.push_back(c);
  }
  in.finish("counts file end");
  return counts;
}

void add_counts(Counts& total, const Counts& more, const std::string& more_path) {
  if (!same_parameters(total.parameters, more.parameters)) {
    throw std::runtime_error(more_path + ": counts of another program or other parameters");
  }
  // Ranges of one file count the file as it was when the first was counted.
  for (std::size_t k = 0; k < more.files.size(); ++k) {
    const std::string file = more.files[k].substr(0, more.files[k].find('\t'));
    const InputIdentity& id = more.identities[k];
    for (std::size_t j = 0; j < total.files.size(); ++j) {
      const InputIdentity& other = total.identities[j];
      if (total.files[j].substr(0, total.files[j].find('\t')) == file &&
          (other.size != id.size || other.mtime_ns != id.mtime_ns || other.inode != id.inode)) {
        throw std::runtime_error(more_path + ": " + file + " changed between its counts");
      }
    }
  }
  total.users += more.users;
  std::vector<ItemCount> sum;
  sum.reserve(total.items.size() + more.items.size());
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < total.items.size() || b < more.items.size()) {
    if (b == more.items.size() ||
        (a < total.items.size() && total.items[a].item < more.items[b].item)) {
      sum.push_back(total.items[a++]);
    } else if (a == total.items.size() || more.items[b].item < total.items[a].item) {
      sum.push_back(more.items[b++]);
    } else {
      ItemCount c = total.items[a++];
      const ItemCount& m = more.items[b++];
      c.entries += m.entries;
      c.active += m.active;
      c.held += m.held;
      for (std::size_t bucket = 0; bucket < kEarlierBuckets; ++bucket) {
        c.bucket_held[bucket] += m.bucket_held[bucket];
        c.bucket_earlier[bucket] += m.bucket_earlier[bucket];
      }
      sum.push_back(c);
    }
  }
  total.items = std::move(sum);
  total.files.insert(total.files.end(), more.files.begin(), more.files.end());
  total.identities.insert(total.identities.end(), more.identities.begin(), more.identities.end());
}

std::uint32_t merge_count(const Plan& plan) {
  return static_cast<std::uint32_t>(plan.bounds.size());
}

std::uint32_t merge_range_of(const Plan& plan, ItemId item) {
  auto at = std::upper_bound(plan.bounds.begin(), plan.bounds.end(), item);
  return static_cast<std::uint32_t>(at - plan.bounds.begin() - 1);
}

std::uint32_t cotally_shard_of(ItemId item, std::uint32_t shards) {
  return static_cast<std::uint32_t>(source_mix(item) % shards);
}

std::uint32_t cotally_block_of(ItemId item, std::uint32_t shards, std::uint32_t blocks) {
  return cotally_place_of(item, shards, blocks).block;
}

SourcePlace cotally_place_of(ItemId item, std::uint32_t shards, std::uint32_t blocks) {
  // The quotient by the shard count is what the shard leaves unused of the
  // mix, so the blocks of one shard are as even as the shards are.
  const std::uint64_t mix = source_mix(item);
  return {static_cast<std::uint32_t>(mix % shards),
          static_cast<std::uint32_t>(mix / shards % blocks)};
}

std::pair<std::size_t, std::size_t> pieces_of(const Plan& plan, ItemId item) {
  auto at = std::lower_bound(plan.owned.begin(), plan.owned.end(), item);
  if (at == plan.owned.end() || *at != item) return {0, 0};
  const auto k = static_cast<std::size_t>(at - plan.owned.begin());
  return {plan.piece_begin[k], plan.piece_begin[k + 1]};
}

Plan make_plan(const Counts& counts, std::uint32_t shards, std::uint32_t merges) {
  Plan plan;
  plan.parameters = counts.parameters;
  plan.shards = shards;
  plan.items = counts.items.size();
  plan.users = counts.users;
  plan.bounds = merge_bounds(counts.items, merges);
  plan.inputs = counts.files;
  plan.identities = counts.identities;
  // The items' numbers in the routed records. cotally's sources go by
  // cotally_shard_of: nothing more to plan.
  plan.numbered.reserve(counts.items.size());
  for (const ItemCount& c : counts.items) plan.numbered.push_back(c.item);
  if (counts.parameters.program == Program::kPairweave) plan_outer_items(counts.items, plan);
  return plan;
}

std::string format_plan(const Plan& plan) {
  std::string out;
  append_parameters(out, plan.parameters);
  out += "shards ";
  append_number(out, plan.shards);
  out += "\nitems ";
  append_number(out, plan.items);
  out += "\nusers ";
  append_number(out, plan.users);
  out += "\nmerges ";
  append_number(out, plan.bounds.size());
  for (ItemId bound : plan.bounds) {
    out += ' ';
    append_number(out, bound);
  }
  out += "\nowned ";
  append_number(out, plan.owned.size());
  out += '\n';
  for (std::size_t k = 0; k < plan.owned.size(); ++k) {
    append_number(out, plan.owned[k]);
    out += ' ';
    append_number(out, plan.piece_begin[k + 1] - plan.piece_begin[k]);
    for (std::uint32_t p = plan.piece_begin[k]; p < plan.piece_begin[k + 1]; ++p) {
      out += ' ';
      append_number(out, plan.pieces[p].shard);
      out += ' ';
      append_number(out, plan.pieces[p].lo);
    }
    out += '\n';
  }
  out += "inputs ";
  append_number(out, plan.inputs.size());
  out += '\n';
  for (std::size_t k = 0; k < plan.inputs.size(); ++k) {
    append_input(out, plan.inputs[k], plan.identities[k]);
  }
  out += "numbered ";
  append_number(out, plan.numbered.size());
  out += '\n';
  for (ItemId item : plan.numbered) {
    append_number(out, item);
    out += '\n';
  }
  out += "end\n";
  return framed_text({"plan", kPlanVersion, frame_checksum(out), {}}, out);
}

Plan parse_plan(const std::string& text, const std::string& path) {
  FrameHeader header;
  Scanner in{framed_body(text, "plan", kPlanVersion, {}, path, header), path};
  Plan plan;
  plan.job = header.job;
  plan.parameters = in.parameters();
  in.expect("shards");
  plan.shards = static_cast<std::uint32_t>(in.number("shards", 10, 1u << 20));
  if (plan.shards == 0) in.fail("shards");
  in.expect("items");
  plan.items = in.number("items");
  in.expect("users");
  plan.users = in.number("users");
  in.expect("merges");
  const std::uint64_t merges = in.number("merges");
  if (merges == 0 || merges > (1u << 20)) in.fail("merges");
  for (std::uint64_t r = 0; r < merges; ++r) plan.bounds.push_back(in.number("bounds"));
  if (plan.bounds[0] != 0 || !std::is_sorted(plan.bounds.begin(), plan.bounds.end())) {
    in.fail("bounds");
  }
  in.expect("owned");
  const std::uint64_t owned = in.number("owned");
  // The owned item that last had a piece on each shard.
  std::vector<std::uint64_t> holder(plan.shards, UINT64_MAX);
  for (std::uint64_t k = 0; k < owned; ++k) {
    const ItemId item = in.number("owned item");
    if (!plan.owned.empty() && plan.owned.back() >= item) in.fail("owned order");
    plan.owned.push_back(item);
    const std::uint64_t parts = in.number("pieces");
    if (parts == 0 || parts > plan.shards) in.fail("pieces");
    // The ranges start at the lowest item and ascend, each on a shard of
    // its own: a shard keeps one range of an item.
    for (std::uint64_t p = 0; p < parts; ++p) {
      Piece piece;
      piece.shard = static_cast<std::uint32_t>(in.number("piece", 10, plan.shards - 1));
      piece.lo = in.number("piece");
      if (p == 0 ? piece.lo != 0 : piece.lo < plan.pieces.back().lo) in.fail("piece");
      if (holder[piece.shard] == k) in.fail("piece");
      holder[piece.shard] = k;
      plan.pieces.push_back(piece);
    }
    plan.piece_begin.push_back(static_cast<std::uint32_t>(plan.pieces.size()));
  }
  in.expect("inputs");
  const std::uint64_t inputs = in.number("inputs");
  for (std::uint64_t k = 0; k < inputs; ++k) {
    plan.inputs.emplace_back(in.line("input"));
    plan.identities.push_back(in.identity());
  }
  in.expect("numbered");
  const std::uint64_t numbered = in.number("numbered", 10, UINT32_MAX);
  for (std::uint64_t k = 0; k < numbered; ++k) {
    const ItemId item = in.number("numbered item");
    if (!plan.numbered.empty() && plan.numbered.back() >= item) in.fail("numbered order");
    plan.numbered.push_back(item);
  }
  in.expect("end");
  in.finish("plan file end");
  return plan;
}

std::size_t plan_input(const Plan& plan, const std::string& name, const std::string& path) {
  auto input = std::find(plan.inputs.begin(), plan.inputs.end(), name);
  if (input == plan.inputs.end()) throw std::runtime_error(path + ": not an input of the plan");
  return static_cast<std::size_t>(input - plan.inputs.begin());
}

bool routes_alike(const Plan& plan, std::size_t a, std::size_t b) {
  return plan.inputs[a] == plan.inputs[b] && plan.identities[a] == plan.identities[b];
}

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw IoError(path + ": " + io_error_message("cannot open", errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw IoError(path + ": read error");
  return text.str();
}
