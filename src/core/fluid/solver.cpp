#include "core/fluid/solver.hpp"

#include <numeric>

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
