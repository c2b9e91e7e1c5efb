#include "core/phys/crowd.hpp"

#include <algorithm>
#include <bit>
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

// The cubes of `level` a body finds its partners in: its own and the neighbour on the side of
// it the body stands nearer to, along each axis (a partner is less than half a cube away).
std::array<Cell, 8> neighbourhood(const Placed& at, int level) {
  const Cell c = at.cell(level);
  const std::uint64_t across = LINE >> level;
  const auto half = std::uint64_t{1} << (level - 1);
  const auto low = [&](std::uint64_t v) { return (v & ((std::uint64_t{1} << level) - 1)) < half; };
  const std::uint64_t x2 = low(at.x) ? (c.x + across - 1) % across : (c.x + 1) % across;
  const std::uint64_t z2 = low(at.z) ? (c.z + across - 1) % across : (c.z + 1) % across;
  const std::int64_t y2 = low(static_cast<std::uint64_t>(at.y)) ? c.y - 1 : c.y + 1;
  return {Cell{c.x, c.y, c.z}, Cell{x2, c.y, c.z}, Cell{c.x, c.y, z2}, Cell{x2, c.y, z2},
          Cell{c.x, y2, c.z},  Cell{x2, y2, c.z},  Cell{c.x, y2, z2},  Cell{x2, y2, z2}};
}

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

// A body as the cubes hold it: its place in whole cells, each kept to its low 32 bits. Two
// bodies of neighbouring cubes stand less than 2^31 cells apart on every axis, and the wrapped
// line is a whole number of 2^32 cells, so the 32-bit difference of two of these is their
// distance in cells, across the wrap too.
struct Member {
  std::uint32_t index = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
  static Member of(const Placed& p) {
    return {p.index, static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y), static_cast<std::uint32_t>(p.z)};
  }
  // Whether `b` stands less than `half` cells from this body on every axis.
  [[nodiscard]] bool near(const Member& b, std::uint32_t half) const {
    const auto apart = [&](std::uint32_t u, std::uint32_t v) {
      const std::uint32_t d = u - v;
      return std::min(d, std::uint32_t{0} - d) < half;
    };
    return apart(b.x, x) && apart(b.z, z) && apart(b.y, y);
  }
};

// The bodies of one level and every finer one, by cube of this level: an open-addressing table
// from cube to a range of `members`, each range in ascending body order. The table is sized to
// the cubes in use, not to the bodies, and keeps its storage from one build to the next.
class Cubes {
 public:
  // The bodies of `bodies` (ascending) by their cube at `level`.
  void build(const std::vector<std::uint32_t>& bodies, const std::vector<Placed>& placed, int level) {
    // Last build's size: a crowd keeps about the cubes it had, and need not grow into them again;
    // but no more than this many bodies can fill, so that a small crowd after a large one (the
    // domains of a world, one after another) does not clear a large table.
    resize(std::max<std::size_t>(16, std::min(slots_.size(), std::bit_ceil(2 * (bodies.size() + 1)))));
    used_ = 0;
    for (const std::uint32_t i : bodies) {
      if (2 * (used_ + 1) > slots_.size()) grow();
      ++slots_[place(placed[i].cell(level))].end;  // a count until the offsets below
    }
    std::uint32_t offset = 0;
    for (Slot& slot : slots_) {
      if (!slot.used) continue;
      slot.begin = offset;
      offset += slot.end;
      slot.end = slot.begin;
    }
    members_.resize(bodies.size());
    for (const std::uint32_t i : bodies) members_[slots_[place(placed[i].cell(level))].end++] = Member::of(placed[i]);
  }
  // Every body the table holds, cube by cube.
  [[nodiscard]] std::span<const Member> members() const { return members_; }
  // The bodies in one cube, ascending; empty when it holds none.
  [[nodiscard]] std::span<const Member> find(const Cell& c) const {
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
  void resize(std::size_t size) {
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }
  // Twice the slots, every cube and its count carried over.
  void grow() {
    spare_.swap(slots_);
    resize(2 * spare_.size());
    used_ = 0;  // counted again as the cubes are placed
    for (const Slot& slot : spare_) {
      if (slot.used) slots_[place(slot.cell)].end = slot.end;
    }
  }
  // The slot of a cube, taken when the table does not hold it yet.
  std::size_t place(const Cell& c) {
    for (std::size_t at = CellHash{}(c)&mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        slot.used = true;
        slot.cell = c;
        ++used_;
        return at;
      }
      if (slot.cell == c) return at;
    }
  }
  std::vector<Slot> slots_;
  std::vector<Slot> spare_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  std::vector<Member> members_;
};

// A pair that touches, `a` listed before `b`, and its push.
struct Found {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  Touch touch;
};

// What one separation needs besides its answer, kept per thread from one call to the next: the
// simulation calls it every tick with a crowd of about the same size, and fresh tables of that
// size each tick cost more in page faults than the pair tests themselves.
struct Scratch {
  std::vector<Placed> placed;
  std::vector<Kind> kinds;
  std::vector<std::uint32_t> everyone;  // bodies tried against every other, ascending
  std::vector<std::uint32_t> tried;     // every body that can touch anything, ascending
  std::vector<std::uint32_t> bodies;
  std::array<Cubes, MAX_LEVEL + 1> levels;
  std::array<Cubes, MAX_LEVEL + 1> alone;
  std::vector<Found> found;    // the touching pairs, as the cubes give them
  std::vector<Found> ordered;  // the same in list order
  std::vector<std::uint32_t> first;
};

}  // namespace

std::vector<std::array<float, 3>> separate(std::span<const Occupant> occupants) {
  std::vector<std::array<float, 3>> pushes(occupants.size(), {0, 0, 0});
  thread_local Scratch scratch;
  auto& [placed, kinds, everyone, tried, bodies, levels, alone, found, ordered, first] = scratch;
  placed.resize(occupants.size());
  kinds.assign(occupants.size(), Kind::Never);
  everyone.clear();
  tried.clear();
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
  {
    bool finer = false;
    for (int l = MIN_LEVEL; l <= MAX_LEVEL; ++l) {
      if (!present[static_cast<std::size_t>(l)]) continue;
      for (const bool only : {false, true}) {
        if (only && !finer) continue;
        bodies.clear();
        for (const std::uint32_t i : tried) {
          if (kinds[i] != Kind::Grid || placed[i].level > l || (only && placed[i].level != l)) continue;
          bodies.push_back(i);
        }
        (only ? alone : levels)[static_cast<std::size_t>(l)].build(bodies, placed, l);
      }
      finer = true;
    }
  }

  // Every pair that touches with `a` listed first, a's partners in the order the cubes give
  // them. A body reads its own level's cubes, which hold every finer body too, and each coarser
  // level's cubes of the bodies of that level alone, so every partner is read once.
  const auto pairs_of = [&](std::uint32_t a, auto&& take) {
    const Occupant& oa = occupants[a];
    const auto test = [&](std::uint32_t b) {
      Touch t;
      if (touch(oa, occupants[b], t)) take(Found{a, b, t});
    };
    if (kinds[a] == Kind::Everyone) {
      for (auto it = std::upper_bound(tried.begin(), tried.end(), a); it != tried.end(); ++it) test(*it);
      return;
    }
    const Placed& at = placed[a];
    const Member self = Member::of(at);
    for (int l = at.level; l <= MAX_LEVEL; ++l) {
      if (!present[static_cast<std::size_t>(l)]) continue;
      const Cubes& cubes = (l == at.level ? levels : alone)[static_cast<std::size_t>(l)];
      // A pair that touches stands, in whole cells, less than half a cube apart on each axis
      // (see the grid above), so the places the cubes hold turn most of their bodies away
      // before the pair test reads them.
      const auto half = std::uint32_t{1} << (l - 1);
      for (const Cell& c : neighbourhood(at, l)) {
        for (const Member& b : cubes.find(c)) {
          if (b.index > a && self.near(b, half)) test(b.index);
        }
      }
    }
    for (auto it = std::upper_bound(everyone.begin(), everyone.end(), a); it != everyone.end(); ++it) test(*it);
  };

  // Each pair's push is added to both bodies in list order (a before b, a outer), the order a
  // walk over every pair adds them in, so every body's push is the same float it always was.
  const auto add = [&](const Found& f) {
    if (occupants[f.a].pushable) {
      pushes[f.a][0] -= f.touch.push * f.touch.ux;
      pushes[f.a][2] -= f.touch.push * f.touch.uz;
    }
    if (occupants[f.b].pushable) {
      pushes[f.b][0] += f.touch.push * f.touch.ux;
      pushes[f.b][2] += f.touch.push * f.touch.uz;
    }
  };
  const auto by_partner = [](const Found& x, const Found& y) { return x.b < y.b; };

  // The pairs are found cube by cube, so bodies that read the same cubes come one after
  // another, and then put in list order. A crowd standing in a heap touches in far more pairs
  // than it has bodies: past a few per body the pairs are found again body by body in list
  // order and added as they come, holding no more than one body's.
  const std::size_t most = 16 * tried.size() + 1024;
  found.clear();
  bool heaped = false;
  const auto keep = [&](const Found& f) {
    if (found.size() < most) {
      found.push_back(f);
    } else {
      heaped = true;
    }
  };
  // The bodies of each level, cube by cube: the finest level's cubes hold them alone, and each
  // coarser level has its table of the bodies of that level alone.
  bool finest = true;
  for (int l = MIN_LEVEL; l <= MAX_LEVEL && !heaped; ++l) {
    if (!present[static_cast<std::size_t>(l)]) continue;
    for (const Member& m : (finest ? levels : alone)[static_cast<std::size_t>(l)].members()) {
      pairs_of(m.index, keep);
      if (heaped) break;
    }
    finest = false;
  }
  for (const std::uint32_t a : everyone) {
    if (heaped) break;
    pairs_of(a, keep);
  }
  if (!heaped) {
    // Bucketed by a, then each body's partners in order.
    first.assign(occupants.size() + 1, 0);
    for (const Found& f : found) ++first[f.a + 1];
    for (std::size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
    ordered.resize(found.size());
    for (const Found& f : found) ordered[first[f.a]++] = f;
    auto begin = ordered.begin();
    while (begin != ordered.end()) {
      auto end = begin + 1;
      while (end != ordered.end() && end->a == begin->a) ++end;
      std::sort(begin, end, by_partner);
      for (auto it = begin; it != end; ++it) add(*it);
      begin = end;
    }
  } else {
    found.clear();
    for (const std::uint32_t a : tried) {
      found.clear();
      pairs_of(a, [&](const Found& f) { found.push_back(f); });
      std::sort(found.begin(), found.end(), by_partner);
      for (const Found& f : found) add(f);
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
