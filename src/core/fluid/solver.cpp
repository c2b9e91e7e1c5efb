#include "core/fluid/solver.hpp"

#include <algorithm>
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

// Writes to `out` the union of the ordered sets a and b, each moved by its own offset. Neither
// offset may carry a coordinate past the end of its range, so both stay in order.
void unite(std::span<const BlockPos> a, BlockPos da, std::span<const BlockPos> b, BlockPos db,
           std::vector<BlockPos>& out) {
  out.clear();
  out.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const BlockPos x = a[i].offset(da.x, da.y, da.z);
    const BlockPos y = b[j].offset(db.x, db.y, db.z);
    const bool take_a = !(y < x);
    const bool take_b = !(x < y);
    out.push_back(take_a ? x : y);
    i += take_a ? 1 : 0;
    j += take_b ? 1 : 0;
  }
  for (; i < a.size(); ++i) out.push_back(a[i].offset(da.x, da.y, da.z));
  for (; j < b.size(); ++j) out.push_back(b[j].offset(db.x, db.y, db.z));
}

}  // namespace

void Solver::touch_all(const BlockSet& blocks) {
  if (blocks.empty()) return;
  // Every block of an ordered set moved by one offset is still in order, unless a coordinate
  // wraps around the end of its range: then wake block by block.
  if (std::any_of(blocks.begin(), blocks.end(),
                  [](BlockPos p) { return at_edge(p.x) || at_edge(p.y) || at_edge(p.z); })) {
    for (const BlockPos p : blocks) touch(p);
    return;
  }
  const std::span<const BlockPos> t(&*blocks.begin(), blocks.size());
  constexpr BlockPos SAME{0, 0, 0};
  auto& [a, b, c, d] = scratch_;
  unite(t, SAME, t, {0, 0, 1}, a);
  unite(t, {0, 0, -1}, t, {0, 1, 0}, b);
  unite(a, SAME, b, SAME, c);
  unite(t, {0, -1, 0}, t, {1, 0, 0}, a);
  unite(a, SAME, t, {-1, 0, 0}, b);
  std::vector<BlockPos> all = spare();
  unite(c, SAME, b, SAME, all);
  if (active_.empty()) {
    recycle(std::exchange(active_, {}));
    active_.assign_settled(std::move(all));
    active_settled_ = true;
    return;
  }
  for (const BlockPos p : all) active_.append(p);
  active_settled_ = false;
  BlockSet used;
  used.assign_settled(std::move(all));
  recycle(std::move(used));
}

std::vector<BlockPos> Solver::spare() {
  if (spares_.empty()) return {};
  std::vector<BlockPos> out = std::move(spares_.back());
  spares_.pop_back();
  return out;
}

void Solver::recycle(BlockSet&& set) {
  // A few emptied sets are enough: a step makes at most two new ones.
  std::vector<BlockPos> v = set.release();
  if (v.capacity() > 0 && spares_.size() < 4) spares_.push_back(std::move(v));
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
