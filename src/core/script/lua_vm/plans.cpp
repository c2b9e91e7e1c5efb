// `game.plans`: a mod's named plans, captured from the running world and stamped elsewhere
// through the plan slot, with names scoped to the mod. The native work is charged to the
// calling mod: the box a capture reads, the plan it holds and the encoding and write of its
// row, the entries of a loaded plan, and the names listed; a stamp's plan is charged for as
// long as the stamp waits, and a stamp pays for the chunks the tick will have to produce for
// it. A capture that would take the mod's stored plans past their quota raises.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/plan.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/stamp_charges.hpp"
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

// A bound on the bytes of a plan's encoding before compression: its size, each name with its
// length, and each entry's three numbers at their longest.
std::uint64_t plan_encoding_bound(const plan::Plan& p) {
  std::uint64_t bytes = 16 + 13 * std::uint64_t{p.cells.size()};
  for (const std::string& n : p.names) bytes += n.size() + 5;
  return bytes;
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
  budget::charge(L, charges::instructions_for(plan_encoding_bound(*captured), charges::PLAN_ENCODED_BYTE));
  auto saved = plans->save(mod, name, *captured);
  if (!saved && saved.error().kind == plan::SaveRefusal::Kind::OverQuota) {
    raise_text(L, fmt::format("plans.capture: plan `{}` takes {} bytes stored, and with the {} bytes of mod `{}`'s "
                              "other plans that passes the quota of {} bytes (64 MiB) of plans a mod may store; "
                              "forget plans with `game.plans.forget` to make room",
                              name, saved.error().size, saved.error().held, mod, plan::QUOTA_BYTES));
  }
  if (!saved) return refusal(L, "not saved");
  return 1;
}

int stamp(lua_State* L, PlanSlot& slot, const std::string& mod) {
  budget::charge(L, charges::HEAVY_CALL);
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
  charge_stamp(L, *plans, domain, plan_chunks(L, *loaded, at));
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
  budget::charge(L, charges::HEAVY_CALL);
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
  budget::charge(L, charges::HEAVY_CALL);
  const auto plans = LuaVm::plan_store(slot);
  std::vector<std::string> names;
  if (plans) names = plans->names(mod);
  budget::charge(L, charges::instructions_for(names.size(), charges::ANSWER_ENTRY));
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(names.size(), 1 << 20)), 0);
  lua_Integer i = 0;
  for (const std::string& n : names) {
    binding::push(L, n);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

int forget(lua_State* L, PlanSlot& slot, const std::string& mod) {
  budget::charge(L, charges::HEAVY_CALL);
  const std::string name = binding::arg<std::string>(L, 1, "forget");
  const auto plans = LuaVm::plan_store(slot);
  lua_pushboolean(L, plans && plans->forget(mod, name) ? 1 : 0);
  return 1;
}

}  // namespace

namespace {

// Sorts and drops repeats; `chunks` mostly holds runs of one chunk already thinned.
std::vector<coords::ChunkPos> stamp_chunks_once(std::vector<coords::ChunkPos> chunks) {
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  return chunks;
}

// Adds the chunk of the block at `origin` plus (dx, dy, dz), unless that block lies past the
// coordinates or in the chunk added last.
void add_stamp_chunk(std::vector<coords::ChunkPos>& chunks, coords::BlockPos origin, std::int64_t dx, std::int64_t dy,
                     std::int64_t dz) {
  const std::int64_t x = std::int64_t{origin.x} + dx;
  const std::int64_t y = std::int64_t{origin.y} + dy;
  const std::int64_t z = std::int64_t{origin.z} + dz;
  if (!std::in_range<std::int32_t>(x) || !std::in_range<std::int32_t>(y) || !std::in_range<std::int32_t>(z)) return;
  const coords::ChunkPos c =
      coords::BlockPos{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)}
          .chunk();
  if (chunks.empty() || chunks.back() != c) chunks.push_back(c);
}

}  // namespace

std::vector<coords::ChunkPos> plan_chunks(lua_State* L, const plan::Plan& plan, coords::BlockPos origin) {
  CallMeter meter(L, charges::STAMP_ENTRY_CHUNK);
  meter.work(plan.cells.size());
  std::vector<coords::ChunkPos> chunks;
  // Entries mostly follow one another in index order: the next offset is stepped on from the
  // last rather than divided out.
  std::optional<std::uint32_t> last;
  plan::Offset o{};
  for (const plan::PlanCell& cell : plan.cells) {
    if (last && cell.index == *last + 1 && o[0] + 1u < plan.size[0]) {
      ++o[0];
    } else if (!last || cell.index != *last) {
      o = plan.offset_of(cell.index);
    }
    last = cell.index;
    add_stamp_chunk(chunks, origin, o[0], o[1], o[2]);
  }
  return stamp_chunks_once(std::move(chunks));
}

std::vector<coords::ChunkPos> schematic_chunks(lua_State* L, std::span<const detgen::buffer::StampBlock> blocks,
                                               coords::BlockPos origin) {
  CallMeter meter(L, charges::STAMP_ENTRY_CHUNK);
  meter.work(blocks.size());
  std::vector<coords::ChunkPos> chunks;
  for (const auto& b : blocks) {
    if (b.mask == 0) continue;
    add_stamp_chunk(chunks, origin, b.dx, b.dy, b.dz);
  }
  return stamp_chunks_once(std::move(chunks));
}

void charge_stamp(lua_State* L, plan::Access& plans, std::string_view domain,
                  std::span<const coords::ChunkPos> chunks) {
  for (const coords::ChunkPos& c : chunks) {
    if (const std::uint64_t cost = plans.write_charge(domain, c); cost != 0) budget::charge(L, cost);
  }
}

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
