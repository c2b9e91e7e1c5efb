#include "core/phys/crowd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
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

// What one touching pair's push is made of.
struct Touch {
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
// cells, at least twice what the body reaches sideways (0.9 of its width) and its height, and 3
// cells more. Two bodies that touch are then less than half a cube apart at the coarser of their
// two levels, so each finds the other in its own cube or the neighbour it stands nearer to on
// each axis: sideways they are closer than the wider one's reach plus the rounding of
// the pair's float sum (under 1/4 cell while offsets stay within OFFSET_LIMIT) and of each
// position to its cell (under 1 cell); up and down their feet, read as every pair test reads
// them, are closer than the taller one's float height.
//
// Sideways the cube index wraps as the pair test's chunk difference wraps: the line of cells
// is 48 × 2^32 long, a whole number of cubes for every level up to 36.
constexpr int MIN_LEVEL = 4;
constexpr int MAX_LEVEL = 21;
constexpr float OFFSET_LIMIT = 4096.0f;
constexpr std::uint64_t LINE = std::uint64_t{48} << 32;  // cells round the wrapped line

struct Cell {
  std::uint64_t x = 0;
  std::int64_t y = 0;
  std::uint64_t z = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// A full mix of the three coordinates: the table probes linearly, so nearby cubes must not land
// in nearby slots.
struct CellHash {
  static std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
  }
  std::size_t operator()(const Cell& c) const {
    return static_cast<std::size_t>(mix(c.x ^ mix(static_cast<std::uint64_t>(c.y) ^ mix(c.z + 0x9E3779B97F4A7C15ULL))));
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
  // Half a cube covers the reach, the height and the roundings.
  const double size = 2.0 * (std::max(reach, tall) + 3.0);
  int level = MIN_LEVEL;
  while (level <= MAX_LEVEL && static_cast<double>(1LL << level) < size) ++level;
  if (level > MAX_LEVEL) return Kind::Everyone;
  placed.level = level;
  placed.x = line_cell(o.chunk.x, o.offset[0]);
  placed.z = line_cell(o.chunk.z, o.offset[2]);
  placed.y = static_cast<std::int64_t>(std::floor(static_cast<double>(y)));
  return Kind::Grid;
}

// The bodies of one level and every finer one, by cube of this level: an open-addressing table
// from cube to a range of `members`, each range in ascending body order.
class Cubes {
 public:
  // `cells` holds, per body of `bodies` (ascending), its cube at this level.
  void build(const std::vector<std::uint32_t>& bodies, const std::vector<Cell>& cells) {
    std::size_t size = 16;
    while (size < 2 * bodies.size()) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    std::vector<std::uint32_t> slot_of(bodies.size());
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      const std::size_t at = place(cells[k]);
      ++slots_[at].end;  // a count until the offsets below
      slot_of[k] = static_cast<std::uint32_t>(at);
    }
    std::uint32_t offset = 0;
    for (Slot& slot : slots_) {
      if (!slot.used) continue;
      slot.begin = offset;
      offset += slot.end;
      slot.end = slot.begin;
    }
    members_.resize(bodies.size());
    for (std::size_t k = 0; k < bodies.size(); ++k) members_[slots_[slot_of[k]].end++] = bodies[k];
  }
  // The bodies in one cube, ascending; empty when it holds none.
  [[nodiscard]] std::span<const std::uint32_t> find(const Cell& c) const {
    for (std::size_t at = CellHash{}(c)&mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (!slot.used) return {};
      if (slot.cell == c) return std::span(members_).subspan(slot.begin, slot.end - slot.begin);
    }
  }

 private:
  struct Slot {
    Cell cell;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool used = false;
  };
  std::size_t place(const Cell& c) {
    for (std::size_t at = CellHash{}(c)&mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        slot.used = true;
        slot.cell = c;
        return at;
      }
      if (slot.cell == c) return at;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> members_;
};

}  // namespace

std::vector<std::array<float, 3>> separate(std::span<const Occupant> occupants) {
  std::vector<std::array<float, 3>> pushes(occupants.size(), {0, 0, 0});
  std::vector<Placed> placed(occupants.size());
  std::vector<Kind> kinds(occupants.size(), Kind::Never);
  std::vector<std::uint32_t> everyone;  // bodies tried against every other, ascending
  std::vector<std::uint32_t> tried;     // every body that can touch anything, ascending
  std::array<bool, MAX_LEVEL + 1> present{};
  for (std::size_t i = 0; i < occupants.size(); ++i) {
    Placed& p = placed[i];
    p.index = static_cast<std::uint32_t>(i);
    kinds[i] = kind_of(occupants[i], p);
    if (kinds[i] == Kind::Never) continue;
    tried.push_back(p.index);
    if (kinds[i] == Kind::Everyone) everyone.push_back(p.index);
    if (kinds[i] == Kind::Grid) present[static_cast<std::size_t>(p.level)] = true;
  }

  // For each level present, by cube of that level: the bodies of that level and the finer ones,
  // which the bodies of that level read; and, when a finer level is present too, the bodies of
  // that level alone, which the finer bodies read.
  std::array<Cubes, MAX_LEVEL + 1> levels;
  std::array<Cubes, MAX_LEVEL + 1> alone;
  {
    std::vector<std::uint32_t> bodies;
    std::vector<Cell> cells;
    bool finer = false;
    for (int l = MIN_LEVEL; l <= MAX_LEVEL; ++l) {
      if (!present[static_cast<std::size_t>(l)]) continue;
      for (const bool only : {false, true}) {
        if (only && !finer) continue;
        bodies.clear();
        cells.clear();
        for (const std::uint32_t i : tried) {
          if (kinds[i] != Kind::Grid || placed[i].level > l || (only && placed[i].level != l)) continue;
          bodies.push_back(i);
          cells.push_back(placed[i].cell(l));
        }
        (only ? alone : levels)[static_cast<std::size_t>(l)].build(bodies, cells);
      }
      finer = true;
    }
  }

  // Body by body in list order, its partners listed after it in list order, each pair's push
  // added to both at once: the order a walk over every pair (a before b, a outer) adds them
  // in, so every body's push is the same float it always was.
  std::vector<std::uint32_t> partners;
  // A body reads its own level's cubes, which hold every finer body too, and each coarser
  // level's cubes of the bodies of that level alone, so every partner is read once.
  const auto gather = [&](std::span<const std::uint32_t> bodies, std::uint32_t i) {
    for (const std::uint32_t j : bodies) {
      if (j > i) partners.push_back(j);
    }
  };
  for (const std::uint32_t i : tried) {
    partners.clear();
    if (kinds[i] == Kind::Everyone) {
      for (auto it = std::upper_bound(tried.begin(), tried.end(), i); it != tried.end(); ++it) partners.push_back(*it);
    } else {
      const int own = placed[i].level;
      for (int l = own; l <= MAX_LEVEL; ++l) {
        if (!present[static_cast<std::size_t>(l)]) continue;
        // The body's own cube and the neighbour on the side of it the body stands nearer to,
        // along each axis: a partner is less than half a cube away.
        const Placed& at = placed[i];
        const Cell c = at.cell(l);
        const std::uint64_t across = LINE >> l;
        const auto half = std::uint64_t{1} << (l - 1);
        const auto low = [&](std::uint64_t v) { return (v & ((std::uint64_t{1} << l) - 1)) < half; };
        const std::uint64_t x2 = low(at.x) ? (c.x + across - 1) % across : (c.x + 1) % across;
        const std::uint64_t z2 = low(at.z) ? (c.z + across - 1) % across : (c.z + 1) % across;
        const std::int64_t y2 = low(static_cast<std::uint64_t>(at.y)) ? c.y - 1 : c.y + 1;
        const Cubes& cubes = (l == own ? levels : alone)[static_cast<std::size_t>(l)];
        for (const std::int64_t y : {c.y, y2})
          for (const std::uint64_t z : {c.z, z2})
            for (const std::uint64_t x : {c.x, x2}) gather(cubes.find(Cell{x, y, z}), i);
      }
      for (auto it = std::upper_bound(everyone.begin(), everyone.end(), i); it != everyone.end(); ++it) {
        partners.push_back(*it);
      }
      std::sort(partners.begin(), partners.end());
    }
    const Occupant& a = occupants[i];
    for (const std::uint32_t j : partners) {
      const Occupant& b = occupants[j];
      Touch t;
      if (!touch(a, b, t)) continue;
      if (a.pushable) {
        pushes[i][0] -= t.push * t.ux;
        pushes[i][2] -= t.push * t.uz;
      }
      if (b.pushable) {
        pushes[j][0] += t.push * t.ux;
        pushes[j][2] += t.push * t.uz;
      }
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
