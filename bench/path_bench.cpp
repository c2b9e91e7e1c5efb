// Path search under the tick's pool: 64 mobs on hilly terrain over 16 resident chunks ask the
// world lease for routes of 10 to 40 blocks until the tick's 8000 expansions are spent, and a
// plain A* over the same cells answers the same requests with the same budgets. The plain
// search reads every walkability answer straight from the chunks (no caches) and keeps its
// state in std::unordered_map; its heap pops in the same order (f, g, x, y, z).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/chunk.hpp"
#include "core/path.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/lease/lease.hpp"
#include "server/world/world.hpp"
#include "world_setup.hpp"

namespace {

using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::material::MaterialId;
namespace path = vossik_core::path;
namespace lease = vossik_server::lease;
namespace world = vossik_server::world;

constexpr MaterialId STONE = 1, TUFT = 3;
// STONE fills every column up to its top, and TUFT is the one material both searches are given in
// their passable list, so a tuft standing on the ground does not block a route.
constexpr int SIDE = 64;  // blocks: 4 x 4 chunks
constexpr int MOBS = 64;
// The timed loop alternates which side runs first, so the 40 ticks give each order 20 times.
constexpr int TICKS = 40;  // ticks timed, after one to warm up

// The ground's top row at a column: gentle hills between rows 3 and 12.
int top(int x, int z) {
  // The three waves give heights from 2 to 13 before clamping. For example, at x = 0, z = 0 the
  // height is 7.5 + 0 + 2.0 + 0 = 9.5, which std::lround rounds to 10.
  const double h = 7.5 + 2.5 * std::sin(x * 0.21) + 2.0 * std::cos(z * 0.17) + 1.0 * std::sin((x + z) * 0.43);
  return std::clamp(static_cast<int>(std::lround(h)), 3, 12);
}

// Makes 16 chunks at chunk row 0, each starting uniform with material 0. Stone then fills rows 0
// to t - 1 of each column, so row t is the first cell above the stone.
world::ChunkMap terrain() {
  world::ChunkMap chunks;
  for (int cx = 0; cx < 4; ++cx)
    for (int cz = 0; cz < 4; ++cz)
      chunks.emplace(ChunkPos{cx, 0, cz}, vossik_core::chunk::Chunk::uniform({cx, 0, cz}, 0));
  // A fixed seed keeps the tufts in the same place on every run. About one column in six gets a
  // tuft in row t.
  std::mt19937 rng(7);
  for (int x = 0; x < SIDE; ++x)
    for (int z = 0; z < SIDE; ++z) {
      // For example, x = 37 lands in chunk 2 at local x 5.
      auto& c = chunks.at(ChunkPos{x >> 4, 0, z >> 4});
      const int t = top(x, z);
      for (int y = 0; y < t; ++y)
        c.set_block_local(static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(y),
                          static_cast<std::uint32_t>(z & 15), vossik_core::block::Whole{STONE});
      if (rng() % 6 == 0)
        c.set_block_local(static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(t),
                          static_cast<std::uint32_t>(z & 15), vossik_core::block::Whole{TUFT});
    }
  return chunks;
}

struct Request {
  std::array<double, 3> from, to;
};

// The mobs stand on the ground; each asks in turn for a route to a point 10 to 40 blocks away.
std::vector<Request> requests() {
  // Coordinates run from 1 to SIDE - 2, which keeps every mob and target one block inside the
  // 64-block square.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(1, SIDE - 2);
  std::vector<std::array<int, 2>> mobs;
  for (int i = 0; i < MOBS; ++i) mobs.push_back({coord(rng), coord(rng)});
  std::vector<Request> out;
  // 40 rounds over 64 mobs give 2560 requests in a fixed order. A tick walks them from the start
  // until its pool is spent or the list ends.
  for (int round = 0; round < 40; ++round)
    for (const auto& m : mobs) {
      // Rejection loop: random targets are redrawn until their Manhattan distance from the mob
      // lies in [10, 40]. The mobs never move, so every request of one mob starts from the same
      // spot.
      for (;;) {
        const int x = coord(rng), z = coord(rng);
        const int d = std::abs(x - m[0]) + std::abs(z - m[1]);
        if (d < 10 || d > 40) continue;
        // The +0.5 centres each point in its column, and y is top(), the first open row above the
        // stone.
        out.push_back({{m[0] + 0.5, top(m[0], m[1]) + 0.0, m[1] + 0.5}, {x + 0.5, top(x, z) + 0.0, z + 0.5}});
        break;
      }
    }
  return out;
}

// ---- the plain A*

struct Plain {
  // A reference to main's terrain map, which holds the same chunks that are copied into the
  // world's resident space.
  const world::ChunkMap& chunks;
  std::vector<MaterialId> passable;

  // A block whose chunk is not in the map counts as not clear.
  bool clear(BlockPos b) const {
    auto it = chunks.find(b.chunk());
    if (it == chunks.end()) return false;
    return path::detail::block_floor_clear(
        it->second.get_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                                   static_cast<std::uint32_t>(b.z & 15)),
        passable);
  }
  // Standing needs the coordinates in range, `height` clear cells from b.y upward, and a non-clear
  // cell below. For example, with height 2 at y = 10, cells 10 and 11 must be clear and cell 9
  // must not be.
  bool stands(BlockPos b, int height) const {
    if (!path::in_range(b.x) || !path::in_range(b.y) || !path::in_range(b.z)) return false;
    for (int k = 0; k < height; ++k)
      if (!clear({b.x, b.y + k, b.z})) return false;
    return !clear({b.x, b.y - 1, b.z});
  }

  // std::greater makes the heap pop the smallest entry first: lowest f, then lowest g, then lowest
  // x, y, z. This fixes the order among ties.
  struct Entry {
    std::uint32_t f, g;
    BlockPos p;
    bool operator>(const Entry& o) const {
      if (f != o.f) return f > o.f;
      if (g != o.g) return g > o.g;
      if (p.x != o.p.x) return p.x > o.p.x;
      if (p.y != o.p.y) return p.y > o.p.y;
      return p.z > o.p.z;
    }
  };

  path::PathAnswer run(BlockPos start, BlockPos goal, std::uint32_t budget, int height, int up, int drop) const {
    // A request whose start is its goal is answered with a one-block route.
    if (start == goal) return {path::Route{start}};
    // A goal that cannot be stood on fails before any expansion is spent.
    if (!stands(goal, height)) return {std::unexpected(path::PathError::Unreachable)};
    // For up = 1 and drop = 3 the list is 0, 1, -1, -2, -3. So a level step is tried first, then
    // the step up, then drops from nearest to farthest.
    std::vector<int> dys{0};
    for (int k = 1; k <= std::max(up, drop); ++k) {
      if (k <= up) dys.push_back(k);
      if (k <= drop) dys.push_back(-k);
    }
    // The heuristic is Manhattan distance in x and z only. Every move goes one block sideways and
    // costs at least 1, so it never overestimates.
    auto h = [&](BlockPos p) { return static_cast<std::uint32_t>(std::abs(p.x - goal.x) + std::abs(p.z - goal.z)); };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
    std::unordered_map<BlockPos, std::uint32_t> best;
    std::unordered_map<BlockPos, BlockPos> came;
    open.push({h(start), 0, start});
    best[start] = 0;
    std::uint32_t n = 0;
    while (!open.empty()) {
      const Entry e = open.top();
      open.pop();
      // The goal is tested on pop, before the budget check. A goal popped when n equals the budget
      // still returns its route.
      if (e.p == goal) return {path::retrace(came, start, goal), n};
      // Lazy deletion: an entry whose g is worse than the best known for its cell is stale and is
      // skipped without counting.
      if (best[e.p] < e.g) continue;
      // The budget is checked before expanding, so n never exceeds it.
      if (n == budget) return {std::unexpected(path::PathError::Budget), n};
      BlockPos next[4];
      std::uint32_t cost[4];
      int count = 0;
      // At most one neighbour per direction: the first dy that stands (and, going up, has
      // headroom) wins, through the break.
      for (auto [dx, dz] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        for (int dy : dys) {
          const BlockPos c{e.p.x + dx, e.p.y + dy, e.p.z + dz};
          if (!stands(c, height)) continue;
          // A step up needs the cell just above the body at the current spot to be clear. For
          // example, with height 2 at y = 10, that is cell 12.
          if (dy >= 1 && !clear({e.p.x, e.p.y + height, e.p.z})) continue;
          next[count] = c;
          // Cost is 1 for a level step, 2 for a one-block step up and 4 for a three-block drop.
          cost[count++] = static_cast<std::uint32_t>(std::abs(dy) + 1);
          break;
        }
      }
      // A cell counts as expanded even when it has no neighbours.
      ++n;
      for (int i = 0; i < count; ++i) {
        const std::uint32_t t = e.g + cost[i];
        auto it = best.find(next[i]);
        // Only a strictly cheaper g replaces a cell's record, so on a tie the first parent found
        // is kept.
        if (it != best.end() && it->second <= t) continue;
        best[next[i]] = t;
        came[next[i]] = e.p;
        open.push({t + h(next[i]), t, next[i]});
      }
    }
    return {std::unexpected(path::PathError::Unreachable), n};
  }
};

// These sums run across all ticks; main divides them by TICKS when printing.
struct TickFigures {
  double seconds = 0;
  std::uint64_t expansions = 0;
  std::uint64_t routes = 0;
  std::uint64_t searches = 0;
};

}  // namespace

int main() {
  vossik_core::test_support::TempDir dir("vossik-path-bench");
  auto opened = world::World::open(vossik_bench::open_db(dir.path()), 1);
  if (!opened) vossik_bench::fail("open", opened.error());
  world::ChunkMap chunks = terrain();
  // The world's overworld gets its own copy of the terrain, while the plain search reads `chunks`.
  opened->spaces()["overworld"].resident_chunks = chunks;

  // The reader is shared before the world is lent into the lease. The world is taken back only
  // after every tick has run.
  lease::Lease owner = lease::Lease().with_terrain({TUFT}, nullptr);
  const auto reader = owner.share();
  owner.lend(std::move(*opened));
  const std::vector<Request> asked = requests();
  const path::PathOptions options;  // budget 2000, height 2, step up 1, drop 3
  const Plain plain{chunks, {TUFT}};

  // One tick on each side: requests in order until the pool is spent. The answers of both
  // sides are compared on every tick.
  std::vector<path::PathAnswer> lease_answers, plain_answers;
  auto lease_tick = [&](TickFigures& f) {
    lease_answers.clear();
    // Each tick starts with a full pool. The searches made through the reader draw from it until
    // owner.pool() reaches zero.
    owner.reset_pool(lease::POOL);
    const auto start = std::chrono::steady_clock::now();
    for (const Request& r : asked) {
      if (owner.pool() == 0) break;
      lease_answers.push_back(reader->find_path("overworld", r.from, r.to, options));
    }
    f.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& a : lease_answers) {
      f.expansions += a.expansions;
      f.routes += a.route.has_value() ? 1 : 0;
      ++f.searches;
    }
  };
  auto plain_tick = [&](TickFigures& f) {
    plain_answers.clear();
    std::uint32_t pool = lease::POOL;
    const auto start = std::chrono::steady_clock::now();
    for (const Request& r : asked) {
      if (pool == 0) break;
      const BlockPos from = *lease::block_of(r.from), to = *lease::block_of(r.to);
      // Each plain search gets the default budget or whatever is left, whichever is smaller. For
      // example, with 500 left it gets 500. The subtraction is capped at the pool so it cannot
      // wrap below zero.
      const std::uint32_t budget = std::min(path::DEFAULT_BUDGET, pool);
      plain_answers.push_back(plain.run(from, to, budget, options.height, options.step_up, options.max_drop));
      pool -= std::min(pool, plain_answers.back().expansions);
    }
    f.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& a : plain_answers) {
      f.expansions += a.expansions;
      f.routes += a.route.has_value() ? 1 : 0;
      ++f.searches;
    }
  };

  // The warm-up ticks are not timed, and their figures are thrown away.
  TickFigures warm_lease, warm_plain;
  lease_tick(warm_lease);
  plain_tick(warm_plain);
  TickFigures lf, pf;
  bool same = lease_answers.size() == plain_answers.size();
  for (int t = 0; t < TICKS; ++t) {
    if (t % 2 == 0) {
      lease_tick(lf);
      plain_tick(pf);
    } else {
      plain_tick(pf);
      lease_tick(lf);
    }
    // Each tick must give both sides the same number of answers, with equal routes and expansion
    // counts request by request. One mismatch keeps `same` false for the rest of the run.
    same = same && lease_answers.size() == plain_answers.size();
    for (std::size_t i = 0; same && i < lease_answers.size(); ++i)
      same = lease_answers[i].route == plain_answers[i].route &&
             lease_answers[i].expansions == plain_answers[i].expansions;
  }
  static_cast<void>(owner.take_back());

  const double lease_tick_ms = lf.seconds / TICKS * 1e3, plain_tick_ms = pf.seconds / TICKS * 1e3;
  std::printf("searches per tick: %.1f (lease), %.1f (plain)\n", static_cast<double>(lf.searches) / TICKS,
              static_cast<double>(pf.searches) / TICKS);
  std::printf("routes per tick: %.1f (lease), %.1f (plain); same answers on both sides: %s\n",
              static_cast<double>(lf.routes) / TICKS, static_cast<double>(pf.routes) / TICKS, same ? "yes" : "NO");
  std::printf("expansions per tick: %.1f\n", static_cast<double>(lf.expansions) / TICKS);
  // Microseconds per expansion come from total time divided by total expansions over all timed
  // ticks.
  std::printf("us per expansion: %.3f (lease), %.3f (plain)\n", lf.seconds * 1e6 / static_cast<double>(lf.expansions),
              pf.seconds * 1e6 / static_cast<double>(pf.expansions));
  std::printf("time of the tick's 8000 expansions: %.3f ms (lease), %.3f ms (plain)\n", lease_tick_ms, plain_tick_ms);
  std::printf("lease search time against the plain A*: %.3f (target at most 1.25)\n", lease_tick_ms / plain_tick_ms);
  // The exit status is 1 when the two searches disagreed on any tick.
  return same ? 0 : 1;
}
