#include "core/phys/crowd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/num.hpp"

namespace vossik_core::phys::crowd {

namespace {

// 48 × (b - a) in cells, the chunk difference wrapped to 32 bits first.
float chunk_cells(std::int32_t a, std::int32_t b) {
  const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a));
  return 48.0f * static_cast<float>(diff);
}

// The feet's height in cells, as every pair test reads it.
float feet(const Occupant& o) { return chunk_cells(0, o.chunk.y) + o.offset[1]; }

// One pair that touches, a listed before b, with what its push is made of.
struct Touch {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  float push = 0;
  float ux = 1;
  float uz = 0;
};

// The pair test and push of one pair, a listed before b; false when they do not touch.
bool touch(const Occupant& a, const Occupant& b, Touch& out) {
  if (!a.pushable && !b.pushable) return false;
  const float tiny = 1.0f / 8388608.0f;  // 2^-23
  const float m = 0.9f * (a.width + b.width) / 2;
  const float dx = chunk_cells(a.chunk.x, b.chunk.x) + b.offset[0] - a.offset[0];
  const float dz = chunk_cells(a.chunk.z, b.chunk.z) + b.offset[2] - a.offset[2];
  float d = std::sqrt(dx * dx + dz * dz);
  float ux = 1, uz = 0;
  if (d <= tiny) {
    d = 0;
  } else {
    ux = dx / d;
    uz = dz / d;
  }
  if (!(d < m)) return false;
  const float ya = feet(a);
  const float yb = feet(b);
  if (!(ya + a.height > yb && yb + b.height > ya)) return false;
  out.push = num::fmin(PAIR_PUSH, PAIR_PUSH * (m - d) / m);
  out.ux = ux;
  out.uz = uz;
  return true;
}

// The grid. Every body with ordinary numbers goes into the grid of its level: cubes of 2^level
// cells, at least 2 cells wider than the body reaches sideways (0.9 of its width) and than its
// height. Two bodies that touch are then in the same or neighbouring cubes of the coarser of
// their two levels: sideways they are closer than the wider one's reach plus the rounding of
// the pair's float sum (under 1/8 cell while offsets stay within OFFSET_LIMIT) and of each
// position to its cell (under 1 cell); up and down their feet, read as every pair test reads
// them, are closer than the taller one's float height.
//
// Sideways the cube index wraps as the pair test's chunk difference wraps: the line of cells
// is 48 × 2^32 long, a whole number of cubes for every level up to 36.
constexpr int MIN_LEVEL = 3;
constexpr int MAX_LEVEL = 21;
constexpr float OFFSET_LIMIT = 4096.0f;
constexpr std::uint64_t LINE = std::uint64_t{48} << 32;  // cells round the wrapped line

struct Cell {
  std::uint64_t x = 0;
  std::int64_t y = 0;
  std::uint64_t z = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CellHash {
  std::size_t operator()(const Cell& c) const {
    std::uint64_t h = c.x * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(c.y) + 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
    h ^= c.z * 0x165667B19E3779F9ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// Where a body stands on the wrapped line, in whole cells.
std::uint64_t line_cell(std::int32_t chunk, float offset) {
  const auto base = std::uint64_t{static_cast<std::uint32_t>(chunk)} * 48;
  const auto off = static_cast<std::int64_t>(std::floor(offset));
  return (base + LINE + static_cast<std::uint64_t>(off)) % LINE;
}

// A body's place in the grid, when its numbers are ordinary.
struct Placed {
  std::uint32_t index = 0;
  int level = 0;
  std::uint64_t x = 0;  // cells on the wrapped line
  std::int64_t y = 0;   // floor of the feet
  std::uint64_t z = 0;
  [[nodiscard]] Cell cell(int at) const {
    return {x >> at, y >> at, z >> at};  // the shift of a signed value rounds down
  }
};

enum class Kind { Never, Grid, Everyone };

// Whether a body can touch anything at all, and if so whether the grid holds it or it must be
// tried against every other body. A NaN or infinite offset, width or height never touches
// (every comparison of the pair test is false for it), except an infinite width or height,
// which may touch bodies anywhere.
Kind kind_of(const Occupant& o, Placed& placed) {
  for (float v : o.offset) {
    if (!std::isfinite(v)) return Kind::Never;
  }
  if (std::isnan(o.width) || std::isnan(o.height)) return Kind::Never;
  const float y = feet(o);
  const float top = y + o.height;
  if (!std::isfinite(y) || std::isnan(top)) return Kind::Never;
  if (std::isinf(o.width) || std::isinf(top)) return Kind::Everyone;
  if (std::fabs(o.offset[0]) > OFFSET_LIMIT || std::fabs(o.offset[2]) > OFFSET_LIMIT) return Kind::Everyone;
  // The reach sideways, with room for the float rounding of m, and the float height.
  const double reach = std::max(0.0, 0.9 * static_cast<double>(o.width) * 1.001);
  const double tall = std::max(0.0, static_cast<double>(top) - static_cast<double>(y));
  const double size = std::max(reach, tall) + 2.0;
  int level = MIN_LEVEL;
  while (level <= MAX_LEVEL && static_cast<double>(1LL << level) < size) ++level;
  if (level > MAX_LEVEL) return Kind::Everyone;
  placed.level = level;
  placed.x = line_cell(o.chunk.x, o.offset[0]);
  placed.z = line_cell(o.chunk.z, o.offset[2]);
  placed.y = static_cast<std::int64_t>(std::floor(static_cast<double>(y)));
  return Kind::Grid;
}

// The bodies of one level by cube: ranges into `order`.
struct Level {
  std::vector<std::uint32_t> order;  // indices into the placed list, grouped by cube
  std::unordered_map<Cell, std::pair<std::uint32_t, std::uint32_t>, CellHash> cubes;
};

}  // namespace

std::vector<std::array<float, 3>> separate(std::span<const Occupant> occupants) {
  std::vector<std::array<float, 3>> pushes(occupants.size(), {0, 0, 0});
  std::vector<Placed> placed;
  std::vector<std::uint32_t> everyone;  // bodies tried against every other
  std::vector<std::uint32_t> tried;     // every body that can touch anything
  placed.reserve(occupants.size());
  tried.reserve(occupants.size());
  for (std::size_t i = 0; i < occupants.size(); ++i) {
    Placed p;
    p.index = static_cast<std::uint32_t>(i);
    switch (kind_of(occupants[i], p)) {
      case Kind::Never:
        continue;
      case Kind::Grid:
        placed.push_back(p);
        break;
      case Kind::Everyone:
        everyone.push_back(p.index);
        break;
    }
    tried.push_back(p.index);
  }

  std::vector<Touch> touches;
  const auto test = [&](std::uint32_t i, std::uint32_t j) {
    if (i > j) std::swap(i, j);
    Touch t;
    if (touch(occupants[i], occupants[j], t)) {
      t.a = i;
      t.b = j;
      touches.push_back(t);
    }
  };

  // The grid of each level present.
  std::array<Level, MAX_LEVEL + 1> levels;
  std::vector<Cell> cells(placed.size());
  {
    std::vector<std::uint32_t> by_level(placed.size());
    for (std::uint32_t k = 0; k < placed.size(); ++k) by_level[k] = k;
    for (std::uint32_t k = 0; k < placed.size(); ++k) cells[k] = placed[k].cell(placed[k].level);
    std::sort(by_level.begin(), by_level.end(), [&](std::uint32_t a, std::uint32_t b) {
      const Cell& ca = cells[a];
      const Cell& cb = cells[b];
      return std::tie(placed[a].level, ca.x, ca.y, ca.z, a) < std::tie(placed[b].level, cb.x, cb.y, cb.z, b);
    });
    for (std::size_t at = 0; at < by_level.size();) {
      const std::uint32_t first = by_level[at];
      Level& level = levels[static_cast<std::size_t>(placed[first].level)];
      const auto begin = static_cast<std::uint32_t>(level.order.size());
      std::size_t end = at;
      while (end < by_level.size() && placed[by_level[end]].level == placed[first].level &&
             cells[by_level[end]] == cells[first]) {
        level.order.push_back(by_level[end]);
        ++end;
      }
      level.cubes.emplace(cells[first], std::pair{begin, static_cast<std::uint32_t>(level.order.size())});
      at = end;
    }
  }

  // Each cube against its own bodies and its neighbours of the same level and of every coarser
  // one; a pair of one level is tried from the first of its two cubes only.
  const auto neighbours = [](const Cell& c, int level, auto&& visit) {
    const std::uint64_t across = LINE >> level;
    for (int dy = -1; dy <= 1; ++dy)
      for (std::uint64_t dz : {across - 1, std::uint64_t{0}, std::uint64_t{1}})
        for (std::uint64_t dx : {across - 1, std::uint64_t{0}, std::uint64_t{1}})
          visit(Cell{(c.x + dx) % across, c.y + dy, (c.z + dz) % across});
  };
  const auto cube_key = [](const Cell& c) { return std::tuple(c.x, c.y, c.z); };
  for (int l = MIN_LEVEL; l <= MAX_LEVEL; ++l) {
    const Level& level = levels[static_cast<std::size_t>(l)];
    for (const auto& [cell, range] : level.cubes) {
      const auto [begin, end] = range;
      for (std::uint32_t p = begin; p < end; ++p)
        for (std::uint32_t q = p + 1; q < end; ++q) test(placed[level.order[p]].index, placed[level.order[q]].index);
      neighbours(cell, l, [&](const Cell& n) {
        if (!(cube_key(cell) < cube_key(n))) return;
        const auto found = level.cubes.find(n);
        if (found == level.cubes.end()) return;
        for (std::uint32_t p = begin; p < end; ++p)
          for (std::uint32_t q = found->second.first; q < found->second.second; ++q)
            test(placed[level.order[p]].index, placed[level.order[q]].index);
      });
      for (int coarse = l + 1; coarse <= MAX_LEVEL; ++coarse) {
        const Level& upper = levels[static_cast<std::size_t>(coarse)];
        if (upper.cubes.empty()) continue;
        const Cell mine = placed[level.order[begin]].cell(coarse);
        neighbours(mine, coarse, [&](const Cell& n) {
          const auto found = upper.cubes.find(n);
          if (found == upper.cubes.end()) return;
          for (std::uint32_t p = begin; p < end; ++p)
            for (std::uint32_t q = found->second.first; q < found->second.second; ++q)
              test(placed[level.order[p]].index, placed[upper.order[q]].index);
        });
      }
    }
  }
  // The bodies the grid cannot hold, against every body that can touch anything.
  for (std::size_t k = 0; k < everyone.size(); ++k) {
    const std::uint32_t e = everyone[k];
    for (const std::uint32_t other : tried) {
      if (other == e) continue;
      // A pair of two such bodies is tried once, from the first of them.
      if (std::binary_search(everyone.begin(), everyone.begin() + static_cast<std::ptrdiff_t>(k), other)) continue;
      test(e, other);
    }
  }

  // The pushes summed in the order a walk over every pair (a before b, a outer) sums them,
  // so every body's push is the same float it always was.
  std::sort(touches.begin(), touches.end(),
            [](const Touch& x, const Touch& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
  for (const Touch& t : touches) {
    if (occupants[t.a].pushable) {
      pushes[t.a][0] -= t.push * t.ux;
      pushes[t.a][2] -= t.push * t.uz;
    }
    if (occupants[t.b].pushable) {
      pushes[t.b][0] += t.push * t.ux;
      pushes[t.b][2] += t.push * t.uz;
    }
  }
  for (auto& p : pushes) {
    const float len = std::sqrt(p[0] * p[0] + p[2] * p[2]);
    if (len > MAX_PUSH) {
      p[0] = p[0] / len * MAX_PUSH;
      p[2] = p[2] / len * MAX_PUSH;
    }
  }
  return pushes;
}

}  // namespace vossik_core::phys::crowd
