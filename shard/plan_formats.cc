/*
 * Turns counts and plans into text, a run of words parted by blanks and newlines, and reads them
 * back. Each format function builds its whole body in one string and frames it last, because the
 * frame's header carries a checksum of the finished body. Each parse function gives the unframed
 * body to a Scanner, which walks it once from front to back and throws on the first word that
 * breaks a rule. Writer and reader have to keep the same order of words.
 */
#include "shard/plan_formats.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "shard/frame.h"

namespace {

// Written into the frame's header and handed to framed_body on reading, so a change to the words
// below needs a new number here.
constexpr std::uint64_t kCountsVersion = 4;
constexpr std::uint64_t kPlanVersion = 4;

// Floats go as their bits, so that the parameters every step reads are the
// ones parsed once.
void append_parameters(std::string& out, const Parameters& p) {
  // The longest text, with the name pairweave, is 47 characters and a closing zero. A parameter of
  // 0.5 appears as 3f000000.
  char text[64];
  std::snprintf(text, sizeof text, "program %s\nparameters %08x %08x\n", program_name(p.program),
                std::bit_cast<std::uint32_t>(p.given[0]), std::bit_cast<std::uint32_t>(p.given[1]));
  out += text;
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error is
  // not looked at.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// An input's name and identity, two lines.
void append_input(std::string& out, const std::string& name, const InputIdentity& id) {
  // The name has a line to itself, so it may hold blanks, but Scanner::line needs it non-empty and
  // without a newline.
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
  // Blanks and newlines count alike here, so the layout is free and just the order of words
  // matters. It stops on the character after the word, which line() relies on.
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
    // The whole word must be digits of the base: a decimal 12x stops at the x and fails, as does a
    // value too large for 64 bits.
    if (error != std::errc() || end != w.data() + w.size() || value > most) fail(what);
    return value;
  }
  // Nothing but blanks may follow the last word.
  void finish(const char* what) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    if (at != text.size()) fail(what);
  }
  std::string_view line(const char* what) {
    // After a word the place is still on the newline that ended it, as after the 2 of "files 2".
    // Stepping over that one character, and no blanks, keeps a name with a leading blank whole.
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
    for (float& value : p.given) {
      value =
          std::bit_cast<float>(static_cast<std::uint32_t>(number("parameters", 16, UINT32_MAX)));
    }
    return p;
  }
};

}  // namespace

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
  // One line per item. With 7 4 2 5 2 0 1 1 1 4 12, item 7 has 4 entries, 2 active and 5 held,
  // then two buckets: number 0 with sums 1 and 1, number 1 with 4 and 12.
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
      // Both sums of such a bucket are left out; the parser's fresh ItemCount has them as zero.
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
  // Nothing is reserved from the count: one too large for the body runs into words of another kind
  // and fails there.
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
      // Strictly ascending numbers mean no bucket comes twice. The first is exempt because last
      // starts at 0, which is itself a valid number.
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
    // Item 40 split between shard 2 from id 0 and shard 0 from id 25 becomes 40 2 2 0 0 25.
    // piece_begin needs one entry more than owned, the last being the end of pieces.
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
  // plan.job is not consulted: the header's job is taken from the body just built.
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
  // Starting at 0 leaves no id below the first range. Equal neighbours are allowed: bounds 0 5 5
  // make the middle range empty.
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
      // pieces.back() is this item's previous piece, as p is above 0 there. An equal lo passes and
      // leaves the earlier piece empty.
      if (p == 0 ? piece.lo != 0 : piece.lo < plan.pieces.back().lo) in.fail("piece");
      // Holding k rather than a flag means the marks need no reset between items; UINT64_MAX
      // stands for no item yet.
      if (holder[piece.shard] == k) in.fail("piece");
      holder[piece.shard] = k;
      plan.pieces.push_back(piece);
    }
    // Starts as 0 and gains each item's end, so two pieces and then one give 0, 2, 3.
    plan.piece_begin.push_back(static_cast<std::uint32_t>(plan.pieces.size()));
  }
  in.expect("inputs");
  const std::uint64_t inputs = in.number("inputs");
  for (std::uint64_t k = 0; k < inputs; ++k) {
    plan.inputs.emplace_back(in.line("input"));
    plan.identities.push_back(in.identity());
  }
  in.expect("numbered");
  // An item's place must fit the 32-bit numbers of the routed records.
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
