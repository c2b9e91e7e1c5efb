// `game.line_of_sight`, `game.find_path` and `game.steer_entity`: what a mob written in Lua
// asks the engine about sight lines, routes and the next step toward a waypoint. "No world"
// is an answer here (nil), told apart from "no".
#include <lauxlib.h>

#include <cmath>

#include "core/ent/access.hpp"
#include "core/log.hpp"
#include "core/num.hpp"
#include "core/path.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/sight.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// One expansion of a route search or one walkability probe: a few hash lookups and a block
// read.
constexpr charges::Rate SEARCH_STEP{4, 1};

// Debug log only: the Lua caller still gets nil from line_of_sight.
void no_world_to_look_through(std::string_view mod) {
  log::debug(TARGET,
             "game.line_of_sight was asked while there was no world to look through; it is available from on_tick "
             "and an entity's on_step, and not from on_generate",
             {{"mod_id", mod}});
}

void no_world_to_search(std::string_view mod) {
  log::debug(TARGET, "game.find_path was asked while there was no world to search", {{"mod_id", mod}});
}

// The cells a ray between two points may cross: three a block along each axis, at most as
// many as the longest ray a frame takes (64 blocks along a diagonal).
std::uint64_t ray_cells(const std::array<double, 3>& from, const std::array<double, 3>& to) {
  // 9 × 64 / √3 ≈ 332.55: the three axis lengths of a 64-block diagonal (≈ 36.95 each) added
  // together and counted three cells a block.
  constexpr double MOST = 3.0 * 3.0 * 64.0 / 1.7320508;  // the three axes of a 64-block diagonal
  const double blocks = std::fabs(to[0] - from[0]) + std::fabs(to[1] - from[1]) + std::fabs(to[2] - from[2]);
  // Example: a ray from (0,0,0) to (10,0,0) gives 30 < 332.55, so 31 cells are charged; a longer
  // ray is capped at 333.
  if (!(blocks * 3.0 < MOST)) return static_cast<std::uint64_t>(MOST) + 1;  // NaN and far rays too
  return static_cast<std::uint64_t>(blocks * 3.0) + 1;
}

// Answers true for Clear, false for Blocked, and nil when no world is reachable, whether the slot
// is empty or the access reports NoWorld.
int line_of_sight(lua_State* L, vm::AccessSlot<sight::Access>& slot, const std::string& mod) {
  budget::charge(L, charges::SPEC_CALL);
  world_args::need_table(L, 1, "line_of_sight");
  world_args::need_table(L, 2, "line_of_sight");
  const std::string_view domain = world_args::domain_of(L, 1);
  const auto from = world_args::point_of(L, 1);
  const auto to = world_args::point_of(L, 2);
  // Charged before the ray is cast, so a caller already past its budget raises before any world
  // work is done.
  budget::charge(L, charges::instructions_for(ray_cells(from, to), charges::RAY_CELL));
  const auto sight = slot.get();
  const sight::LineOfSight seen = sight ? sight->line_of_sight(domain, from, to) : sight::LineOfSight::NoWorld;
  switch (seen) {
    case sight::LineOfSight::Clear: lua_pushboolean(L, 1); return 1;
    case sight::LineOfSight::Blocked: lua_pushboolean(L, 0); return 1;
    case sight::LineOfSight::NoWorld: break;
  }
  no_world_to_look_through(mod);
  lua_pushnil(L);
  return 1;
}

// Field `key` of the options table as T, or `fallback` when it cannot be read as one.
template <class T>
T option(lua_State* L, const char* key, T fallback) {
  // Reads only from argument 3, the options table of find_path.
  auto value = binding::field<T>(L, 3, key);
  return value ? *value : fallback;
}

// Takes start and goal point tables and an optional options table. Any option that is missing or
// unreadable keeps its default. The call returns a refusal when no world is reachable or the
// search fails. Otherwise it returns a sequence of block-centre points.
int find_path(lua_State* L, vm::AccessSlot<path::Access>& slot, const std::string& mod) {
  budget::charge(L, charges::SPEC_CALL);
  world_args::need_table(L, 1, "find_path");
  world_args::need_table(L, 2, "find_path");
  const bool has_options = !lua_isnoneornil(L, 3);
  if (has_options) world_args::need_table(L, 3, "find_path");
  const std::string_view domain = world_args::domain_of(L, 1);
  const auto from = world_args::point_of(L, 1);
  const auto to = world_args::point_of(L, 2);
  // In field order: budget 2000, height 2, step_up 1, max_drop 3. These match the fallbacks passed
  // to option below.
  path::PathOptions options{2000, 2, 1, 3};
  if (has_options) {
    options.budget = option<std::uint32_t>(L, "budget", 2000);
    options.height = option<std::int32_t>(L, "height", 2);
    options.step_up = option<std::int32_t>(L, "step_up", 1);
    options.max_drop = option<std::int32_t>(L, "max_drop", 3);
  }
  const auto paths = slot.get();
  if (!paths) {
    no_world_to_search(mod);
    return refusal(L, "no world");
  }
  const path::PathAnswer answer = paths->find_path(domain, from, to, options);
  // Charged after the search, because the expansions and probes are known only then; the sum is
  // widened to 64 bits first.
  CallMeter(L, SEARCH_STEP).work(std::uint64_t{answer.expansions} + answer.probes);
  if (!answer.route) {
    if (answer.route.error() == path::PathError::NoWorld) no_world_to_search(mod);
    return refusal(L, path::message(answer.route.error()));
  }
  const path::Route& route = *answer.route;
  // The preallocation hint is capped at 2^20 so the int cast stays in range; every route entry is
  // still pushed.
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(route.size(), 1 << 20)), 0);
  lua_Integer i = 0;
  for (const coords::BlockPos& b : route) {
    lua_createtable(L, 0, 3);
    // x and z are moved to the block centre: block (3, 64, -2) becomes {x=3.5, y=64, z=-1.5}.
    lua_pushnumber(L, static_cast<lua_Number>(b.x) + 0.5);
    lua_setfield(L, -2, "x");
    lua_pushnumber(L, static_cast<lua_Number>(b.y));
    lua_setfield(L, -2, "y");
    lua_pushnumber(L, static_cast<lua_Number>(b.z) + 0.5);
    lua_setfield(L, -2, "z");
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

// Returns nil when there is no entity store, the id is unknown, there is no router, or no steer is
// found. Otherwise it sets the entity's drive intent and returns true while it is still on its
// way, or false once it has arrived.
int steer_entity(lua_State* L, vm::AccessSlot<ent::access::Access>& entities, vm::AccessSlot<path::Access>& paths) {
  budget::charge(L, charges::SPEC_CALL);
  const ent::EntityId id = world_args::entity_id_of(L, 1);
  world_args::need_table(L, 2, "steer_entity");
  const std::string_view domain = world_args::domain_of(L, 2);
  const auto target = world_args::point_of(L, 2);
  const auto gait_name = binding::arg<std::optional<std::string>>(L, 3, "steer_entity");
  phys::Gait gait = phys::Gait::Walk;
  // Any other name, nil included, keeps Walk.
  if (gait_name == "sneak") gait = phys::Gait::Sneak;
  if (gait_name == "sprint") gait = phys::Gait::Sprint;

  const auto store = entities.get();
  if (!store) {
    lua_pushnil(L);
    return 1;
  }
  const auto entity = store->get(id);
  if (!entity) {
    lua_pushnil(L);
    return 1;
  }
  const auto& t = entity->transform;
  // The world position is chunk × 16 plus local thirds of a block: chunk.x 2 with local[0] 9 gives
  // 32 + 3 = 35.
  const std::array<double, 3> at{
      16.0 * t.chunk.x + static_cast<double>(t.local[0]) / 3.0,
      16.0 * t.chunk.y + static_cast<double>(t.local[1]) / 3.0,
      16.0 * t.chunk.z + static_cast<double>(t.local[2]) / 3.0,
  };
  std::int32_t height = 1;
  if (entity->collider) {
    // Collider height 1.8 floors to 1, plus 1 gives 2; height 0.5 floors to 0, is raised to 1, and
    // gives 2; an entity with no collider gets 1.
    height = std::max(num::saturating_cast<std::int32_t>(std::floor(entity->collider->height)), 1) + 1;
  }
  const auto router = paths.get();
  if (!router) {
    lua_pushnil(L);
    return 1;
  }
  const auto steer = router->steer(domain, at, target, height);
  if (!steer) {
    lua_pushnil(L);
    return 1;
  }
  ent::access::Patch patch;
  patch.drive = phys::Intent{steer->walk, gait, steer->jump, false};
  // The result of the patch is discarded; the return value depends only on `arrived`.
  static_cast<void>(store->patch(id, patch));
  lua_pushboolean(L, steer->arrived ? 0 : 1);
  return 1;
}

}  // namespace

// Leaves the closure on the stack for the caller to store; it holds both slot pointers, so the
// slots live as long as the closure does.
void LuaVm::steerer(lua_State* L, const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& entities,
                    const std::shared_ptr<vm::AccessSlot<path::Access>>& paths) {
  binding::push_closure(L, [entities, paths](lua_State* s) { return steer_entity(s, *entities, *paths); });
}

// Each closure copies the mod id into a std::string, because the string_view need not outlive this
// call.
void LuaVm::install_perception(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots) {
  game = lua_absindex(L, game);
  binding::push_closure(
      L, [slot = slots.sight, mod = std::string(mod_id)](lua_State* s) { return line_of_sight(s, *slot, mod); });
  lua_setfield(L, game, "line_of_sight");
  binding::push_closure(
      L, [slot = slots.path, mod = std::string(mod_id)](lua_State* s) { return find_path(s, *slot, mod); });
  lua_setfield(L, game, "find_path");
  steerer(L, slots.entity, slots.path);
  lua_setfield(L, game, "steer_entity");
}

}  // namespace vossik_core::script::lua_vm
