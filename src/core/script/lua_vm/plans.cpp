// `game.plans`: a mod's named plans, captured from the running world and stamped elsewhere
// through the plan slot, with names scoped to the mod. The native work is charged to the
// calling mod: the box a capture reads and the plan it holds, the entries of a loaded plan,
// and the names listed; a stamp's plan is charged for as long as the stamp waits.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>

#include "core/plan.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/world_args.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using PlanSlot = vm::AccessSlot<plan::Access>;

// The most blocks a capture reads: a box of the longest side on every axis.
constexpr std::uint64_t MAX_BOX = std::uint64_t{plan::MAX_EXTENT} * plan::MAX_EXTENT * plan::MAX_EXTENT;

// The blocks of the box between two corners, at most MAX_BOX.
std::uint64_t box_blocks(coords::BlockPos a, coords::BlockPos b) {
  auto side = [](std::int32_t p, std::int32_t q) {
    const std::int64_t d = std::int64_t{p} > q ? std::int64_t{p} - q : std::int64_t{q} - p;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(d) + 1, plan::MAX_EXTENT);
  };
  return side(a.x, b.x) * side(a.y, b.y) * side(a.z, b.z);
}

int capture(lua_State* L, PlanSlot& slot, const std::string& mod) {
  const std::string name = binding::arg<std::string>(L, 1, "capture");
  world_args::need_table(L, 2, "capture");
  world_args::need_table(L, 3, "capture");
  const coords::BlockPos from = world_args::block_of(L, 2);
  const coords::BlockPos to = world_args::block_of(L, 3);
  const std::string_view domain = world_args::domain_of(L, 2);
  const auto plans = LuaVm::plan_store(slot);
  if (!plans) return refusal(L, "no world");
  CallMeter meter(L, world_args::BOX_BLOCK);
  meter.work(box_blocks(from, to));
  auto captured = plans->capture(domain, from, to);
  if (!captured) return refusal(L, plan::reason_of(captured.error()));
  meter.hold(captured->heap_bytes());
  LuaVm::plan_summary(L, *captured);
  if (!plans->save(mod, name, *captured)) return refusal(L, "not saved");
  return 1;
}

int stamp(lua_State* L, PlanSlot& slot, const std::string& mod) {
  const std::string name = binding::arg<std::string>(L, 1, "stamp");
  world_args::need_table(L, 2, "stamp");
  const coords::BlockPos at = world_args::block_of(L, 2);
  const std::string_view domain = world_args::domain_of(L, 2);
  const auto plans = LuaVm::plan_store(slot);
  if (!plans) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto loaded = plans->load(mod, name);
  if (!loaded) {
    lua_pushboolean(L, 0);
    return 1;
  }
  CallMeter(L).work(loaded->cells.size());
  // The plan is charged for as long as its stamp waits; past the limit nothing is queued.
  const std::size_t bytes = sizeof(plan::Plan) + loaded->heap_bytes();
  if (!charge_native(L, bytes)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_State* main = binding::main_thread(L);
  plan::Charge charge([main, bytes] { release_native(main, bytes); });
  lua_pushboolean(L, plans->stamp(domain, at, std::move(*loaded), std::move(charge)) ? 1 : 0);
  return 1;
}

int info(lua_State* L, PlanSlot& slot, const std::string& mod) {
  const std::string name = binding::arg<std::string>(L, 1, "info");
  const auto plans = LuaVm::plan_store(slot);
  auto loaded = plans ? plans->load(mod, name) : std::nullopt;
  if (!loaded) {
    lua_pushnil(L);
    return 1;
  }
  CallMeter(L).work(loaded->cells.size());
  LuaVm::plan_summary(L, *loaded);
  return 1;
}

int list(lua_State* L, PlanSlot& slot, const std::string& mod) {
  const auto plans = LuaVm::plan_store(slot);
  std::vector<std::string> names;
  if (plans) names = plans->names(mod);
  CallMeter(L).work(names.size());
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(names.size(), 1 << 20)), 0);
  lua_Integer i = 0;
  for (const std::string& n : names) {
    binding::push(L, n);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

int forget(lua_State* L, PlanSlot& slot, const std::string& mod) {
  const std::string name = binding::arg<std::string>(L, 1, "forget");
  const auto plans = LuaVm::plan_store(slot);
  lua_pushboolean(L, plans && plans->forget(mod, name) ? 1 : 0);
  return 1;
}

}  // namespace

std::shared_ptr<plan::Access> LuaVm::plan_store(const PlanSlot& slot) { return slot.get(); }

void LuaVm::plan_summary(lua_State* L, const plan::Plan& plan) {
  lua_createtable(L, 0, 3);
  lua_createtable(L, 0, 3);
  constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
  for (std::size_t a = 0; a < 3; ++a) {
    lua_pushinteger(L, plan.size[a]);
    lua_setfield(L, -2, AXES[a]);
  }
  lua_setfield(L, -2, "size");
  lua_pushinteger(L, static_cast<lua_Integer>(plan.cells.size()));
  lua_setfield(L, -2, "blocks");
  const auto tally = plan.tally();
  lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(tally.size(), 1 << 16)));
  for (const auto& [material, units] : tally) {
    binding::push(L, material);
    lua_pushinteger(L, static_cast<lua_Integer>(units));
    lua_rawset(L, -3);
  }
  lua_setfield(L, -2, "materials");
}

void LuaVm::plan_listings(lua_State* L, std::string_view mod_id, int plans, const std::shared_ptr<PlanSlot>& slot) {
  plans = lua_absindex(L, plans);
  const std::string mod(mod_id);
  binding::push_closure(L, [slot, mod](lua_State* s) { return info(s, *slot, mod); });
  lua_setfield(L, plans, "info");
  binding::push_closure(L, [slot, mod](lua_State* s) { return list(s, *slot, mod); });
  lua_setfield(L, plans, "list");
  binding::push_closure(L, [slot, mod](lua_State* s) { return forget(s, *slot, mod); });
  lua_setfield(L, plans, "forget");
}

void LuaVm::install_plan_api(lua_State* L, std::string_view mod_id, int game, const std::shared_ptr<PlanSlot>& slot) {
  game = lua_absindex(L, game);
  lua_createtable(L, 0, 5);
  const std::string mod(mod_id);
  binding::push_closure(L, [slot, mod](lua_State* s) { return capture(s, *slot, mod); });
  lua_setfield(L, -2, "capture");
  binding::push_closure(L, [slot, mod](lua_State* s) { return stamp(s, *slot, mod); });
  lua_setfield(L, -2, "stamp");
  plan_listings(L, mod_id, -1, slot);
  lua_setfield(L, game, "plans");
}

}  // namespace vossik_core::script::lua_vm
