// Block-level walking routes and steering for mobs.
//
// A block can be walked through when the nine cells of its floor are empty or passable;
// a body stands on a block when it and the blocks above it for the body's height are
// walkable and the block below is not. A chunk that is not resident is never walkable, and
// no query loads one. `search_counted` is a budgeted A* over those rules: moves go one block
// along x or z, climbing at most `step_up` and dropping at most `max_drop`, each costing one
// plus its climb or drop; the heuristic is the horizontal distance, so it never overestimates.
//
// `Terrain` is built for one search over a domain's resident chunks and remembers every
// answer it gave. `Access` is the script host's route and steering service; the server
// implements it over the world lease, with one pool of expansions shared by every search of
// a tick.
#pragma once

#include <algorithm>
#include <cmath>
#include <climits>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/block.hpp"
#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/material.hpp"
#include "core/phys/voxels.hpp"

namespace vossik_core::path {

using coords::BlockPos;
using coords::ChunkPos;
using material::MaterialId;

// Block coordinates a route may use on each axis.
inline constexpr std::int32_t MIN_COORD = -60000;
inline constexpr std::int32_t MAX_COORD = 59999;
// How far apart the two ends of a search may be on any axis, in blocks.
inline constexpr std::int64_t MAX_SPAN = 192;
// Budgets: what 0 means, and the most one search may take.
inline constexpr std::uint32_t DEFAULT_BUDGET = 2000;
inline constexpr std::uint32_t MAX_BUDGET = 10000;
// The floor cells of a block, as a mask (y = 0).
inline constexpr std::uint32_t FLOOR_MASK = 0x1C0E07;

struct PathOptions {
  std::uint32_t budget = DEFAULT_BUDGET;
  std::int32_t height = 2;
  std::int32_t step_up = 1;
  std::int32_t max_drop = 3;
};

enum class PathError : std::uint8_t { Unreachable, Budget, NoWorld };
// What scripts see: "unreachable", "budget", "no world".
[[nodiscard]] std::string_view message(PathError e);

using Route = std::vector<BlockPos>;

// A route or why there is none, and the work the search did: expansions taken from the pool,
// and walkability questions asked (each a few lookups), for the caller to charge.
struct PathAnswer {
  std::expected<Route, PathError> route;
  std::uint32_t expansions = 0;
  std::uint64_t probes = 0;
};

struct SteerAnswer {
  std::array<float, 2> walk{0, 0};  // unit x and z
  bool jump = false;
  bool arrived = false;
  friend bool operator==(const SteerAnswer&, const SteerAnswer&) = default;
};

[[nodiscard]] inline bool in_range(std::int64_t v) { return v >= MIN_COORD && v <= MAX_COORD; }

namespace detail {
[[nodiscard]] inline bool is_passable(std::span<const MaterialId> passable, MaterialId m) {
  return m == material::AIR || std::binary_search(passable.begin(), passable.end(), m);
}
[[nodiscard]] inline bool block_floor_clear(const block::BlockView& b, std::span<const MaterialId> passable) {
  if (const auto* w = std::get_if<block::Whole>(&b)) return is_passable(passable, w->material);
  if (const auto* p = std::get_if<block::Partial>(&b))
    return is_passable(passable, p->material) || (p->mask & FLOOR_MASK) == 0;
  const auto& cells = *std::get<block::MixedView>(b).cells;
  constexpr std::array<std::uint8_t, 9> FLOOR{0, 1, 2, 9, 10, 11, 18, 19, 20};
  for (std::uint8_t i : FLOOR)
    if (!is_passable(passable, cells[i])) return false;
  return true;
}
}  // namespace detail

// Whether a block's floor lets a body through; false when its chunk is not resident.
// `passable` is sorted ascending.
template <phys::voxels::ChunkSource Chunks>
[[nodiscard]] bool floor_is_clear(const Chunks& solid, std::span<const MaterialId> passable, BlockPos b) {
  const chunk::Chunk* c = solid.resident(b.chunk());
  if (c == nullptr) return false;
  return detail::block_floor_clear(
      c->get_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                         static_cast<std::uint32_t>(b.z & 15)),
      passable);
}

// The walkability of one domain for one search, remembering each answer.
template <phys::voxels::ChunkSource Chunks>
class Terrain {
 public:
  Terrain(Chunks solid, std::span<const MaterialId> passable, std::int32_t height)
      : solid_(std::move(solid)), passable_(passable), height_(std::max(height, 1)) {}

  [[nodiscard]] std::int32_t height() const { return height_; }
  [[nodiscard]] std::uint64_t probes() const { return probes_; }

  [[nodiscard]] bool passable(BlockPos b) {
    Known& k = known_[b];
    if ((k & PASSABLE_KNOWN) == 0) {
      ++probes_;
      k = static_cast<Known>(k | PASSABLE_KNOWN | (floor_clear(b) ? PASSABLE : 0));
    }
    return (k & PASSABLE) != 0;
  }

  [[nodiscard]] bool standable(BlockPos b) {
    {
      auto it = known_.find(b);
      if (it != known_.end() && (it->second & STANDABLE_KNOWN) != 0) return (it->second & STANDABLE) != 0;
    }
    ++probes_;
    bool stands = in_range(b.x) && in_range(b.y) && in_range(b.z);
    for (std::int64_t k = 0; stands && k < height_; ++k) {
      const std::int64_t y = std::int64_t{b.y} + k;
      // Rows past the 32-bit range hold no chunk.
      stands = y <= INT32_MAX && passable({b.x, static_cast<std::int32_t>(y), b.z});
    }
    stands = stands && !passable({b.x, b.y - 1, b.z});
    Known& k = known_[b];
    k = static_cast<Known>(k | STANDABLE_KNOWN | (stands ? STANDABLE : 0));
    return stands;
  }

 private:
  using Known = std::uint8_t;
  static constexpr Known PASSABLE_KNOWN = 1, PASSABLE = 2, STANDABLE_KNOWN = 4, STANDABLE = 8;

  bool floor_clear(BlockPos b) {
    const ChunkPos c = b.chunk();
    if (!last_valid_ || last_pos_ != c) {
      last_ = solid_.resident(c);
      last_pos_ = c;
      last_valid_ = true;
    }
    if (last_ == nullptr) return false;
    return detail::block_floor_clear(
        last_->get_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                               static_cast<std::uint32_t>(b.z & 15)),
        passable_);
  }

  Chunks solid_;
  std::span<const MaterialId> passable_;
  std::int32_t height_;
  std::unordered_map<BlockPos, Known> known_;
  std::uint64_t probes_ = 0;
  bool last_valid_ = false;
  ChunkPos last_pos_{};
  const chunk::Chunk* last_ = nullptr;
};

// The route from `start` to `goal` through a came-from map: goal first, then each block's
// predecessor until `start` (or a block without one), reversed.
[[nodiscard]] Route retrace(const std::unordered_map<BlockPos, BlockPos>& came_from, BlockPos start, BlockPos goal);

// The most one move may climb or drop, whatever the options ask: every climb is tried in
// every direction of every expansion, so an unbounded one would let one search run without
// end. Sixteen blocks is a whole chunk's height, far past any body's reach.
inline constexpr std::int32_t MAX_CLIMB = 16;

// The climbs a move tries, in order: 0, +1, -1, +2, -2, ... within -max_drop..step_up, each
// bound first limited to 0..MAX_CLIMB.
[[nodiscard]] std::vector<std::int32_t> climbs(std::int32_t step_up, std::int32_t max_drop);

namespace detail {
struct Open {
  std::uint32_t f, g;
  BlockPos p;
  // The heap pops the smallest (f, g, x, y, z).
  friend bool operator>(const Open& a, const Open& b) {
    if (a.f != b.f) return a.f > b.f;
    if (a.g != b.g) return a.g > b.g;
    if (a.p.x != b.p.x) return a.p.x > b.p.x;
    if (a.p.y != b.p.y) return a.p.y > b.p.y;
    return a.p.z > b.p.z;
  }
};
[[nodiscard]] inline std::uint32_t flat_distance(BlockPos a, BlockPos b) {
  const std::int64_t dx = std::int64_t{a.x} - b.x, dz = std::int64_t{a.z} - b.z;
  return static_cast<std::uint32_t>((dx < 0 ? -dx : dx) + (dz < 0 ? -dz : dz));
}
}  // namespace detail

// The budgeted search between two blocks already checked to lie in range and within 192
// blocks of each other. Answers the route, `Unreachable` (the goal cannot be stood on, or
// every reachable block was expanded) or `Budget` (`budget` expansions were used without
// reaching the goal), with the expansions counted. The goal test comes before the budget
// test, so a goal popped as the budget runs out still answers.
template <phys::voxels::ChunkSource Chunks>
[[nodiscard]] PathAnswer search_counted(Terrain<Chunks>& terrain, BlockPos start, BlockPos goal, std::uint32_t budget,
                                        std::int32_t step_up, std::int32_t max_drop) {
  PathAnswer answer{std::unexpected(PathError::Unreachable)};
  auto finish = [&](std::expected<Route, PathError> route, std::uint32_t expansions) {
    answer.route = std::move(route);
    answer.expansions = expansions;
    answer.probes = terrain.probes();
    return std::move(answer);
  };
  if (start == goal) return finish(Route{start}, 0);
  if (!terrain.standable(goal)) return finish(std::unexpected(PathError::Unreachable), 0);

  const std::vector<std::int32_t> dys = climbs(step_up, max_drop);
  const std::int64_t height = terrain.height();
  std::priority_queue<detail::Open, std::vector<detail::Open>, std::greater<>> open;
  std::unordered_map<BlockPos, std::uint32_t> best;
  std::unordered_map<BlockPos, BlockPos> came_from;
  open.push({detail::flat_distance(start, goal), 0, start});
  best.emplace(start, 0);
  std::uint32_t expansions = 0;
  constexpr std::array<std::array<std::int32_t, 2>, 4> DIRS{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
  for (;;) {
    if (open.empty()) return finish(std::unexpected(PathError::Unreachable), expansions);
    const detail::Open e = open.top();
    open.pop();
    if (e.p == goal) return finish(retrace(came_from, start, goal), expansions);
    if (auto it = best.find(e.p); it != best.end() && it->second < e.g) continue;
    if (expansions == budget) return finish(std::unexpected(PathError::Budget), expansions);

    // Whether a climb may start here: the block above the head is walkable.
    std::optional<bool> head_clear;
    std::array<std::pair<BlockPos, std::uint32_t>, 4> next{};
    std::size_t count = 0;
    for (const auto& [dx, dz] : DIRS) {
      for (std::int32_t dy : dys) {
        const BlockPos n{e.p.x + dx, e.p.y + dy, e.p.z + dz};  // in range: e.p is, |dy| is bounded
        if (!terrain.standable(n)) continue;
        if (dy >= 1) {
          if (!head_clear) {
            const std::int64_t y = std::int64_t{e.p.y} + height;
            head_clear = y <= INT32_MAX && terrain.passable({e.p.x, static_cast<std::int32_t>(y), e.p.z});
          }
          if (!*head_clear) continue;
        }
        next[count++] = {n, static_cast<std::uint32_t>((dy < 0 ? -dy : dy) + 1)};
        break;
      }
    }
    ++expansions;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [n, cost] = next[i];
      const std::uint32_t t = e.g + cost;
      auto [it, fresh] = best.try_emplace(n, t);
      if (!fresh) {
        if (it->second <= t) continue;
        it->second = t;
      }
      came_from.insert_or_assign(n, e.p);
      open.push({t + detail::flat_distance(n, goal), t, n});
    }
  }
}

// The next tick's drive from a point toward another, in world blocks: arrived within 0.6
// blocks horizontally, else the unit walk and whether a full obstacle ahead wants a jump.
// `height` is the body's height in blocks.
namespace detail {
// floor(v) through f32, as a block coordinate; none outside the walkable range.
[[nodiscard]] std::optional<std::int32_t> probe_coord(double v);
// The fractional part of an f32 in 0..1.
[[nodiscard]] float frac(float v);
}  // namespace detail

template <phys::voxels::ChunkSource Chunks>
[[nodiscard]] SteerAnswer steer_over(const Chunks& solid, bool has_space, std::span<const MaterialId> passable,
                                     const std::array<double, 3>& from, const std::array<double, 3>& to,
                                     std::int32_t height) {
  SteerAnswer answer;
  const double dx = to[0] - from[0], dz = to[2] - from[2];
  const double dist2 = dx * dx + dz * dz;
  // Within 0.6 blocks, and also when the distance is not a number: there is no way to go.
  if (!(dist2 > 0.36)) {
    answer.arrived = std::isnan(dist2) ? false : true;
    return answer;
  }
  const double len = std::sqrt(dist2);
  answer.walk = {static_cast<float>(dx / len), static_cast<float>(dz / len)};
  if (!std::isfinite(answer.walk[0]) || !std::isfinite(answer.walk[1])) {
    answer.walk = {0, 0};
    return answer;
  }
  const double px = from[0] + 0.5 * static_cast<double>(answer.walk[0]);
  const double pz = from[2] + 0.5 * static_cast<double>(answer.walk[1]);
  const auto bx = detail::probe_coord(px), by = detail::probe_coord(from[1]), bz = detail::probe_coord(pz);
  const std::int32_t h = std::max(height, 1);
  if (!bx || !by || !bz || !has_space) return answer;

  const auto cx = static_cast<std::uint8_t>(std::min(2.0f, std::floor(3.0f * detail::frac(static_cast<float>(px)))));
  const auto cz = static_cast<std::uint8_t>(std::min(2.0f, std::floor(3.0f * detail::frac(static_cast<float>(pz)))));
  std::optional<std::int64_t> top;
  for (std::int64_t row = *by; row <= std::int64_t{*by} + 1; ++row) {
    if (row > INT32_MAX) break;
    const BlockPos b{*bx, static_cast<std::int32_t>(row), *bz};
    const chunk::Chunk* c = solid.resident(b.chunk());
    if (c == nullptr) continue;
    const block::BlockView v =
        c->get_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                           static_cast<std::uint32_t>(b.z & 15));
    for (int cy = 2; cy >= 0; --cy) {
      const MaterialId m = v.cell(coords::cell_index(cx, static_cast<std::uint32_t>(cy), cz));
      if (detail::is_passable(passable, m)) continue;
      const std::int64_t t = 3 * row + cy + 1;
      if (!top || t > *top) top = t;
      break;
    }
  }
  if (!top) return answer;
  const double rise = static_cast<double>(*top) - 3.0 * from[1];
  if (!(rise > 1.0000000596046448)) return answer;
  if (!in_range(std::int64_t{*by} + 1)) return answer;
  for (std::int64_t k = 1; k <= h; ++k) {
    const std::int64_t y = std::int64_t{*by} + k;
    if (y > INT32_MAX || !floor_is_clear(solid, passable, BlockPos{*bx, static_cast<std::int32_t>(y), *bz}))
      return answer;
  }
  answer.jump = !floor_is_clear(solid, passable, BlockPos{*bx, *by, *bz});
  return answer;
}

// The route and steering service of the script host. Points are world blocks.
class Access {
 public:
  virtual ~Access() = default;
  [[nodiscard]] virtual PathAnswer find_path(std::string_view domain, const std::array<double, 3>& from,
                                             const std::array<double, 3>& to, const PathOptions& options) = 0;
  // None while no world is lent.
  [[nodiscard]] virtual std::optional<SteerAnswer> steer(std::string_view domain, const std::array<double, 3>& from,
                                                         const std::array<double, 3>& to, std::int32_t height) = 0;
};

}  // namespace vossik_core::path
