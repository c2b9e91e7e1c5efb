#include "core/fluid/solver.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <span>

namespace vossik_core::fluid::solver {

std::uint64_t evaporation_hash(BlockPos pos, std::uint64_t tick, std::uint64_t seed) {
  const auto wide = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
  std::uint64_t h = (wide(pos.x) * 0x9E3779B97F4A7C15ULL) ^ (wide(pos.y) * 0xC2B2AE3D27D4EB4FULL) ^
                    (wide(pos.z) * 0x165667B19E3779F9ULL) ^ (tick * 0xD6E8FEB86659FD93ULL) ^ seed;
  h += 0x9E3779B97F4A7C15ULL;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

void Solver::touch(BlockPos pos) {
  active_.append(pos);
  active_.append(pos.offset(0, -1, 0));
  active_.append(pos.offset(0, 1, 0));
  active_.append(pos.offset(-1, 0, 0));
  active_.append(pos.offset(1, 0, 0));
  active_.append(pos.offset(0, 0, -1));
  active_.append(pos.offset(0, 0, 1));
  active_settled_ = false;
}

namespace {

constexpr bool at_edge(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::min() || v == std::numeric_limits<std::int32_t>::max();
}

constexpr std::uint32_t SIGN = 0x80000000u;

// One axis field of a row key: the coordinate with its sign bit flipped, so that unsigned order
// is signed order.
OrderKey field(std::int32_t v, int shift) { return OrderKey{static_cast<std::uint32_t>(v) ^ SIGN} << shift; }
std::int32_t unfield(OrderKey k, int shift) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> shift) ^ SIGN);
}

// The row of 64 blocks along z holding p, keyed x, then y, then z / 64.
OrderKey row_key(BlockPos p) { return field(p.x, 64) | field(p.y, 32) | field(p.z >> 6, 0); }
std::uint64_t row_bit(BlockPos p) { return std::uint64_t{1} << (p.z & 63); }

// The key of the row one block along x or y, or 64 blocks along z, away; for rows whose
// coordinate on that axis is not at the end of its range.
constexpr OrderKey ONE_X = OrderKey{1} << 64;
constexpr OrderKey ONE_Y = OrderKey{1} << 32;
constexpr OrderKey ONE_Z64 = 1;
constexpr OrderKey back(OrderKey step) { return ~step + 1; }

// Appends a row, joining it to the last one when they are the same row.
void put(std::vector<Solver::Row64>& out, OrderKey key, std::uint64_t bits) {
  if (!out.empty() && out.back().key == key) {
    out.back().bits |= bits;
  } else {
    out.push_back({key, bits});
  }
}

// Writes to `out` the union of two ordered lists of rows, each moved by its own key offset.
void unite(std::span<const Solver::Row64> a, OrderKey da, std::span<const Solver::Row64> b, OrderKey db,
           std::vector<Solver::Row64>& out) {
  out.clear();
  out.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const OrderKey ka = a[i].key + da;
    const OrderKey kb = b[j].key + db;
    if (ka < kb) {
      out.push_back({ka, a[i++].bits});
    } else if (kb < ka) {
      out.push_back({kb, b[j++].bits});
    } else {
      out.push_back({ka, a[i++].bits | b[j++].bits});
    }
  }
  for (; i < a.size(); ++i) out.push_back({a[i].key + da, a[i].bits});
  for (; j < b.size(); ++j) out.push_back({b[j].key + db, b[j].bits});
}

}  // namespace

void Solver::wake_around(std::span<const Flow> changes) {
  if (changes.empty()) return;
  // A position moved one block along an axis keeps its place in the order unless a coordinate
  // wraps around the end of its range: near the ends, wake block by block.
  if (std::any_of(changes.begin(), changes.end(), [](const Flow& f) {
        return at_edge(f.pos.x) || at_edge(f.pos.y) || at_edge(detail::above(f.pos).y) || at_edge(f.pos.z);
      })) {
    BlockSet around;
    for (const Flow& f : changes) {
      around.append(f.pos);
      around.append(detail::above(f.pos));
    }
    around.settle();
    for (const BlockPos p : around) touch(p);
    return;
  }

  // The changed blocks and those above them, as ordered rows of 64 blocks along z.
  auto& [t, spread, down, up, z, y, x, all] = rows_;
  t.clear();
  for (const Flow& f : changes) {
    put(t, row_key(f.pos), row_bit(f.pos));
    const BlockPos above = detail::above(f.pos);
    put(t, row_key(above), row_bit(above));
  }
  std::sort(t.begin(), t.end(), [](const Row64& a, const Row64& b) { return a.key < b.key; });
  std::size_t n = 0;
  for (const Row64& r : t) {
    if (n > 0 && t[n - 1].key == r.key) {
      t[n - 1].bits |= r.bits;
    } else {
      t[n++] = r;
    }
  }
  t.resize(n);

  // Each row spread one block either way along z, carrying into the rows beside it; moved one
  // block along y and along x, both ways; and all of it joined.
  spread.clear();
  down.clear();
  up.clear();
  for (const Row64& r : t) {
    spread.push_back({r.key, r.bits | (r.bits << 1) | (r.bits >> 1)});
    if ((r.bits & 1u) != 0) down.push_back({r.key + back(ONE_Z64), std::uint64_t{1} << 63});
    if ((r.bits >> 63) != 0) up.push_back({r.key + ONE_Z64, 1u});
  }
  unite(spread, 0, down, 0, x);
  unite(x, 0, up, 0, z);
  unite(t, ONE_Y, t, back(ONE_Y), y);
  unite(t, ONE_X, t, back(ONE_X), x);
  unite(z, 0, y, 0, spread);
  unite(spread, 0, x, 0, all);

  std::size_t count = 0;
  for (const Row64& r : all) count += static_cast<std::size_t>(std::popcount(r.bits));
  const bool fresh = active_.empty();
  std::vector<BlockPos> woken = fresh ? active_.release() : std::vector<BlockPos>{};
  woken.reserve(woken.size() + count);
  for (const Row64& r : all) {
    const std::int32_t rx = unfield(r.key, 64);
    const std::int32_t ry = unfield(r.key, 32);
    const std::int32_t z0 = unfield(r.key, 0) * 64;
    for (std::uint64_t bits = r.bits; bits != 0; bits &= bits - 1) {
      woken.push_back({rx, ry, z0 + static_cast<std::int32_t>(std::countr_zero(bits))});
    }
  }
  if (fresh) {
    active_.assign_settled(std::move(woken));
    active_settled_ = true;
    return;
  }
  for (const BlockPos p : woken) active_.append(p);
  active_settled_ = false;
}

Queued::Queued(const BlockSet& set) : size_(set.size()) {
  // Count the words first, so that a long set is stored without growing.
  std::size_t words = 0;
  const BlockPos* last = nullptr;
  for (const BlockPos& p : set) {
    if (last == nullptr || p.x != last->x || p.y != last->y || (p.z >> 6) != (last->z >> 6)) ++words;
    last = &p;
  }
  words_.reserve(words);
  for (const BlockPos p : set) {
    const std::int32_t z64 = p.z >> 6;
    if (words_.empty() || words_.back().x != p.x || words_.back().y != p.y || words_.back().z64 != z64) {
      words_.push_back({0, p.x, p.y, z64});
    }
    words_.back().bits |= std::uint64_t{1} << (p.z & 63);
  }
  if (!words_.empty()) left_ = words_.front().bits;
}

BlockSet Queued::blocks() const {
  BlockSet out;
  for (const Word& w : words_) {
    for (std::uint64_t bits = w.bits; bits != 0; bits &= bits - 1) {
      out.append({w.x, w.y, w.z64 * 64 + static_cast<std::int32_t>(std::countr_zero(bits))});
    }
  }
  out.settle();
  return out;
}

void Solver::defer(std::uint64_t tick, BlockPos pos) {
  if (deferred_[tick].insert(pos)) ++deferred_count_;
}

std::vector<BlockSet> Solver::take_due(std::uint64_t tick) {
  std::vector<BlockSet> out;
  while (!deferred_.empty() && deferred_.begin()->first <= tick) {
    out.push_back(std::move(deferred_.begin()->second));
    deferred_.erase(deferred_.begin());
  }
  return out;
}

bool Solver::all_due(const Tunings& tunings, std::uint64_t tick) {
  for (std::size_t id = 0; id < 16; ++id) {
    if (!tunings.present(id)) continue;
    const std::uint64_t r = std::max<std::uint64_t>(tunings.get(id).tick_rate, 1);
    if (tick % r != 0) return false;
  }
  return true;
}

std::uint64_t Solver::dry_deferral(const Tunings& tunings, std::uint64_t tick) {
  // Every fluid is due exactly at the multiples of the rates' least common multiple. When that
  // passes the 4096-tick window it may still have one multiple inside it: search the window.
  constexpr std::uint64_t WINDOW = 4096;
  std::uint64_t lcm = 1;
  for (std::size_t id = 0; id < 16 && lcm <= WINDOW; ++id) {
    if (!tunings.present(id)) continue;
    lcm = std::lcm(lcm, std::max<std::uint64_t>(tunings.get(id).tick_rate, 1));
  }
  if (lcm <= WINDOW) {
    const std::uint64_t next = tick + (lcm - tick % lcm);
    return next;
  }
  for (std::uint64_t d = 1; d <= WINDOW; ++d) {
    if (all_due(tunings, tick + d)) return tick + d;
  }
  return tick + 1;
}

}  // namespace vossik_core::fluid::solver
