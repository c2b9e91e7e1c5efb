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

OrderKey key_of(BlockPos p) {
  return (OrderKey{static_cast<std::uint32_t>(p.x) ^ SIGN} << 64) |
         (OrderKey{static_cast<std::uint32_t>(p.y) ^ SIGN} << 32) | OrderKey{static_cast<std::uint32_t>(p.z) ^ SIGN};
}

BlockPos pos_of(OrderKey k) {
  const auto part = [k](int shift) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> shift) ^ SIGN);
  };
  return {part(64), part(32), part(0)};
}

// The key of the position one step along an axis (1 z, 2^32 y, 2^64 x; negative for the other
// way), for a position whose coordinate on that axis is not at the end of its range.
constexpr OrderKey step_by(int axis, bool up) {
  const OrderKey one = OrderKey{1} << (32 * axis);
  return up ? one : ~one + 1;
}

// Writes to out[0..] the union of a + da and b + db, both ordered and free of repeats, and
// answers its size; `out` has room for both.
std::size_t unite(std::span<const OrderKey> a, OrderKey da, std::span<const OrderKey> b, OrderKey db,
                  OrderKey* out) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t n = 0;
  while (i < a.size() && j < b.size()) {
    const OrderKey x = a[i] + da;
    const OrderKey y = b[j] + db;
    out[n++] = x < y ? x : y;
    i += x <= y ? 1 : 0;
    j += y <= x ? 1 : 0;
  }
  for (; i < a.size(); ++i) out[n++] = a[i] + da;
  for (; j < b.size(); ++j) out[n++] = b[j] + db;
  return n;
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

  // The changed blocks and those above them, in order; then the union of that set moved by each
  // of the seven offsets of `touch`, merged pairwise, each copy being in order.
  auto& [t, a, b, c] = scratch_;
  const auto room_for = [](std::vector<OrderKey>& v, std::size_t size) {
    if (v.size() < size) v.resize(std::max(size, 2 * v.size()));
  };
  room_for(t, 2 * changes.size());
  std::size_t n = 0;
  for (const Flow& f : changes) {
    t[n++] = key_of(f.pos);
    t[n++] = key_of(detail::above(f.pos));
  }
  std::sort(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
  n = static_cast<std::size_t>(std::unique(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n)) - t.begin());
  room_for(a, 7 * n);
  room_for(b, 3 * n);
  room_for(c, 4 * n);
  const std::span<const OrderKey> set(t.data(), n);
  const auto part = [](const std::vector<OrderKey>& v, std::size_t size) {
    return std::span<const OrderKey>(v.data(), size);
  };
  const OrderKey same = 0;
  const std::size_t na = unite(set, same, set, step_by(0, true), a.data());
  const std::size_t nb = unite(set, step_by(0, false), set, step_by(1, true), b.data());
  const std::size_t nc = unite(part(a, na), same, part(b, nb), same, c.data());
  const std::size_t na2 = unite(set, step_by(1, false), set, step_by(2, true), a.data());
  const std::size_t nb2 = unite(part(a, na2), same, set, step_by(2, false), b.data());
  const std::size_t nall = unite(part(c, nc), same, part(b, nb2), same, a.data());

  if (active_.empty()) {
    std::vector<BlockPos> all = active_.release();
    all.reserve(nall);
    for (std::size_t i = 0; i < nall; ++i) all.push_back(pos_of(a[i]));
    active_.assign_settled(std::move(all));
    active_settled_ = true;
    return;
  }
  for (std::size_t i = 0; i < nall; ++i) active_.append(pos_of(a[i]));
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
