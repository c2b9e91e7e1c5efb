/*
 * Checks the chunk streaming window in two ways. Small table-driven tests pin single rules: the
 * derived reaches and rings, the horizon's shape, the no-op moves, the limit-zero calls, shadowing
 * and lifting, candidate judgement, held-edit overflow, departures, domain switches, and the
 * change recall of the sets. The randomised tests then drive a `Streamer` and `Plain` through the
 * same calls and set changes, and compare every answer and every set after each step with
 * `expect_same`. `Plain` uses ordered standard containers and recomputes everything on every call.
 * Any caching in the window therefore has to reproduce `Plain`'s answers exactly, including across
 * clears, large bursts of changes and saturated coordinates.
 */
#include "server/transport/stream.hpp"

#include "core/interest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace vossik_server::transport::stream {
namespace {

using vossik_core::lod::Rings;
namespace server = vossik_core::proto::server;

// Squares in 64 bits; the interest keys and horizontal distances below are built from it.
std::int64_t sq(std::int64_t v) { return v * v; }

// Each held edit gets a distinct chat message; only how many are held matters to the tests.
vossik_core::proto::ServerMessage edit_message(int i) {
  return server::Chat{std::nullopt, "edit " + std::to_string(i)};
}

// Linear search, so that `look` can be given the index of a known position.
std::optional<std::size_t> index_in_horizon(const Streamer& s, const ChunkPos& p) {
  auto it = std::find(s.horizon.begin(), s.horizon.end(), p);
  if (it == s.horizon.end()) return std::nullopt;
  return static_cast<std::size_t>(it - s.horizon.begin());
}

// The rules the rows follow: the summary radius is 4 × radius capped at 32, with radius 0 giving 1
// (radius 5 gives 20). The summary vertical is the vertical clamped to 1..16. The rings have width
// max(radius, 1) and margin 1.
TEST(StreamerDerived, ReachesAndRingsFollowTheRadii) {
  struct Row {
    const char* why;
    std::uint8_t radius, vertical, summary_radius, summary_vertical;
    std::uint32_t width;
  };
  const Row rows[] = {
      {"radius 0 reaches one chunk with rings of width 1", 0, 2, 1, 2, 1},
      {"radius 64 is capped at 32", 64, 2, 32, 2, 64},
      {"radius 8 gives four times 8, capped at 32", 8, 2, 32, 2, 8},
      {"radius 5 gives four times 5", 5, 2, 20, 2, 5},
      {"vertical 0 still reaches one layer", 2, 0, 8, 1, 2},
      {"vertical above 16 is capped", 2, 20, 8, 16, 2},
  };
  for (const Row& r : rows) {
    Streamer s("overworld", {0, 0, 0}, r.radius, r.vertical);
    EXPECT_EQ(s.summary_radius, r.summary_radius) << r.why;
    EXPECT_EQ(s.summary_vertical, r.summary_vertical) << r.why;
    EXPECT_EQ(s.rings.width, r.width) << r.why;
    EXPECT_EQ(s.rings.margin, 1U) << r.why;
  }
}

// With vertical 0 the full window is the single layer y = −3, so every proposed chunk lies on it.
TEST(StreamerDerived, VerticalZeroKeepsTheCentreLayerOnly) {
  Streamer s("overworld", {5, -3, 2}, 2, 0);
  for (const ChunkPos& p : s.next_needed(1000)) EXPECT_EQ(p.y, -3);
}

TEST(StreamerHorizon, HoldsNoWindowPositionAndAtMostFourLayers) {
  const ChunkPos c{10, -20, 30};
  // With radius 3 and vertical 6, every layer with |dy| ≤ 4 is inside the window vertically, so
  // the candidates are exactly the positions beyond horizontal distance 3. All five layers dy =
  // 0..4 must appear.
  Streamer s("overworld", c, 3, 6);  // summary reach 12 wide, 6 high
  ASSERT_FALSE(s.horizon.empty());
  std::set<std::int64_t> layers;
  for (const ChunkPos& p : s.horizon) {
    const std::int64_t dy = std::abs(std::int64_t{p.y} - c.y);
    layers.insert(dy);
    EXPECT_LE(dy, 4);
    const bool in_window = dy <= 6 && sq(p.x - c.x) + sq(p.z - c.z) <= 9;
    EXPECT_FALSE(in_window);
  }
  EXPECT_EQ(layers.size(), 5U);
}

// Each call repeats the current state, so nothing is rebuilt. The untouched cursor and shadow show
// that no horizon reorder or shadow clear happened. The switch to the same domain ignores its new
// centre.
TEST(StreamerNoOps, SameCentreRadiiOrDomainChangeNothing) {
  Streamer s("overworld", {0, 0, 0}, 2, 1);
  s.sent.insert({0, 0, 0});
  s.shadowed.insert({1, 0, 0});
  s.cursor = 7;
  EXPECT_TRUE(s.recentre({0, 0, 0}).empty());
  EXPECT_TRUE(s.resize(2, 1).empty());
  EXPECT_TRUE(s.switch_to("overworld", {9, 9, 9}).empty());
  EXPECT_EQ(s.centre, (ChunkPos{0, 0, 0}));
  EXPECT_TRUE(s.shadowed.contains({1, 0, 0}));
  EXPECT_EQ(s.cursor, 7U);
  EXPECT_TRUE(s.sent.contains({0, 0, 0}));
}

// Two identical windows: one asks with limit 0 and the other with limit 1. With the centre sent,
// both must agree on `next_key`, which is the key of the first chunk limit 1 returns.
TEST(StreamerNeeded, LimitZeroOnlyRefreshesTheKey) {
  Streamer a("overworld", {0, 0, 0}, 2, 1);
  Streamer b("overworld", {0, 0, 0}, 2, 1);
  a.sent.insert({0, 0, 0});
  b.sent.insert({0, 0, 0});
  EXPECT_TRUE(a.next_needed(0).empty());
  const auto one = b.next_needed(1);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(a.next_key, b.next_key);
  EXPECT_EQ(a.next_key, interest_key(one[0], {0, 0, 0}));

  // Once every window position is sent, nothing can be taken, so `next_key` becomes empty.
  for (const ChunkPos& p : vossik_core::interest::chunks_around({0, 0, 0}, 2, 1)) a.sent.insert(p);
  a.next_needed(0);
  EXPECT_FALSE(a.next_key.has_value()) << "nothing left to take";
}

// Nothing is sent or sealed, so every walk reaches the centre and the whole window comes back in
// `chunks_around` order.
TEST(StreamerNeeded, FirstTurnTakesTheWindowInInterestOrder) {
  Streamer s("overworld", {3, 4, 5}, 2, 1);
  EXPECT_EQ(s.next_needed(1000), vossik_core::interest::chunks_around({3, 4, 5}, 2, 1));
}

// A zero limit returns before the resume phase and the sweep, so both positions survive.
TEST(StreamerSummaries, LimitZeroKeepsResumeAndCursor) {
  Streamer s("overworld", {0, 0, 0}, 2, 1);
  s.resume = 3;
  s.cursor = 5;
  EXPECT_TRUE(s.next_summaries(0).empty());
  EXPECT_EQ(s.resume, std::optional<std::size_t>(3));
  EXPECT_EQ(s.cursor, 5U);
}

// The centre and (1, 0, 0) are sent, and (1, 0, 0) is sealed: it hides the line beyond it.
TEST(StreamerShadows, ASealedChunkOnTheWalkShadowsTheCandidate) {
  // Walk traces: from (2, 0, 0) the x step lands on the sealed (1, 0, 0), so it is shadowed. From
  // (3, 0, 0) the walk passes (2, 0, 0) and then hits the same seal. The face rule does not rescue
  // (2, 0, 0), because its sent neighbour (1, 0, 0) is sealed.
  Streamer s("overworld", {0, 0, 0}, 3, 0);
  s.sent.insert({0, 0, 0});
  s.sent.insert({1, 0, 0});
  s.sealed.insert({1, 0, 0});
  const auto got = s.next_needed(1000);
  for (const ChunkPos& hidden : {ChunkPos{2, 0, 0}, ChunkPos{3, 0, 0}}) {
    EXPECT_EQ(std::find(got.begin(), got.end(), hidden), got.end());
    EXPECT_TRUE(s.shadowed.contains(hidden));
  }
  // A walk that passes beside the seal reaches the centre: (2, 0, 1) steps to (1, 0, 1), (0, 0, 1).
  EXPECT_NE(std::find(got.begin(), got.end(), ChunkPos{2, 0, 1}), got.end());
  EXPECT_FALSE(s.shadowed.contains({2, 0, 1}));
  // Not proposed again while shadowed; a sent unsealed neighbour does not free it by itself.
  s.sent.insert({2, 0, 1});
  const auto again = s.next_needed(1000);
  EXPECT_EQ(std::find(again.begin(), again.end(), ChunkPos{2, 0, 0}), again.end());
  // Sending (2, 0, 1) unsealed lifts its face neighbour (2, 0, 0), which is then taken.
  s.lift_shadows({2, 0, 1});
  const auto lifted = s.next_needed(1000);
  EXPECT_NE(std::find(lifted.begin(), lifted.end(), ChunkPos{2, 0, 0}), lifted.end());
}

// Lifting frees a shadow when `p` lies in the inclusive box spanned by the shadow and the centre
// on all three axes, or when `p` is one step away. (4, 0, 0) is freed by the box rule, since x = 2
// lies in [0, 4]. (0, 3, 1) is freed only later, as a face neighbour of (0, 4, 1). (-4, 0, 0) lies
// beyond x = 2.
TEST(StreamerShadows, BothLiftingRules) {
  Streamer s("overworld", {0, 0, 0}, 8, 2);
  s.shadowed.insert({4, 0, 0});   // box towards the centre holds (2, 0, 0)
  s.shadowed.insert({0, 3, 1});   // outside both boxes; a face neighbour of (0, 4, 1)
  s.shadowed.insert({-4, 0, 0});  // neither
  s.lift_shadows({2, 0, 0});
  EXPECT_FALSE(s.shadowed.contains({4, 0, 0}));
  EXPECT_TRUE(s.shadowed.contains({0, 3, 1}));
  EXPECT_TRUE(s.shadowed.contains({-4, 0, 0}));
  s.lift_shadows({0, 4, 1});
  EXPECT_FALSE(s.shadowed.contains({0, 3, 1}));
  EXPECT_TRUE(s.shadowed.contains({-4, 0, 0}));

  // unseal lifts only for a position that was sealed.
  s.unseal({-2, 0, 0});
  EXPECT_TRUE(s.shadowed.contains({-4, 0, 0}));
  s.sealed.insert({-2, 0, 0});
  s.unseal({-2, 0, 0});
  EXPECT_FALSE(s.shadowed.contains({-4, 0, 0}));
  EXPECT_FALSE(s.sealed.contains({-2, 0, 0}));
}

TEST(StreamerLook, WaitsOnlyForCandidatesHoldingNothing) {
  // Only the centre is missing, so `next_key` is 0. The unheld candidate (6, 0, 0) has key 36,
  // which is greater, so it waits. Once the client holds it in any form it is judged by rings
  // instead, and once it is in flight it is skipped before anything else is checked.
  Streamer s("overworld", {0, 0, 0}, 2, 1);
  s.next_needed(1);  // the centre is needed: next_key 0
  ASSERT_EQ(s.next_key, std::optional<std::int64_t>(0));
  const auto far = index_in_horizon(s, {6, 0, 0});
  ASSERT_TRUE(far);
  EXPECT_TRUE(std::holds_alternative<Wait>(s.look(*far)));
  s.summaries.set({6, 0, 0}, 1);
  EXPECT_FALSE(std::holds_alternative<Wait>(s.look(*far)));
  s.summaries.erase({6, 0, 0});
  s.sent.insert({6, 0, 0});
  EXPECT_FALSE(std::holds_alternative<Wait>(s.look(*far)));
  s.sent.erase({6, 0, 0});
  s.in_flight.insert({6, 0, 0});
  EXPECT_TRUE(std::holds_alternative<Skip>(s.look(*far)));
}

TEST(StreamerLook, RingsOfWidthEightWithMarginOne) {
  // At radius 8 the rings have width 8 and margin 1. Distance 16 wants level 2 for a first
  // summary, but a held level 1 is kept there because the margin lets it stand one chunk past its
  // ring. At 17 the margin is used up.
  Streamer s("overworld", {0, 0, 0}, 8, 1);
  ASSERT_EQ(s.rings.width, 8U);
  const auto at16 = index_in_horizon(s, {16, 0, 0});
  const auto at17 = index_in_horizon(s, {17, 0, 0});
  ASSERT_TRUE(at16 && at17);
  struct Row {
    const char* why;
    std::size_t index;
    std::optional<std::uint8_t> holds;
    Look want;
  };
  const Row rows[] = {
      {"first seen at 16 takes level 2", *at16, std::nullopt, Send{2, {16, 0, 0}}},
      {"level 1 held at 16 stays, since level(15) is 1", *at16, 1, Skip{}},
      {"level 1 held at 17 moves to 2", *at17, 1, Send{2, {17, 0, 0}}},
  };
  // The variant alternative is compared first; the level and the position are compared only for
  // Send.
  for (const Row& r : rows) {
    s.summaries.clear();
    if (r.holds) s.summaries.set(s.horizon[r.index], *r.holds);
    const Look got = s.look(r.index);
    ASSERT_EQ(got.index(), r.want.index()) << r.why;
    if (const auto* send = std::get_if<Send>(&got)) {
      EXPECT_EQ(send->level, std::get<Send>(r.want).level) << r.why;
      EXPECT_EQ(send->pos, std::get<Send>(r.want).pos) << r.why;
    }
  }
}

// MAX_HELD is 1024. The 1025th message marks the entry overflowed and empties it, and later
// messages are not stored.
TEST(StreamerHeld, TheMessageAfterTheLastThatFitsDropsThemAll) {
  Streamer s("overworld", {0, 0, 0}, 2, 1);
  const ChunkPos p{1, 0, 0};
  for (int i = 0; i < 1024; ++i) s.hold_edit(p, edit_message(i));
  EXPECT_EQ(s.held[p].messages.size(), 1024U);
  EXPECT_FALSE(s.held[p].overflowed);
  s.hold_edit(p, edit_message(1024));
  EXPECT_TRUE(s.held[p].overflowed);
  EXPECT_TRUE(s.held[p].messages.empty());
  s.hold_edit(p, edit_message(1025));
  EXPECT_TRUE(s.held[p].messages.empty());
}

TEST(StreamerDeparted, SortedWithoutRepeatsAndClearsShadows) {
  // With radius 1 the summary reach is 4 wide and 1 high. (±9, 0, 0) and (0, 0, −7) lie past the
  // circle of radius 4, and (0, 3, 0) lies past the band, while (1, 0, 0) stays. The answer is
  // ascending by x, then y, then z.
  Streamer s("overworld", {0, 0, 0}, 1, 1);  // summary reach 4 wide, 1 high
  s.sent.insert({9, 0, 0});
  s.sent.insert({-9, 0, 0});
  s.sent.insert({0, 3, 0});
  s.sent.insert({1, 0, 0});
  s.summaries.set({0, 0, -7}, 3);
  s.sealed.insert({9, 0, 0});
  s.shadowed.insert({1, 0, 1});
  const std::vector<ChunkPos> want{{-9, 0, 0}, {0, 0, -7}, {0, 3, 0}, {9, 0, 0}};
  EXPECT_EQ(s.departed(), want);
  // Because something departed, all shadows are dropped, and the departed seal goes with its
  // chunk. The second call finds nothing left beyond the reach.
  EXPECT_TRUE(s.shadowed.empty());
  EXPECT_FALSE(s.sealed.contains({9, 0, 0}));
  EXPECT_TRUE(s.sent.contains({1, 0, 0}));
  EXPECT_TRUE(s.departed().empty());
}

TEST(StreamerSwitch, GivesSentThenSummariesEachAscending) {
  // The answer lists the sent positions ascending, then the summaries ascending. Every set and
  // every held entry is emptied, but `next_key` is left as it was.
  Streamer s("overworld", {0, 0, 0}, 2, 1);
  s.sent.insert({2, 0, 0});
  s.sent.insert({-1, 0, 0});
  s.summaries.set({5, 0, 0}, 1);
  s.summaries.set({-6, 0, 0}, 2);
  s.in_flight.insert({0, 0, 0});
  s.hold_edit({0, 0, 0}, edit_message(0));
  s.sealed.insert({2, 0, 0});
  s.next_key = 4;
  const std::vector<ChunkPos> want{{-1, 0, 0}, {2, 0, 0}, {-6, 0, 0}, {5, 0, 0}};
  EXPECT_EQ(s.switch_to("nether", {1, 1, 1}), want);
  EXPECT_EQ(s.domain, "nether");
  EXPECT_EQ(s.centre, (ChunkPos{1, 1, 1}));
  EXPECT_TRUE(s.sent.empty() && s.summaries.empty() && s.in_flight.empty() && s.held.empty() && s.sealed.empty());
  EXPECT_EQ(s.next_key, std::optional<std::int64_t>(4));
}

// A reader who saw a set at some count catches up on the positions changed since, as long as
// the set still remembers every one of them.
TEST(ChunkSetRecall, RemembersTheLatestChangesUntilTooManyOrAClear) {
  // `line(n)` gives n distinct positions along x at y = z = 5, to overflow the 64 remembered
  // changes.
  const ChunkPos a{1, 0, 0}, b{0, 2, 0}, c{0, 0, -3};
  const auto line = [](int n) {
    std::vector<ChunkPos> out;
    for (int i = 0; i < n; ++i) out.push_back({i, 5, 5});
    return out;
  };
  // `seen` builds the state up to the reader's count, and `since` makes the changes the reader
  // must catch up on. The changes are sorted before comparing, because removal by predicate
  // follows the hash set's order.
  struct Row {
    const char* why;
    std::function<void(ChunkSet&)> seen;   // what the reader saw
    std::function<void(ChunkSet&)> since;  // what changed after
    bool recalls;
    std::vector<ChunkPos> changed;  // sorted, with repeats
  };
  const Row rows[] = {
      {"nothing changed", [&](ChunkSet& s) { s.insert(a); }, [](ChunkSet&) {}, true, {}},
      {"insertions and removals",
       [&](ChunkSet& s) { s.insert(a); },
       [&](ChunkSet& s) {
         s.insert(b);
         s.erase(a);
         s.insert(c);
       },
       true,
       {c, b, a}},
      {"a position changed twice comes twice",
       [](ChunkSet&) {},
       [&](ChunkSet& s) {
         s.insert(a);
         s.erase(a);
       },
       true,
       {a, a}},
      {"an insertion of a held position or a removal of a missing one is no change",
       [&](ChunkSet& s) { s.insert(a); },
       [&](ChunkSet& s) {
         s.insert(a);
         s.erase(b);
       },
       true,
       {}},
      {"a removal by predicate names each position removed",
       [&](ChunkSet& s) {
         s.insert(a);
         s.insert(b);
         s.insert(c);
       },
       [](ChunkSet& s) { s.erase_if([](const ChunkPos& p) { return p.x == 0; }); },
       true,
       {c, b}},
      {"64 changes are remembered", [](ChunkSet&) {},
       [&](ChunkSet& s) {
         for (const ChunkPos& p : line(64)) s.insert(p);
       },
       true, line(64)},
      {"65 changes are not",
       [](ChunkSet&) {},
       [&](ChunkSet& s) {
         for (const ChunkPos& p : line(65)) s.insert(p);
       },
       false,
       {}},
      {"many changes before the reader's count do not matter",
       [&](ChunkSet& s) {
         for (const ChunkPos& p : line(200)) s.insert(p);
       },
       [&](ChunkSet& s) {
         s.erase({7, 5, 5});
       },
       true,
       {{7, 5, 5}}},
      {"a clear drops positions it does not name",
       [&](ChunkSet& s) { s.insert(a); },
       [&](ChunkSet& s) {
         s.clear();
         s.insert(b);
       },
       false,
       {}},
      {"a reader after a clear catches up again",
       [&](ChunkSet& s) {
         s.insert(a);
         s.clear();
       },
       [&](ChunkSet& s) { s.insert(b); },
       true,
       {b}},
      {"a clear of an empty set is no change",
       [](ChunkSet&) {},
       [&](ChunkSet& s) {
         s.clear();
         s.insert(c);
       },
       true,
       {c}},
  };
  // Each row starts from an empty set; a row that cannot recall skips the position check.
  for (const Row& r : rows) {
    ChunkSet s;
    r.seen(s);
    const std::uint64_t seen = s.changes();
    r.since(s);
    ASSERT_EQ(s.recalls(seen), r.recalls) << r.why;
    if (!r.recalls) continue;
    std::vector<ChunkPos> changed;
    s.each_change_since(seen, [&](const ChunkPos& p) { changed.push_back(p); });
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, r.changed) << r.why;
  }
}

// Setting the same level is not counted as a change, but a new level is. Changes come back oldest
// first, here without sorting: a, b, a. A clear cuts off earlier readers, while a reader counting
// from after it recalls at once.
TEST(SummaryMapRecall, ALevelChangeIsAChangeAndAClearEndsTheRecall) {
  const ChunkPos a{1, 0, 0}, b{0, 2, 0};
  SummaryMap m;
  m.set(a, 2);
  const std::uint64_t seen = m.changes();
  m.set(a, 2);  // the same level: no change
  m.set(a, 3);
  m.set(b, 1);
  m.erase(a);
  ASSERT_TRUE(m.recalls(seen));
  std::vector<ChunkPos> changed;
  m.each_change_since(seen, [&](const ChunkPos& p) { changed.push_back(p); });
  EXPECT_EQ(changed, (std::vector<ChunkPos>{a, b, a}));
  m.clear();
  EXPECT_FALSE(m.recalls(seen));
  EXPECT_TRUE(m.recalls(m.changes()));
}

// ---- A plain transcription of the window's rules, rebuilt from scratch on every call ----

struct Plain {
  // The reference model. Its std::set and std::map iterate in ascending order, which `expect_same`
  // compares against the window's `sorted()` output.
  std::string domain;
  ChunkPos centre;
  std::uint8_t radius = 0, vertical = 0, summary_radius = 1, summary_vertical = 1;
  Rings rings;
  std::vector<ChunkPos> horizon;
  std::optional<std::size_t> resume;
  std::size_t cursor = 0;
  std::optional<std::int64_t> next_key;
  std::set<ChunkPos> sent, in_flight, sealed, shadowed;
  std::map<ChunkPos, std::uint8_t> summaries;
  // How many messages are held per position, or −1 once the entry has overflowed.
  std::map<ChunkPos, int> held;  // messages held; -1 overflowed

  Plain(std::string d, ChunkPos c, std::uint8_t r, std::uint8_t v) : domain(std::move(d)), centre(c) {
    set_radii(r, v);
    reorder();
  }
  void set_radii(std::uint8_t r, std::uint8_t v) {
    radius = r;
    vertical = v;
    // Any radius above 63 is capped at 32, and radius 0 gives 1. Vertical 0 gives 1, and verticals
    // above 16 are capped.
    summary_radius = r > 63 ? 32 : (r == 0 ? 1 : static_cast<std::uint8_t>(std::min(4 * r, 32)));
    summary_vertical = v == 0 ? 1 : std::min<std::uint8_t>(v, 16);
    rings = Rings{std::max<std::uint32_t>(r, 1), 1};
  }
  // Example around the origin: (3, 5, 4) gives 9 + 16 + (4 × (5 − 2))² = 169. Layers within two of
  // the centre add nothing.
  std::int64_t key(const ChunkPos& p) const {
    const std::int64_t ady = std::abs(std::int64_t{p.y} - centre.y);
    return sq(p.x - centre.x) + sq(p.z - centre.z) + sq(4 * std::max<std::int64_t>(ady - 2, 0));
  }
  // Beyond means outside the vertical band or outside the horizontal circle of radius
  // summary_radius. With radius 4, (3, 0, 3) gives 18 > 16 and is beyond.
  bool beyond(const ChunkPos& p) const {
    return std::abs(std::int64_t{p.y} - centre.y) > summary_vertical ||
           sq(p.x - centre.x) + sq(p.z - centre.z) > sq(summary_radius);
  }
  // The horizon is the summary area in interest order, minus the full window, limited to |dy| ≤ 4.
  // Rebuilding it restarts both the sweep and the resume point.
  void reorder() {
    horizon.clear();
    for (const ChunkPos& p : vossik_core::interest::chunks_around(centre, summary_radius, summary_vertical)) {
      const std::int64_t ady = std::abs(std::int64_t{p.y} - centre.y);
      const bool outside = ady > vertical || sq(p.x - centre.x) + sq(p.z - centre.z) > sq(radius);
      if (outside && ady <= 4) horizon.push_back(p);
    }
    cursor = 0;
    resume.reset();
  }
  std::vector<ChunkPos> next_needed(std::size_t limit) {
    // Even with limit 0 one chunk is looked for, so that `next_key` can be refreshed.
    const std::size_t target = std::max<std::size_t>(limit, 1);
    std::vector<ChunkPos> out;
    for (const ChunkPos& p : vossik_core::interest::chunks_around(centre, radius, vertical)) {
      if (out.size() >= target) break;
      // Shadowed positions are skipped before any walk, so only a lift can bring them back.
      if (sent.contains(p) || in_flight.contains(p) || shadowed.contains(p)) continue;
      const ChunkPos faces[6] = {{p.x + 1, p.y, p.z}, {p.x - 1, p.y, p.z}, {p.x, p.y + 1, p.z},
                                 {p.x, p.y - 1, p.z}, {p.x, p.y, p.z + 1}, {p.x, p.y, p.z - 1}};
      bool take = false;
      // A sent, unsealed face neighbour is enough to take the chunk, with no walk.
      for (const ChunkPos& f : faces) take = take || (sent.contains(f) && !sealed.contains(f));
      if (!take) {
        ChunkPos q = p;
        take = true;
        // The walk steps one axis at a time towards the centre, along the largest gap, preferring
        // y and then x on ties. Example: (2, 0, 1) → (1, 0, 1) → (0, 0, 1) → centre.
        while (q != centre) {
          const int dx = centre.x - q.x, dy = centre.y - q.y, dz = centre.z - q.z;
          if (std::abs(dy) >= std::abs(dx) && std::abs(dy) >= std::abs(dz)) {
            q.y += dy > 0 ? 1 : -1;
          } else if (std::abs(dx) >= std::abs(dz)) {
            q.x += dx > 0 ? 1 : -1;
          } else {
            q.z += dz > 0 ? 1 : -1;
          }
          // Reaching the centre ends the walk as a take; the centre itself is never checked for a
          // seal.
          if (q == centre) break;
          // A seal on the path shadows `p` as a side effect. Only the positions examined before
          // the target is reached can become shadowed, so the limit affects which shadows appear.
          if (sealed.contains(q)) {
            shadowed.insert(p);
            take = false;
            break;
          }
          if (sent.contains(q)) break;
        }
      }
      if (take) out.push_back(p);
    }
    // `next_key` comes from the first chunk taken, before a zero limit empties the list.
    next_key = out.empty() ? std::nullopt : std::optional<std::int64_t>(key(out[0]));
    if (limit == 0) out.clear();
    return out;
  }
  Look look(std::size_t i) const {
    const ChunkPos p = horizon[i];
    // A candidate in flight is skipped before its key or rings are considered.
    if (in_flight.contains(p)) return Skip{};
    std::optional<vossik_core::lod::Detail> holds;
    if (sent.contains(p)) {
      holds = vossik_core::lod::Detail::full();
    } else if (summaries.contains(p)) {
      holds = vossik_core::lod::Detail::summary(summaries.at(p));
    }
    // Only an unheld candidate waits, and only when it is farther by key than the nearest full
    // chunk still needed.
    if (!holds && next_key && key(p) > *next_key) return Wait{};
    // The ceiling of the horizontal distance: (3, 0, 4) gives 5, and (1, 0, 1) gives ⌈1.41⌉ = 2.
    const auto d =
        static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(sq(p.x - centre.x) + sq(p.z - centre.z)))));
    const auto wanted = rings.stable_level(holds, d);
    // Skip when the rings call for full detail, or when the wanted detail is what the client
    // already holds.
    if (wanted.kind == vossik_core::lod::Detail::Kind::Full || wanted == holds) return Skip{};
    return Send{wanted.level, p};
  }
  std::vector<std::pair<ChunkPos, std::uint8_t>> next_summaries(std::size_t limit) {
    std::vector<std::pair<ChunkPos, std::uint8_t>> out;
    if (limit == 0 || horizon.empty()) return out;
    const std::size_t n = horizon.size();
    // The looks of one call, shared between the resume phase and the sweep, number at most min(n,
    // 2048).
    std::size_t budget = std::min<std::size_t>(n, 2048);
    const auto from = resume;
    resume.reset();
    // The resume phase walks forward from the saved index. It ends at an exhausted budget (resume
    // there), at the limit (resume just after), or at the first Wait (resume there, then sweep).
    if (from && *from < n) {
      for (std::size_t i = *from; i < n; ++i) {
        if (budget == 0) {
          resume = i;
          return out;
        }
        --budget;
        const Look l = look(i);
        if (const auto* s = std::get_if<Send>(&l)) {
          out.emplace_back(s->pos, s->level);
          if (out.size() == limit) {
            resume = i + 1;
            return out;
          }
        } else if (std::holds_alternative<Wait>(l)) {
          resume = i;
          break;
        }
      }
    }
    std::size_t looks = 0;
    // The sweep wraps around from the cursor until the budget runs out. The first Wait becomes the
    // resume point, unless the resume phase has already set one.
    for (std::size_t idx = cursor; budget > 0; idx = (idx + 1) % n) {
      --budget;
      ++looks;
      const Look l = look(idx);
      if (const auto* s = std::get_if<Send>(&l)) {
        out.emplace_back(s->pos, s->level);
        if (out.size() == limit) {
          // Stopping at the limit leaves the cursor just past the last Send.
          cursor = (idx + 1) % n;
          return out;
        }
      } else if (std::holds_alternative<Wait>(l) && !resume) {
        resume = idx;
      }
    }
    // Otherwise the cursor advances by the looks the sweep made, modulo the horizon's length.
    cursor = (cursor + looks) % n;
    return out;
  }
  void lift(const ChunkPos& p) {
    std::erase_if(shadowed, [&](const ChunkPos& s) {
      // An inclusive range test that does not depend on which bound is larger.
      auto in = [](int v, int a, int b) { return std::min(a, b) <= v && v <= std::max(a, b); };
      const bool box = in(p.x, s.x, centre.x) && in(p.y, s.y, centre.y) && in(p.z, s.z, centre.z);
      return box || std::abs(p.x - s.x) + std::abs(p.y - s.y) + std::abs(p.z - s.z) == 1;
    });
  }
  std::vector<ChunkPos> departed() {
    // A std::set merges a position that is both sent and summarised, and keeps the answer
    // ascending.
    std::set<ChunkPos> gone;
    for (const ChunkPos& p : sent)
      if (beyond(p)) gone.insert(p);
    for (const auto& [p, l] : summaries)
      if (beyond(p)) gone.insert(p);
    for (const ChunkPos& p : gone) {
      sent.erase(p);
      summaries.erase(p);
      sealed.erase(p);
    }
    // Shadows are dropped wholesale only when something departed, since a departed seal may have
    // been what hid them.
    if (!gone.empty()) shadowed.clear();
    return {gone.begin(), gone.end()};
  }
  std::vector<ChunkPos> recentre(const ChunkPos& c) {
    if (c == centre) return {};
    centre = c;
    shadowed.clear();
    reorder();
    // Requests beyond the new reach are abandoned. Their held edits go with them on the next line,
    // so held entries only ever belong to positions still in flight.
    std::erase_if(in_flight, [&](const ChunkPos& p) { return beyond(p); });
    std::erase_if(held, [&](const auto& e) { return !in_flight.contains(e.first); });
    return departed();
  }
  std::vector<ChunkPos> resize(std::uint8_t r, std::uint8_t v) {
    if (r == radius && v == vertical) return {};
    set_radii(r, v);
    shadowed.clear();
    reorder();
    std::erase_if(in_flight, [&](const ChunkPos& p) { return beyond(p); });
    std::erase_if(held, [&](const auto& e) { return !in_flight.contains(e.first); });
    return departed();
  }
  std::vector<ChunkPos> switch_to(const std::string& d, const ChunkPos& c) {
    // Same domain: nothing happens, and the new centre is ignored.
    if (d == domain) return {};
    domain = d;
    centre = c;
    shadowed.clear();
    reorder();
    in_flight.clear();
    held.clear();
    sealed.clear();
    // The sent positions ascending, then the summarised ones ascending, as each ordered container
    // iterates.
    std::vector<ChunkPos> out(sent.begin(), sent.end());
    for (const auto& [p, l] : summaries) out.push_back(p);
    sent.clear();
    summaries.clear();
    return out;
  }
};

// Compares every field a caller can read, plus the held counts (−1 for overflowed). The ASSERTs
// stop at the first difference, and callers check `HasFatalFailure` to end the run.
void expect_same(const Streamer& s, const Plain& p, int step) {
  ASSERT_EQ(s.centre, p.centre) << "step " << step;
  ASSERT_EQ(s.horizon, p.horizon) << "step " << step;
  ASSERT_EQ(s.resume, p.resume) << "step " << step;
  ASSERT_EQ(s.cursor, p.cursor) << "step " << step;
  ASSERT_EQ(s.next_key, p.next_key) << "step " << step;
  ASSERT_EQ(s.sent.sorted(), std::vector<ChunkPos>(p.sent.begin(), p.sent.end())) << "step " << step;
  ASSERT_EQ(s.in_flight.sorted(), std::vector<ChunkPos>(p.in_flight.begin(), p.in_flight.end())) << "step " << step;
  ASSERT_EQ(s.sealed.sorted(), std::vector<ChunkPos>(p.sealed.begin(), p.sealed.end())) << "step " << step;
  ASSERT_EQ(s.shadowed.sorted(), std::vector<ChunkPos>(p.shadowed.begin(), p.shadowed.end())) << "step " << step;
  ASSERT_EQ(s.summaries.sorted(),
            (std::vector<std::pair<ChunkPos, std::uint8_t>>(p.summaries.begin(), p.summaries.end())))
      << "step " << step;
  std::map<ChunkPos, int> held;
  for (const auto& [pos, h] : s.held) held[pos] = h.overflowed ? -1 : static_cast<int>(h.messages.size());
  ASSERT_EQ(held, p.held) << "step " << step;
}

// A block edit at `c`, applied to the window and its transcription alike; while the chunk is
// in flight, `copies()` edits of it are held back.
template <class Copies>
void edit_both(Streamer& s, Plain& p, const ChunkPos& c, int& edits, Copies copies) {
  // An edit makes any summary stale and unseals the chunk. The model lifts shadows only when a
  // seal was really removed, as `unseal` does.
  s.summaries.erase(c);
  p.summaries.erase(c);
  s.unseal(c);
  if (p.sealed.erase(c) != 0) p.lift(c);
  // Edits are held back only for a chunk in flight; otherwise the client is assumed to see them
  // directly.
  if (!s.is_in_flight(c)) return;
  const int n_copies = copies();
  for (int i = 0; i < n_copies; ++i) {
    s.hold_edit(c, edit_message(edits++));
    int& n = p.held[c];
    // The model's counter follows `hold_edit`: it counts up to 1024, the next message turns it to
    // −1, and −1 stays.
    if (n >= 0) n = n < 1024 ? n + 1 : -1;
  }
}

// A summary answer for `c`, taken by the window and its transcription alike.
void summarised_both(Streamer& s, Plain& p, const ChunkPos& c, std::uint8_t level) {
  // A delivered summary replaces any full copy and ends the request.
  s.summarised(c, level);
  p.in_flight.erase(c);
  p.sent.erase(c);
  p.summaries[c] = level;
}

// Asks for the full chunks the window proposed, on both sides.
void ask_both(Streamer& s, Plain& p, const std::vector<ChunkPos>& need) {
  // Asking for a chunk is recorded only as `in_flight`, on both sides.
  for (const ChunkPos& c : need) {
    s.in_flight.insert(c);
    p.in_flight.insert(c);
  }
}

// Asks for the summaries the window proposed, on both sides, keeping each level for its answer.
void ask_both(Streamer& s, Plain& p, const std::vector<std::pair<ChunkPos, std::uint8_t>>& sums,
              std::map<ChunkPos, std::uint8_t>& asked_level) {
  for (const auto& [c, level] : sums) {
    s.in_flight.insert(c);
    p.in_flight.insert(c);
    // The level asked for is kept so that the answer delivers that same level.
    asked_level[c] = level;
  }
}

// Random turns, answers (full, sealed, summary, empty), edits, moves, resizes and domain
// changes, driven into the window and into the transcription alike.
// The small window sweeps its whole horizon in one call; the large one (a horizon of about
// 15,000 candidates) runs out of looks mid-sweep and resumes, most candidates waiting.
TEST(StreamerAgainstPlain, SeededRunsGiveTheSameAnswersAndSets) {
  struct Case {
    std::uint32_t seed;
    std::uint8_t radius, vertical;              // at the start, and the largest a resize picks less one
    std::uint8_t least_radius, least_vertical;  // the smallest a resize picks
    int steps;
  };
  // Four small windows of radius 2 and vertical 1, whose resizes pick radius 0..3 and vertical
  // 0..2. One larger window of radius 6 and vertical 4, whose resizes pick 5..7 and 3..5.
  for (const Case run : {Case{1, 2, 1, 0, 0, 1500}, Case{2, 2, 1, 0, 0, 1500}, Case{3, 2, 1, 0, 0, 1500},
                         Case{4, 2, 1, 0, 0, 1500}, Case{5, 6, 4, 5, 3, 300}}) {
    const std::uint32_t seed = run.seed;
    std::mt19937 rng(seed);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    Streamer s("overworld", {0, 0, 0}, run.radius, run.vertical);
    Plain p("overworld", {0, 0, 0}, run.radius, run.vertical);
    std::map<ChunkPos, std::uint8_t> asked_level;  // summaries asked, by position
    int edits = 0;
    for (int step = 0; step < run.steps; ++step) {
      // Out of 100: 40 turns, 8 refused turns, 22 answers, 15 edits, 9 moves, 3 resizes and 3
      // switches. With nothing in flight, an answer roll falls through to an edit.
      const int what = roll(100);
      if (what < 40) {  // a turn
        const std::size_t limit = static_cast<std::size_t>(roll(6));
        const auto need = s.next_needed(limit);
        ASSERT_EQ(need, p.next_needed(limit)) << "seed " << seed << " step " << step;
        for (const ChunkPos& c : need) {
          // What is not asked for stays out of `in_flight`, so it must be proposed again later.
          if (roll(4) == 0) break;  // a refused request ends the asking
          s.in_flight.insert(c);
          p.in_flight.insert(c);
        }
        const std::size_t slimit = static_cast<std::size_t>(roll(3));
        const auto sums = s.next_summaries(slimit);
        ASSERT_EQ(sums, p.next_summaries(slimit)) << "seed " << seed << " step " << step;
        for (const auto& [c, level] : sums) {
          s.in_flight.insert(c);
          p.in_flight.insert(c);
          asked_level[c] = level;
        }
      } else if (what < 48) {  // turns whose requests are all refused: nothing changes
        // No request is made, so the sets stay unchanged, yet the summary sweep still moves its
        // cursor and resume point. Both sides must move them alike.
        for (int t = 0; t < 4; ++t) {
          const std::size_t limit = static_cast<std::size_t>(roll(3));
          ASSERT_EQ(s.next_needed(limit), p.next_needed(limit)) << "seed " << seed << " step " << step;
          ASSERT_EQ(s.next_summaries(2), p.next_summaries(2)) << "seed " << seed << " step " << step;
        }
      } else if (what < 70 && !p.in_flight.empty()) {  // an answer
        auto it = p.in_flight.begin();
        std::advance(it, roll(static_cast<int>(p.in_flight.size())));
        const ChunkPos c = *it;
        const int kind = roll(10);
        // Answer kinds: 7 in 10 deliver the asked level where a summary was asked, the rest up to
        // 9 deliver full data (sealed 1 time in 5), and 1 in 10 is empty.
        if (asked_level.contains(c) && kind < 7) {
          s.summarised(c, asked_level[c]);
          p.in_flight.erase(c);
          p.sent.erase(c);
          p.summaries[c] = asked_level[c];
        } else if (kind < 9) {
          const bool was_sent = p.sent.contains(c);
          const bool seal = roll(5) == 0;
          for (auto* set : {&s.in_flight}) set->erase(c);
          s.summaries.erase(c);
          s.sent.insert(c);
          p.in_flight.erase(c);
          p.summaries.erase(c);
          p.sent.insert(c);
          if (seal) {
            s.sealed.insert(c);
            p.sealed.insert(c);
          } else if (!was_sent) {
            s.lift_shadows(c);
            p.lift(c);
          }
        } else {
          s.in_flight.erase(c);
          p.in_flight.erase(c);
        }
        asked_level.erase(c);
        auto h = s.held.find(c);
        // Overflowed edits mean the delivered data misses changes. The chunk is then treated as
        // not sent, and not sealed, so it will be proposed again. An empty answer skips this step.
        if (h != s.held.end() && h->second.overflowed && kind < 9) {
          s.sent.erase(c);
          s.sealed.erase(c);
          p.sent.erase(c);
          p.sealed.erase(c);
        }
        s.held.erase(c);
        p.held.erase(c);
      } else if (what < 85) {  // an edit near the player
        // Edits fall within 3 chunks horizontally and 1 vertically of the player. One in 20 holds
        // 1100 copies, past MAX_HELD.
        const ChunkPos c{s.centre.x + roll(7) - 3, s.centre.y + roll(3) - 1, s.centre.z + roll(7) - 3};
        edit_both(s, p, c, edits, [&] { return roll(20) == 0 ? 1100 : 1; });
      } else if (what < 94) {
        // Moves of up to two chunks, which may land on the same centre and test the no-op.
        const ChunkPos c{s.centre.x + roll(5) - 2, s.centre.y + roll(3) - 1, s.centre.z + roll(5) - 2};
        ASSERT_EQ(s.recentre(c), p.recentre(c)) << "seed " << seed << " step " << step;
      } else if (what < 97) {
        const auto r = static_cast<std::uint8_t>(run.least_radius + roll(run.radius + 2 - run.least_radius));
        const auto v = static_cast<std::uint8_t>(run.least_vertical + roll(run.vertical + 2 - run.least_vertical));
        ASSERT_EQ(s.resize(r, v), p.resize(r, v)) << "seed " << seed << " step " << step;
      } else {
        // Half of the switches name the current domain and must change nothing.
        const std::string d = roll(2) == 0 ? "overworld" : "nether";
        const ChunkPos c{roll(9) - 4, roll(3) - 1, roll(9) - 4};
        ASSERT_EQ(s.switch_to(d, c), p.switch_to(d, c)) << "seed " << seed << " step " << step;
        if (!s.in_flight.empty() || p.in_flight.empty()) asked_level.clear();
      }
      // A summary level is kept only while its request is still in flight, so a request dropped by
      // a move or a switch is never answered as a summary.
      std::erase_if(asked_level, [&](const auto& e) { return !p.in_flight.contains(e.first); });
      expect_same(s, p, step);
      if (HasFatalFailure()) return;
    }
  }
}

// A connection's turns while its window fills, driven as the chunk pump drives them: answers
// for part of what is in flight (some empty, to be asked again), full chunks within the
// allowance, at most two summaries in flight, now and then a block edit that drops a summary
// or holds an edit back. Twice in each run something else happens before a turn; the window
// must then catch up on what changed, or start over, and answer as the transcription does.
// At the bench's radius the sweep resumes across calls while the window fills; at radius 2
// the whole horizon is summarised early, and summaries dropped by edits are asked again.
TEST(StreamerAgainstPlain, TurnsWhileTheWindowFills) {
  enum class Event { None, Burst, Lag, Move, Resize, Switch };
  struct Case {
    const char* why;
    Event event;
    std::uint32_t seed;
  };
  const Case cases[] = {
      {"turns alone, a handful of changes each", Event::None, 11},
      {"more changes between two sweeps than a set remembers", Event::Burst, 12},
      {"a client that fell behind the broadcasts: what it holds is cleared", Event::Lag, 13},
      {"the player moves by one chunk", Event::Move, 14},
      {"the view distance changes", Event::Resize, 15},
      {"the player changes domain", Event::Switch, 16},
  };
  struct Size {
    std::uint8_t radius, vertical;
    int turns, first_event, second_event;
  };
  // Each size runs with every case, making 12 runs. The events fall at turns 100 and 180 for the
  // larger window, and 350 and 480 for the smaller one.
  const Size sizes[] = {{6, 4, 240, 100, 180}, {2, 1, 600, 350, 480}};
  std::vector<std::pair<Size, Case>> runs;
  for (const Size& size : sizes) {
    for (const Case& run : cases) runs.emplace_back(size, run);
  }
  for (const auto& [size, run] : runs) {
    std::mt19937 rng(run.seed);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    SCOPED_TRACE(testing::Message() << run.why << ", radius " << int{size.radius});
    Streamer s("overworld", {0, 0, 0}, size.radius, size.vertical);
    Plain p("overworld", {0, 0, 0}, size.radius, size.vertical);
    std::map<ChunkPos, std::uint8_t> asked_level;  // summaries in flight
    int edits = 0;
    for (int turn = 0; turn < size.turns; ++turn) {
      // At most 12 chunks are in flight after each turn's requests, except in a burst turn.
      std::size_t allowance = 12;
      if (turn == size.first_event || turn == size.second_event) {
        const bool first = turn == size.first_event;
        switch (run.event) {
          case Event::None: break;
          // Dropping 80 summaries is more changes than the 64 a set remembers, so the window
          // cannot catch up position by position.
          case Event::Burst: {  // edits all over drop 80 summaries, and the client asks for more
            allowance = 120;
            std::vector<ChunkPos> dropped;
            for (const auto& [c, level] : p.summaries) {
              if (dropped.size() < 80) dropped.push_back(c);
            }
            for (const ChunkPos& c : dropped) {
              s.summaries.erase(c);
              p.summaries.erase(c);
            }
            break;
          }
          case Event::Lag:
            // Clears are wholesale changes that no earlier reader can recall. `in_flight` is kept,
            // so those answers still arrive.
            for (ChunkSet* set : {&s.sent, &s.sealed, &s.shadowed}) set->clear();
            s.summaries.clear();
            p.sent.clear();
            p.sealed.clear();
            p.shadowed.clear();
            p.summaries.clear();
            break;
          case Event::Move: {
            const ChunkPos c{s.centre.x + 1, s.centre.y, s.centre.z};
            ASSERT_EQ(s.recentre(c), p.recentre(c)) << "turn " << turn;
            break;
          }
          case Event::Resize: {
            // The first event shrinks both radii by one, and the second restores them.
            const auto r = static_cast<std::uint8_t>(first ? size.radius - 1 : size.radius);
            const auto v = static_cast<std::uint8_t>(first ? size.vertical - 1 : size.vertical);
            ASSERT_EQ(s.resize(r, v), p.resize(r, v)) << "turn " << turn;
            break;
          }
          case Event::Switch: {
            const std::string d = first ? "nether" : "overworld";
            ASSERT_EQ(s.switch_to(d, {0, 0, 0}), p.switch_to(d, {0, 0, 0})) << "turn " << turn;
            break;
          }
        }
        // Requests dropped by the event lose their asked level.
        std::erase_if(asked_level, [&](const auto& e) { return !p.in_flight.contains(e.first); });
      }
      // Answers, in the order of the transcription's set.
      const std::vector<ChunkPos> flying(p.in_flight.begin(), p.in_flight.end());
      for (const ChunkPos& c : flying) {
        const int kind = roll(10);
        if (kind >= 7) continue;  // still on its way
        const bool overflowed = p.held.contains(c) && p.held.at(c) < 0;
        // An empty answer ends the request without sending, so the chunk is proposed again.
        if (kind == 0) {  // an empty answer: asked again later
          s.in_flight.erase(c);
          p.in_flight.erase(c);
        } else if (const auto level = asked_level.find(c); level != asked_level.end()) {
          summarised_both(s, p, c, level->second);
        } else {
          s.in_flight.erase(c);
          s.summaries.erase(c);
          p.in_flight.erase(c);
          p.summaries.erase(c);
          // `insert` reports whether the chunk is new; only a new, unsealed chunk lifts shadows.
          const bool fresh = s.sent.insert(c);
          p.sent.insert(c);
          if (roll(8) == 0) {
            s.sealed.insert(c);
            p.sealed.insert(c);
          } else if (fresh) {
            s.lift_shadows(c);
            p.lift(c);
          }
        }
        if (kind != 0 && overflowed) {
          s.sent.erase(c);
          s.sealed.erase(c);
          p.sent.erase(c);
          p.sealed.erase(c);
        }
        s.held.erase(c);
        p.held.erase(c);
        asked_level.erase(c);
      }
      // A block edit near the player.
      if (roll(4) == 0) {
        const ChunkPos c{s.centre.x + roll(17) - 8, s.centre.y + roll(5) - 2, s.centre.z + roll(17) - 8};
        edit_both(s, p, c, edits, [&] { return roll(10) == 0 ? 1100 : 1; });
      }
      // Requests.
      const std::size_t budget = allowance > p.in_flight.size() ? allowance - p.in_flight.size() : 0;
      const auto need = s.next_needed(budget);
      ASSERT_EQ(need, p.next_needed(budget)) << "turn " << turn;
      ask_both(s, p, need);
      // Summaries are asked for only while fewer than two are in flight.
      const std::size_t summary_budget = asked_level.size() < 2 ? 2 - asked_level.size() : 0;
      const auto sums = s.next_summaries(summary_budget);
      ASSERT_EQ(sums, p.next_summaries(summary_budget)) << "turn " << turn;
      ask_both(s, p, sums, asked_level);
      expect_same(s, p, turn);
      if (HasFatalFailure()) return;
    }
  }
}

// Near the edge of the coordinate range the horizon repeats saturated positions; the window
// then judges its candidates through the sets alone, and still answers as the
// transcription does. (The full-detail window stays clear of the edge.)
TEST(StreamerAgainstPlain, AtTheEdgeOfTheCoordinateRange) {
  // The centre sits four chunks from the top of x, or from the bottom of z. The radius-2 window
  // fits inside the range, while the 8-wide summary reach runs past it.
  constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
  for (const ChunkPos centre : {ChunkPos{top - 4, 0, 0}, ChunkPos{0, 0, bottom + 4}}) {
    Streamer s("overworld", centre, 2, 1);
    Plain p("overworld", centre, 2, 1);
    ASSERT_EQ(s.horizon, p.horizon);
    std::map<ChunkPos, std::uint8_t> asked_level;
    for (int turn = 0; turn < 300; ++turn) {
      // Every request is answered each turn: summaries at their asked level, and everything else
      // in full.
      for (const ChunkPos& c : std::vector<ChunkPos>(p.in_flight.begin(), p.in_flight.end())) {
        if (const auto level = asked_level.find(c); level != asked_level.end()) {
          summarised_both(s, p, c, level->second);
        } else {
          s.in_flight.erase(c);
          s.sent.insert(c);
          p.in_flight.erase(c);
          p.sent.insert(c);
        }
      }
      // Nothing is left in flight, so no asked level is needed any more.
      asked_level.clear();
      const auto need = s.next_needed(4);
      ASSERT_EQ(need, p.next_needed(4)) << "turn " << turn;
      ask_both(s, p, need);
      const auto sums = s.next_summaries(2);
      ASSERT_EQ(sums, p.next_summaries(2)) << "turn " << turn;
      ask_both(s, p, sums, asked_level);
      expect_same(s, p, turn);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vossik_server::transport::stream
