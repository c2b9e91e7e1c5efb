// The path access: budgeted routes drawn from the tick's pool, and steering.
#include <algorithm>

#include "core/path.hpp"
#include "server/lease/lease.hpp"

namespace vossik_server::lease {

namespace {
namespace path = vossik_core::path;

// Takes up to `n` from the pool, stopping at 0.
void draw(std::atomic<std::uint32_t>& pool, std::uint32_t n) {
  // Subtracts `n` from the pool but never below zero. If another thread changes the pool first,
  // compare_exchange_weak reloads `left` and the loop retries. With 30 left and n = 50, the pool
  // becomes 0.
  std::uint32_t left = pool.load(std::memory_order_relaxed);
  while (!pool.compare_exchange_weak(left, left > n ? left - n : 0, std::memory_order_relaxed)) {
  }
}

bool far_apart(BlockPos a, BlockPos b) {
  auto apart = [](std::int32_t p, std::int32_t q) {
    // The difference is taken in 64 bits, so coordinates at opposite ends of the int32 range
    // cannot overflow it.
    const std::int64_t d = std::int64_t{p} - q;
    return d > path::MAX_SPAN || d < -path::MAX_SPAN;
  };
  return apart(a.x, b.x) || apart(a.y, b.y) || apart(a.z, b.z);
}

bool outside(BlockPos b) { return !path::in_range(b.x) || !path::in_range(b.y) || !path::in_range(b.z); }

}  // namespace

path::PathAnswer Shared::find_path(std::string_view domain, const std::array<double, 3>& from,
                                   const std::array<double, 3>& to, const path::PathOptions& options) {
  std::lock_guard lock(refs_.world->mutex);
  const std::optional<world::World>& world = refs_.world->world;
  if (!world) return {std::unexpected(path::PathError::NoWorld)};
  const std::optional<BlockPos> start = block_of(from);
  const std::optional<BlockPos> goal = block_of(to);
  if (!start || !goal) return {std::unexpected(path::PathError::Unreachable)};
  std::atomic<std::uint32_t>& pool = *refs_.pool;
  const std::uint32_t left = pool.load(std::memory_order_relaxed);
  // An empty pool refuses the request before any search or range check, so it reports Budget even
  // for an unreachable goal.
  if (left == 0) return {std::unexpected(path::PathError::Budget)};
  // A budget of 0 asks for the default, and any other value is capped at MAX_BUDGET. The next line
  // also caps it at what the pool holds, so with 10 left no search may expand more than 10 nodes.
  const std::uint32_t asked = options.budget == 0 ? path::DEFAULT_BUDGET : std::min(options.budget, path::MAX_BUDGET);
  const std::uint32_t budget = std::min(asked, left);
  if (outside(*start) || outside(*goal) || far_apart(*start, *goal)) {
    return {std::unexpected(path::PathError::Unreachable)};
  }
  path::Terrain terrain(world::solid_of(*world, domain), *refs_.passable, options.height);
  path::PathAnswer answer =
      path::search_counted(terrain, *start, *goal, budget, std::max(options.step_up, 0), std::max(options.max_drop, 0));
  // The pool pays for the expansions the search actually made, not the budget it was granted.
  // `draw` saturates because other callers may have drawn from the pool since the load above.
  draw(pool, answer.expansions);
  return answer;
}

std::optional<path::SteerAnswer> Shared::steer(std::string_view domain, const std::array<double, 3>& from,
                                               const std::array<double, 3>& to, std::int32_t height) {
  std::lock_guard lock(refs_.world->mutex);
  const std::optional<world::World>& world = refs_.world->world;
  if (!world) return std::nullopt;
  const world::ChunkMap* chunks = world::resident_map(*world, domain);
  return path::steer_over(world::Solid(chunks), chunks != nullptr, *refs_.passable, from, to, height);
}

}  // namespace vossik_server::lease
