// The pair-overlap kernel, visiting only item pairs that share users.
//
// For an outer item i only its "active" users matter: those holding an item
// before i. Walking them in ascending order, user u joins the common-user
// list G(i, j) of every earlier item j it holds, as the last entry; the terms
// it brings to S(i, j) are those of the pairs (u, v), v already in G(i, j),
// in that order: exactly the (q, p) order of the defined sum. The overlaps
// ov(u, v) of u with all earlier active users are counted once per u, with
// counters fed by per-item lists of the active users seen so far, and shared
// by every j.
#include <algorithm>
#include <cstdio>

#include "pairweave/pairweave.h"
#include "pairweave/term_sum.h"

namespace {

// Users' item lists without repeats: distinct ranks with their counts.
struct DistinctItems {
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> items;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> lengths;  // entry length, repeats counted
};

DistinctItems distinct_items(const PairweaveModel& model) {
  DistinctItems d;
  std::uint64_t users = user_count(model);
  d.items.reserve(model.user_items.size());
  d.counts.reserve(model.user_items.size());
  d.lengths.reserve(users);
  for (std::uint64_t u = 0; u < users; ++u) {
    std::uint64_t begin = model.user_offsets[u];
    std::uint64_t end = model.user_offsets[u + 1];
    for (std::uint64_t k = begin; k < end; ++k) {
      if (k > begin && model.user_items[k] == model.user_items[k - 1]) {
        ++d.counts.back();
      } else {
        d.items.push_back(model.user_items[k]);
        d.counts.push_back(1);
      }
    }
    d.offsets.push_back(d.items.size());
    d.lengths.push_back(static_cast<std::uint32_t>(end - begin));
  }
  return d;
}

// One active user in a per-item list: its place in the active list, with
// kMany set when it holds that item more than once (the count then stands
// at the same place of Scratch::holder_counts).
using Holder = std::uint32_t;
constexpr Holder kMany = 1u << 31;

inline std::uint32_t active_of(Holder h) { return h & ~kMany; }

struct PairSum {
  float s = 0.0f;
  std::uint64_t size = 0;  // entries of G(i, j) so far
};

// Scratch of one outer item, reused for every item.
struct Scratch {
  std::vector<std::uint32_t> active_users;
  std::vector<std::uint32_t> active_counts;  // how often each holds item i
  // Overlap counters by active place: the user's epoch in the high half,
  // so that a counter from an earlier user reads as 0 without clearing.
  // Half-words of 16 bits serve while no entry reaches 2^16 items.
  std::vector<std::uint32_t> overlap32;
  std::vector<std::uint64_t> overlap64;
  // The items held by active users get local numbers in order of first
  // sight, so that everything kept per item this round is dense.
  std::vector<std::uint32_t> local_of;    // by rank; kNoLocal when unseen
  std::vector<std::uint32_t> locals;      // local number -> rank
  std::vector<std::uint64_t> slot_begin;  // per active user: its first slot
  std::vector<std::uint32_t> slots;       // per (active user, item): local number
  std::vector<std::uint64_t> list_begin;  // per local item: its holders' start
  std::vector<std::uint64_t> list_end;    // per local item: one past the last
  std::vector<Holder> holders;
  std::vector<std::uint32_t> holder_counts;  // for holders marked kMany
  std::vector<PairSum> sums;                 // per local item before i
  std::vector<TermRun> row;
  std::uint64_t epoch = 0;
};

constexpr std::uint32_t kNoLocal = UINT32_MAX;

// Gathers the active users of item i, with how often each holds i.
void collect_active_users(const PairweaveModel& model, const DistinctItems& d, std::uint32_t i,
                          Scratch& scratch) {
  scratch.active_users.clear();
  scratch.active_counts.clear();
  const UserIndex* users = model.item_users.data();
  const std::uint64_t end = model.item_offsets[i + 1];
  for (std::uint64_t k = model.item_offsets[i]; k < end;) {
    UserIndex u = users[k];
    std::uint64_t run = k + 1;
    while (run < end && users[run] == u) ++run;
    if (d.items[d.offsets[u]] < i) {
      scratch.active_users.push_back(static_cast<std::uint32_t>(u));
      scratch.active_counts.push_back(static_cast<std::uint32_t>(run - k));
    }
    k = run;
  }
}

// Numbers the items of the active users locally (item i aside, which gets
// kNoLocal) and lays out one holder list per local item.
void lay_out_holder_lists(const DistinctItems& d, std::uint32_t i, Scratch& scratch) {
  for (std::uint32_t x : scratch.locals) scratch.local_of[x] = kNoLocal;
  scratch.locals.clear();
  scratch.slots.clear();
  scratch.slot_begin.clear();
  scratch.list_end.clear();
  for (std::uint32_t u : scratch.active_users) {
    scratch.slot_begin.push_back(scratch.slots.size());
    for (std::uint64_t k = d.offsets[u]; k < d.offsets[u + 1]; ++k) {
      std::uint32_t x = d.items[k];
      std::uint32_t local = kNoLocal;
      if (x != i) {
        local = scratch.local_of[x];
        if (local == kNoLocal) {
          local = static_cast<std::uint32_t>(scratch.locals.size());
          scratch.local_of[x] = local;
          scratch.locals.push_back(x);
          scratch.list_end.push_back(0);
        }
        ++scratch.list_end[local];
      }
      scratch.slots.push_back(local);
    }
  }
  scratch.list_begin.resize(scratch.locals.size());
  std::uint64_t start = 0;
  for (std::size_t local = 0; local < scratch.locals.size(); ++local) {
    std::uint64_t size = scratch.list_end[local];
    scratch.list_begin[local] = start;
    scratch.list_end[local] = start;
    start += size;
  }
  scratch.holders.resize(start);
  scratch.holder_counts.resize(start);
  scratch.sums.assign(scratch.locals.size(), PairSum{});
}

template <typename Counter>
Counter* counters(Scratch& scratch);
template <>
std::uint32_t* counters<std::uint32_t>(Scratch& scratch) {
  return scratch.overlap32.data();
}
template <>
std::uint64_t* counters<std::uint64_t>(Scratch& scratch) {
  return scratch.overlap64.data();
}

template <typename Counter>
constexpr int kCountBits = static_cast<int>(sizeof(Counter)) * 4;

template <typename Counter>
std::uint32_t shared_items(const Scratch& scratch, Holder h) {
  const Counter* overlap = counters<Counter>(const_cast<Scratch&>(scratch));
  return static_cast<std::uint32_t>(overlap[active_of(h)] &
                                    ((Counter{1} << kCountBits<Counter>)-1));
}

// Counts, for every earlier active user v, the items other than i that it
// shares with active user a (repeats as the smaller count); counters of
// users sharing none keep an old epoch.
template <typename Counter>
void count_overlaps(const DistinctItems& d, std::uint32_t a, std::uint32_t u, Scratch& scratch) {
  Counter* overlap = counters<Counter>(scratch);
  const Counter fresh = static_cast<Counter>(scratch.epoch << kCountBits<Counter>);
  const Holder* holders = scratch.holders.data();
  const std::uint32_t* slot = scratch.slots.data() + scratch.slot_begin[a];
  for (std::uint64_t k = d.offsets[u]; k < d.offsets[u + 1]; ++k, ++slot) {
    if (*slot == kNoLocal) continue;
    const std::uint32_t mine = d.counts[k];
    const Holder* h_end = holders + scratch.list_end[*slot];
    const Holder* h = holders + scratch.list_begin[*slot];
    if (mine == 1) {
      // The usual case: whatever v's count, the smaller one is 1.
      for (; h != h_end; ++h) {
        Counter c = overlap[*h & ~kMany];
        overlap[*h & ~kMany] = (c >= fresh ? c : fresh) + 1;
      }
    } else {
      for (; h != h_end; ++h) {
        const std::uint32_t theirs = *h & kMany ? scratch.holder_counts[h - holders] : 1;
        Counter c = overlap[active_of(*h)];
        overlap[active_of(*h)] = (c >= fresh ? c : fresh) + std::min(mine, theirs);
      }
    }
  }
}

// How often holder v of item j stands in G(i, j): through the bitmap as
// often as in j's list, through the merge as often as in the shorter of
// j's and i's lists. Never more than its count in j's list, so a count of 1
// settles it.
inline std::uint32_t holder_copies(const Scratch& scratch, const Holder* v, bool bitmap_item) {
  if ((*v & kMany) == 0) return 1;
  std::uint32_t count = scratch.holder_counts[v - scratch.holders.data()];
  return bitmap_item ? count : std::min(scratch.active_counts[active_of(*v)], count);
}

// The terms u's next copy brings to one pair, as runs: one per holder of j
// before u, then `self` copies of u itself. kRepeats: u holds item i more
// than once, so the overlap's share of item i depends on v.
template <typename Counter, bool kRepeats>
void build_row(const Scratch& scratch, const Holder* h, const Holder* h_end, std::uint32_t held_i,
               bool bitmap_item, std::uint32_t self_overlap, std::uint32_t self,
               std::vector<TermRun>& row) {
  row.clear();
  for (; h != h_end; ++h) {
    std::uint32_t from_i = kRepeats ? std::min(held_i, scratch.active_counts[active_of(*h)]) : 1;
    row.push_back(
        {shared_items<Counter>(scratch, *h) + from_i, holder_copies(scratch, h, bitmap_item)});
  }
  if (self > 0) row.push_back({self_overlap, self});
}

// Adds the terms of u's next copy to `sum`: in one stroke when the whole row
// fits the sum's binade; one by one while the sum is still small next to
// its terms (the first rows of a pair); run by run near a binade edge or a
// rounding tie.
template <typename Counter, bool kRepeats>
void add_row(const TermTables& tables, Scratch& scratch, PairSum& sum, const Holder* h,
             const Holder* h_end, std::uint32_t held_i, bool bitmap_item,
             std::uint32_t self_overlap, std::uint32_t self) {
  const std::uint32_t* steps = binade_steps(tables, sum.s);
  if (steps != nullptr) {
    std::uint64_t total = 0;
    std::uint32_t flags = 0;
    for (const Holder* v = h; v != h_end; ++v) {
      std::uint32_t ov = shared_items<Counter>(scratch, *v);
      ov += kRepeats ? std::min(held_i, scratch.active_counts[active_of(*v)]) : 1;
      std::uint32_t entry = ov <= TermTables::kMaxOverlap ? steps[ov] : TermTables::kInvalid;
      flags |= entry;
      total += static_cast<std::uint64_t>(entry & TermTables::kStepMask) *
               holder_copies(scratch, v, bitmap_item);
    }
    if (self > 0) {
      std::uint32_t entry =
          self_overlap <= TermTables::kMaxOverlap ? steps[self_overlap] : TermTables::kInvalid;
      flags |= entry;
      total += static_cast<std::uint64_t>(entry & TermTables::kStepMask) * self;
    }
    std::uint64_t mantissa = mantissa_of(sum.s);
    if ((flags & (TermTables::kInvalid | TermTables::kTie)) == 0 && mantissa <= kMantissaLimit &&
        total <= kMantissaLimit - mantissa) {
      sum.s = float_of(exponent_field(sum.s), mantissa + total);
      return;
    }
    if ((flags & TermTables::kInvalid) == 0) {
      build_row<Counter, kRepeats>(scratch, h, h_end, held_i, bitmap_item, self_overlap, self,
                                   scratch.row);
      sum.s = add_term_runs(tables, sum.s, scratch.row.data(), scratch.row.size());
      return;
    }
  }
  float s = sum.s;
  for (const Holder* v = h; v != h_end; ++v) {
    std::uint32_t ov = shared_items<Counter>(scratch, *v);
    ov += kRepeats ? std::min(held_i, scratch.active_counts[active_of(*v)]) : 1;
    const double term = pair_term(tables, ov);
    for (std::uint32_t c = holder_copies(scratch, v, bitmap_item); c > 0; --c) {
      s = static_cast<float>(static_cast<double>(s) + term);
    }
  }
  const double self_term = pair_term(tables, self_overlap);
  for (std::uint32_t c = 0; c < self; ++c)
    s = static_cast<float>(static_cast<double>(s) + self_term);
  sum.s = s;
}

template <typename Counter>
void score_outer_item(const DistinctItems& d, const TermTables& tables, std::uint32_t i,
                      bool bitmap_item, Scratch& scratch) {
  const std::size_t active = scratch.active_users.size();
  for (std::uint32_t a = 0; a < active; ++a) {
    const std::uint32_t u = scratch.active_users[a];
    const std::uint32_t held_i = scratch.active_counts[a];
    const std::uint64_t first = d.offsets[u];
    const std::uint64_t last = d.offsets[u + 1];
    const std::uint32_t* slots = scratch.slots.data() + scratch.slot_begin[a] - first;
    std::uint64_t prefix_end = first;
    bool needs_overlaps = false;
    for (; prefix_end < last && d.items[prefix_end] < i; ++prefix_end) {
      const PairSum& sum = scratch.sums[slots[prefix_end]];
      needs_overlaps = needs_overlaps || (sum.size > 0 && !sum_is_settled(tables, sum.s));
    }
    const bool repeats = held_i > 1;
    if (needs_overlaps) {
      if (++scratch.epoch >> kCountBits<Counter> != 0) {
        // The epoch would overflow its half: start the counters afresh.
        std::fill_n(counters<Counter>(scratch), active, Counter{0});
        scratch.epoch = 1;
      }
      count_overlaps<Counter>(d, a, u, scratch);
    }
    const Holder* holders = scratch.holders.data();
    for (std::uint64_t k = first; k < prefix_end; ++k) {
      const std::uint32_t local = slots[k];
      PairSum& sum = scratch.sums[local];
      // How often u stands in G(i, j): through the bitmap as often as in
      // j's list, through the merge as often as in the shorter of the two.
      const std::uint32_t copies = bitmap_item ? d.counts[k] : std::min(held_i, d.counts[k]);
      const Holder* h = holders + scratch.list_begin[local];
      const Holder* h_end = holders + scratch.list_end[local];
      // Later copies of u also pair with its earlier copies, whose overlap
      // with u is u's whole entry.
      for (std::uint32_t c = 0; c < copies; ++c) {
        if (sum.size + c == 0 || sum_is_settled(tables, sum.s)) continue;
        if (repeats) {
          add_row<Counter, true>(tables, scratch, sum, h, h_end, held_i, bitmap_item, d.lengths[u],
                                 c);
        } else {
          add_row<Counter, false>(tables, scratch, sum, h, h_end, held_i, bitmap_item, d.lengths[u],
                                  c);
        }
      }
      sum.size += copies;
    }
    for (std::uint64_t k = first; k < last; ++k) {
      const std::uint32_t local = slots[k];
      if (local == kNoLocal) continue;
      const std::uint64_t place = scratch.list_end[local]++;
      if (d.counts[k] == 1) {
        scratch.holders[place] = a;
      } else {
        scratch.holders[place] = a | kMany;
        scratch.holder_counts[place] = d.counts[k];
      }
    }
  }
}

}  // namespace

SimMatrix compute_sim_matrix(const PairweaveModel& model, float alpha, std::int32_t show_progress,
                             std::int32_t n) {
  SimMatrix matrix(static_cast<std::size_t>(n));
  for (std::int32_t r = 0; r < n; ++r) matrix[r].first = model.item_sequence[r].item;
  const DistinctItems d = distinct_items(model);
  const TermTables tables = make_term_tables(alpha);
  // An overlap never exceeds an entry's length.
  const bool narrow_counters =
      d.lengths.empty() || *std::max_element(d.lengths.begin(), d.lengths.end()) < (1u << 16);
  Scratch scratch;
  scratch.local_of.assign(static_cast<std::size_t>(n), kNoLocal);
  std::int32_t counter = 0;
  for (std::int32_t outer = 1; outer < n; ++outer) {
    if (show_progress != 0) {
      char text[32];
      std::snprintf(text, sizeof text, "\r%d of %d", counter++, n);
      write_stderr(text);
    }
    const auto i = static_cast<std::uint32_t>(outer);
    const bool bitmap_item = model.item_offsets[i + 1] - model.item_offsets[i] > 50;
    collect_active_users(model, d, i, scratch);
    lay_out_holder_lists(d, i, scratch);
    scratch.epoch = 0;
    if (narrow_counters) {
      scratch.overlap32.assign(scratch.active_users.size(), 0);
      score_outer_item<std::uint32_t>(d, tables, i, bitmap_item, scratch);
    } else {
      scratch.overlap64.assign(scratch.active_users.size(), 0);
      score_outer_item<std::uint64_t>(d, tables, i, bitmap_item, scratch);
    }
    SimList& row = matrix[i].second;
    for (std::size_t local = 0; local < scratch.locals.size(); ++local) {
      const PairSum& sum = scratch.sums[local];
      if (sum.size < 2) continue;
      const std::uint32_t j = scratch.locals[local];
      row.push_back({matrix[j].first, sum.s});
      matrix[j].second.push_back({matrix[i].first, sum.s});
    }
  }
  return matrix;
}
