// `game.set_block`, `game.get_fluid` and `game.set_fluid`: block writes queued for the tick
// through the world-edit slot, and fluid read and written through the fluid slot. A block
// write pays, before it is queued, for the chunk the tick will have to produce for it (see
// WorldEdit::write_charge). A fluid write reaches only chunks in memory and produces none.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>

#include "core/fluid/access.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/script/world_edit.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// All 27 occupancy bits set. Passing it is treated the same as passing nil: a whole-block write.
constexpr std::uint32_t WHOLE = 0x7FFFFFF;
// The largest volume a fluid state stores. It fits the low five bits that `get_fluid` reads.
constexpr std::uint32_t FULL_VOLUME = 27;

// Argument `idx` of `function` as a string, in place: the binding's conversion error for
// anything else (a number is taken as its text, in a copy left on the stack).
std::string_view text_arg(lua_State* L, int idx, std::string_view function) {
  // A valid UTF-8 string is returned as a view of the argument itself, with no copy.
  if (lua_type(L, idx) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* data = lua_tolstring(L, idx, &len);
    const std::string_view text(data, len);
    if (text::is_valid_utf8(text)) return text;
  }
  static_cast<void>(binding::arg<std::string>(L, idx, function));  // raises for anything unreadable
  // The copy takes `lua_tolstring`'s number-to-text conversion, leaving the argument untouched. It
  // stays on the stack so the returned view remains valid until the function returns.
  lua_pushvalue(L, idx);
  std::size_t len = 0;
  const char* data = lua_tolstring(L, -1, &len);
  return {data, len};
}

// Every argument is checked before the world-edit slot is consulted, so a bad call raises even
// when there is no edit object. The answer is false when no edit object exists.
int set_block(lua_State* L, vm::AccessSlot<vm::WorldEdit>& slot) {
  budget::charge(L, charges::LOOKUP_CALL);
  world_args::need_table(L, 1, "set_block");
  const std::string_view name = text_arg(L, 2, "set_block");
  std::optional<std::uint32_t> occupancy;
  if (!lua_isnoneornil(L, 3)) occupancy = binding::arg<std::uint32_t>(L, 3, "set_block");
  const int options = lua_type(L, 4);
  // Any type other than none, nil or table raises the table error.
  if (options != LUA_TNONE && options != LUA_TNIL && options != LUA_TTABLE) world_args::need_table(L, 4, "set_block");
  const coords::BlockPos pos = world_args::block_of(L, 1);
  const std::string_view domain = world_args::domain_of(L, 1);
  const bool whole = !occupancy || *occupancy == WHOLE;
  // A partial mask must be nonzero and within 27 bits. For example, 0x1 writes a single cell,
  // while 0 or 0x8000000 raises.
  if (!whole && (*occupancy == 0 || *occupancy > WHOLE)) {
    raise_text(L, fmt::format("set_block: occupancy {:#x} is not a 27-bit mask with a cell in it", *occupancy));
  }
  // `merge` is read only after this check, so with no edit object an invalid `merge` value goes
  // unreported.
  vm::WorldEdit* const edits = slot.borrow();
  if (!edits) {
    lua_pushboolean(L, 0);
    return 1;
  }
  bool merge = false;
  if (options == LUA_TTABLE) {
    lua_getfield(L, 4, "merge");
    const int type = lua_type(L, -1);
    if (type == LUA_TBOOLEAN) {
      merge = lua_toboolean(L, -1) != 0;
    } else if (type != LUA_TNIL) {
      binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), binding::type_name<bool>));
    }
    lua_pop(L, 1);
  }
  // The chunk cost is paid before the write is queued, and a zero cost skips the charge. If the
  // budget raises, nothing is queued.
  if (const std::uint64_t cost = edits->write_charge(domain, pos.chunk()); cost != 0) budget::charge(L, cost);
  bool queued = false;
  // A whole-block write ignores `merge`. A partial write either merges with the cell's contents or
  // replaces them.
  if (whole) {
    queued = edits->set_block(domain, pos, name);
  } else if (merge) {
    queued = edits->merge_partial(domain, pos, name, *occupancy);
  } else {
    queued = edits->set_partial(domain, pos, name, *occupancy);
  }
  lua_pushboolean(L, queued ? 1 : 0);
  return 1;
}

int get_fluid(lua_State* L, vm::AccessSlot<fluid::Access>& slot) {
  budget::charge(L, charges::LOOKUP_CALL);
  world_args::need_table(L, 1, "get_fluid");
  const coords::BlockPos pos = world_args::block_of(L, 1);
  const std::string_view domain = world_args::domain_of(L, 1);
  fluid::Access* const fluids = slot.borrow();
  // Without a fluid slot the state is 0, which reads as volume 0, empty, with no `fluid` field.
  const fluid::Fluid state = fluids ? fluids->fluid_at(domain, pos) : fluid::Fluid{0};
  // The volume is in the low 5 bits and the id in the next 8. A state of (3 << 5) | 10 gives
  // volume 10 and id 3.
  const unsigned volume = state & 0x1F;
  const unsigned id = (state >> 5) & 0xFF;
  lua_createtable(L, 0, 3);
  lua_pushinteger(L, volume);
  lua_setfield(L, -2, "volume");
  lua_pushboolean(L, volume == 0 || (state & 0x1FE0) == 0 ? 1 : 0);
  lua_setfield(L, -2, "empty");
  // `fluid` is set only when there is both volume and a nonzero id. `empty` above holds whenever
  // either is missing.
  if (volume != 0 && id != 0) {
    lua_pushinteger(L, id);
    lua_setfield(L, -2, "fluid");
  }
  return 1;
}

int set_fluid(lua_State* L, vm::AccessSlot<fluid::Access>& slot) {
  budget::charge(L, charges::LOOKUP_CALL);
  world_args::need_table(L, 1, "set_fluid");
  world_args::need_table(L, 2, "set_fluid");
  const coords::BlockPos pos = world_args::block_of(L, 1);
  const std::string_view domain = world_args::domain_of(L, 1);
  fluid::Access* const fluids = slot.borrow();
  if (!fluids) {
    lua_pushboolean(L, 0);
    return 1;
  }
  // A `volume` the read does not yield, nil among them, means a full 27.
  const auto given = binding::field<std::uint32_t>(L, 2, "volume");
  const std::uint32_t volume = given ? *given : FULL_VOLUME;
  fluid::Fluid state = 0;
  if (volume != 0) {
    lua_getfield(L, 2, "fluid");
    if (lua_type(L, -1) != LUA_TSTRING) {
      raise_text(L,
                 "set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass "
                 "`volume = 0` to clear.");
    }
    std::size_t len = 0;
    const char* data = lua_tolstring(L, -1, &len);
    const std::string_view name(data, len);
    const auto id = fluids->fluid_id(name);
    if (!id) raise_text(L, fmt::format("set_fluid: no fluid registered as `{}`", name));
    // A fluid whose id is 0 leaves the state at 0, which clears the cell. The volume is capped at
    // 27: volume 40 of id 2 gives (2 << 5) | 27 = 91.
    if (*id != 0) state = static_cast<fluid::Fluid>((*id << 5) | std::min(volume, FULL_VOLUME));
  }
  lua_pushboolean(L, fluids->set_fluid_at(domain, pos, state) ? 1 : 0);
  return 1;
}

}  // namespace

// Only pushes the closure; the caller stores it. The closure keeps the slot alive through its
// shared pointer.
void LuaVm::block_writer(lua_State* L, const std::shared_ptr<vm::AccessSlot<vm::WorldEdit>>& slot) {
  binding::push_closure(L, [slot](lua_State* s) { return set_block(s, *slot); });
}

// Pushes two closures, `get_fluid` first and then `set_fluid`, both sharing the one slot.
void LuaVm::fluid_functions(lua_State* L, const std::shared_ptr<vm::AccessSlot<fluid::Access>>& slot) {
  binding::push_closure(L, [slot](lua_State* s) { return get_fluid(s, *slot); });
  binding::push_closure(L, [slot](lua_State* s) { return set_fluid(s, *slot); });
}

}  // namespace vossik_core::script::lua_vm
