#include "pairweave/team.h"

#include <algorithm>

namespace {

// The row source of active user a for local item `local` when users are
// not met in order: the holders before a are found by search.
inline RowSource team_row_source(const ItemJob& job, const ItemLayout& layout, std::uint32_t local,
                                 std::uint32_t a) {
  const Holder* h = layout.holders.data() + layout.lists[local].begin;
  return {h,
          holders_before(h, layout.holders.data() + layout.lists[local + 1].begin, a),
          layout.active_counts[a],
          job.follow_earlier_item,
          layout.active_lengths[a],
          0};
}

// True when some pair that user a joins can still change: a sum with
// earlier holders that has not settled.
bool needs_overlaps(const ItemJob& job, const ItemLayout& layout, std::uint32_t a,
                    std::uint64_t end) {
  const std::uint32_t* slots = layout.slots.data();
  for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
    const std::uint32_t local = slots[k];
    if (!kept(job, layout.locals[local])) continue;
    const ItemLayout::Local& list = layout.lists[local];
    if (active_of(layout.holders[list.begin]) < a && !sum_is_settled(job.tables, list.s)) {
      return true;
    }
  }
  return false;
}

// Phase one: counts the overlaps of the block's users, handed out one by
// one, each into its own tally, and works out the steps of each of their
// rows in the binades its sum can be in within the block (exponent 0 where
// that cannot be done). A tally is cleared of its last user's counts here,
// when it is next taken; counters wider than 8 bits are given back then.
void count_block(const ItemJob& job, Team& team, std::uint32_t first, std::uint32_t last) {
  const ItemLayout& layout = team.layout;
  const std::uint64_t base = layout.slot_begin[first];
  for (std::uint32_t a; (a = first + team.next_user.fetch_add(1)) < last;) {
    const std::uint64_t end = layout.prefix_end[a];
    Team::Row* rows = team.rows.data() - base;
    Tally& tally = team.tallies[a - first];
    clear_narrow_let_go_wide(layout, tally, false);
    if (!needs_overlaps(job, layout, a, end)) {
      for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) rows[k].exponent = 0;
      continue;
    }
    with_counter(counter_width(layout.active_lengths[a]), [&]<typename Counter>() {
      count_overlaps<Counter>(layout, a, tally, false);
      const std::uint32_t held_i = layout.active_counts[a];
      const std::uint32_t* slots = layout.slots.data();
      for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
        const std::uint32_t local = slots[k];
        rows[k].exponent = 0;
        // A share of a split item adds only the sums of the pairs it keeps.
        if (!kept(job, layout.locals[local])) continue;
        const float s = layout.lists[local].s;
        const std::uint32_t* steps = binade_steps(job.tables, s);
        if (steps == nullptr || sum_is_settled(job.tables, s)) continue;
        const RowSource src = team_row_source(job, layout, local, a);
        const std::uint32_t exponent = exponent_field(s);
        const std::size_t width = TermTables::kMaxOverlap + 1;
        for (int b = 0; b < Team::kBinades && exponent + b <= 254; ++b) {
          const std::uint32_t plain = job.tables.plain_up_to[exponent + b];
          rows[k].steps[b] =
              held_i > 1 ? row_steps<Counter, true>(layout, tally, steps + b * width, plain, src)
                         : row_steps<Counter, false>(layout, tally, steps + b * width, plain, src);
          if (exponent + b == 254) rows[k].steps[b].flags |= TermTables::kInvalid;
        }
        rows[k].exponent = exponent;
      }
    });
  }
}

// Phase two: adds the block's rows, user by user, to the sums of the local
// items with local % threads == t.
void add_block(const ItemJob& job, Team& team, std::uint32_t first, std::uint32_t last, int t,
               std::vector<TermRun>& row) {
  ItemLayout& layout = team.layout;
  const auto share = static_cast<std::uint32_t>(team.threads);
  for (std::uint32_t a = first; a < last; ++a) {
    const std::uint32_t held_i = layout.active_counts[a];
    const std::uint64_t end = layout.prefix_end[a];
    const std::uint32_t* slots = layout.slots.data();
    const Team::Row* rows = team.rows.data() - layout.slot_begin[first];
    Tally& tally = team.tallies[a - first];
    with_counter(counter_width(layout.active_lengths[a]), [&]<typename Counter>() {
      for (std::uint64_t k = layout.slot_begin[a]; k < end; ++k) {
        const std::uint32_t local = slots[k];
        if (local % share != static_cast<std::uint32_t>(t) || !kept(job, layout.locals[local])) {
          continue;
        }
        ItemLayout::Local& list = layout.lists[local];
        float& sum = list.s;
        const std::uint32_t copies =
            copies_in_common(held_i, slot_count(layout, k), job.follow_earlier_item);
        // The first copy's row, worked out in phase one, still applies while
        // the sum has not left the binade it was worked out for.
        if (copies == 1 && active_of(layout.holders[list.begin]) < a && rows[k].exponent != 0 &&
            !sum_is_settled(job.tables, sum)) {
          const std::uint32_t b = exponent_field(sum) - rows[k].exponent;
          if (b < Team::kBinades && apply_row_steps(sum, rows[k].steps[b])) continue;
        }
        const RowSource src = team_row_source(job, layout, local, a);
        add_copies<Counter>(job.tables, layout, tally, row, sum, src, copies);
      }
    });
  }
}

// Scores the laid out item together; false, on every thread alike, when
// the team failed.
bool score_together(const ItemJob& job, Team& team, int t, std::vector<TermRun>& row) {
  const std::uint32_t active = static_cast<std::uint32_t>(team.layout.active_users.size());
  const std::uint32_t block = team.block;
  for (std::uint32_t slot = static_cast<std::uint32_t>(t); slot < block;
       slot += static_cast<std::uint32_t>(team.threads)) {
    team.guarded([&] { reset_tally(team.tallies[slot]); });
  }
  if (t == 0) team.next_user = 0;
  if (team.meet_failed()) return false;
  for (std::uint32_t first = 0; first < active; first += block) {
    const std::uint32_t last = std::min(active, first + block);
    team.guarded([&] {
      check_interrupt(job);
      count_block(job, team, first, last);
    });
    if (team.meet_failed()) return false;
    if (t == 0) team.next_user = 0;
    team.guarded([&] { add_block(job, team, first, last, t, row); });
    if (team.meet_failed()) return false;
  }
  return true;
}

// The room the tallies of one block may take: large enough for several
// users per thread on the heaviest items, small next to the model. At 64
// MiB the run's peak rose by up to 35 MB (the tallies of a block stand
// while the item is scored).
constexpr double kBlockTallyBytes = 32.0 * 1024 * 1024;
// Bytes of a tally besides its counters.
constexpr double kTallyOverhead = 64;
// Users per thread past which a larger block gains nothing. Each block
// costs two barriers, and on the heaviest items those waits, not the
// users' uneven costs, were most of the team's time: at 8 users a thread
// (480 blocks), 15 threads spent 0.13 of a 0.19 s item waiting.
constexpr double kMostUsersPerThread = 32;

// Users per block: several per thread, within `budget` bytes for their
// tallies, whose counters take `counter_bytes` per active user.
std::uint32_t block_users(std::size_t active, std::uint32_t counter_bytes, int threads,
                          double budget) {
  const double per_user = static_cast<double>(active) * counter_bytes + kTallyOverhead;
  double users = budget / per_user;
  users = std::max(users, static_cast<double>(threads));
  users = std::min(users, kMostUsersPerThread * threads);
  return static_cast<std::uint32_t>(users);
}

// The most users of one block of `block` whose entries need counters wider
// than 8 bits.
std::uint32_t most_wide_users(const std::vector<std::uint32_t>& lengths, std::uint32_t block) {
  std::uint32_t most = 0;
  for (std::size_t first = 0; first < lengths.size(); first += block) {
    const std::size_t last = std::min(lengths.size(), first + block);
    std::uint32_t wide = 0;
    for (std::size_t a = first; a < last; ++a) wide += counter_width(lengths[a]) > 1 ? 1 : 0;
    most = std::max(most, wide);
  }
  return most;
}

// The share of the tallies' room kept for 8-bit counters when some users
// need wider ones: the wide ones of at most two blocks stand at a time
// (given back as their slot is next taken), in the rest.
constexpr double kNarrowShare = 0.75;

// Users per block for an item whose active users have entries of
// `lengths`: every tally holding counters of each width, or, when most
// users need 8 bits, 8-bit ones with the few wide ones beside them.
std::uint32_t team_block(const std::vector<std::uint32_t>& lengths, int threads) {
  std::uint32_t widths = 0;
  for (std::uint32_t length : lengths) widths |= counter_width(length);
  const std::size_t active = lengths.size();
  const std::uint32_t all = block_users(active, widths, threads, kBlockTallyBytes);
  if ((widths & 1) == 0 || widths == 1) return all;
  const std::uint32_t narrow = block_users(active, 1, threads, kBlockTallyBytes * kNarrowShare);
  const double wide =
      2.0 * most_wide_users(lengths, narrow) * static_cast<double>(active) * (widths & ~1u);
  return wide <= kBlockTallyBytes * (1 - kNarrowShare) ? std::max(narrow, all) : all;
}

// Lays item i out with every holder list whole, and sizes the team's room
// for it; thread 0 only, while the others wait.
void prepare_team_item(const ScoringInput& in, Team& team, std::uint32_t i) {
  team.item = i;
  const ItemJob job = job_of(in, i);
  lay_out_item(in.model, in.d, i, team.layout, job.keep_lo, job.keep_hi);
  fill_holder_lists(team.layout);
  team.block = team_block(team.layout.active_lengths, team.threads);
  if (team.tallies.size() < team.block) team.tallies.resize(team.block);
  const ItemLayout& layout = team.layout;
  std::uint64_t widest = 0;
  for (std::size_t first = 0; first < layout.active_users.size(); first += team.block) {
    std::size_t last = std::min(layout.active_users.size(), first + team.block);
    std::uint64_t end =
        last < layout.active_users.size() ? layout.slot_begin[last] : layout.slots.size();
    widest = std::max(widest, end - layout.slot_begin[first]);
  }
  team.rows.resize(widest);
}

}  // namespace

bool score_as_team(const ScoringInput& in, Team& team, std::uint32_t i, int t,
                   std::vector<TermRun>& row, ItemResult& result) {
  if (t == 0) team.guarded([&] { prepare_team_item(in, team, i); });
  if (team.meet_failed()) return false;
  const ItemJob job = job_of(in, i);
  if (!score_together(job, team, t, row)) return false;
  if (t == 0) team.guarded([&] { collect_result(job, team.layout, result); });
  return true;
}

void let_go_of_team_room(Team& team) {
  std::vector<Tally>().swap(team.tallies);
  std::vector<Team::Row>().swap(team.rows);
  team.layout = ItemLayout{};
}
