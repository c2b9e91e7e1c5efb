// `game.inventory`, `game.give`, `game.held`, `game.slot` and `game.take`: what a player
// carries, read and changed through the inventory slot. Every argument is read and checked
// before the slot is looked at, so a raised error changes nothing.
#include <lauxlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/inventory/access.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/lua_vm/world_args.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using InventorySlot = std::shared_ptr<vm::AccessSlot<inventory::Access>>;

// The view used when a call names none (absent or nil).
constexpr std::string_view MAIN_VIEW = "player:main";

// Field `view` of the stack table at `spec`: absent or nil is the player's main view; an empty
// string stays empty.
std::string view_of(lua_State* L, int spec) {
  // A `view` of the wrong type is raised here, before any caller reaches the slot.
  auto view = binding::field<std::optional<std::string>>(L, spec, "view");
  if (!view) binding::raise(L, view.error());
  return view->value_or(std::string(MAIN_VIEW));
}

// Always one result, so a closure can return it directly. The result is a stack table, or nil when
// there is no stack.
int push_stack_or_nil(lua_State* L, const std::optional<inventory::Stack>& stack) {
  if (stack) {
    stack_table(L, *stack);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

}  // namespace

void LuaVm::install_give(lua_State* L, int game, const InventorySlot& slot) {
  // The index is made absolute because `push_closure` pushes above it. A relative index such as -1
  // would point at the closure by the time `lua_setfield` runs.
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    binding::check_text_arg(s, 1, "give");
    world_args::need_table(s, 2, "give");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "give");
    std::optional<inventory::Stack> stack = world_args::stack_of(s, 2);
    const std::string view = view_of(s, 2);
    const std::optional<std::size_t> index = container_slot_of(s, 2);
    // When `stack_of` answers nothing, the call answers false and 0 without asking the slot.
    if (!stack) {
      lua_pushboolean(s, 0);
      lua_pushinteger(s, 0);
      return 2;
    }
    const std::shared_ptr<inventory::Access> access = slot->get();
    // With no access installed, nothing moves and every unit is left over, so giving 5 units
    // answers false and 5.
    const inventory::Moved moved =
        access ? access->give(player, view, index, std::move(*stack)) : inventory::Moved{stack->units, 0};
    note_slots_walked(s, moved.walked);
    const std::uint32_t left = moved.units;
    // The first result is true only when every unit was placed. The second is the count that did
    // not fit.
    lua_pushboolean(s, left == 0 ? 1 : 0);
    lua_pushinteger(s, static_cast<lua_Integer>(left));
    return 2;
  });
  lua_setfield(L, game, "give");
}

void LuaVm::install_slot_read(lua_State* L, int game, const InventorySlot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    binding::check_text_arg(s, 1, "slot");
    const auto view = binding::arg<std::string>(s, 2, "slot");
    const auto n = binding::arg<std::uint64_t>(s, 3, "slot");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "slot");
    // Slots count from 1, so `game.slot(p, v, 1)` reads index 0. This check comes after the
    // argument checks, so a bad player is reported first.
    if (n == 0) binding::raise(s, std::string_view("game.slot: slots count from 1, as the screens number them"));
    const std::shared_ptr<inventory::Access> access = slot->get();
    if (!access) {
      lua_pushnil(s);
      return 1;
    }
    return push_stack_or_nil(s, access->slot(player, view, static_cast<std::size_t>(n - 1)));
  });
  lua_setfield(L, game, "slot");
}

// Installs `inventory`, `give`, `held`, `slot` and `take` on the table at `game`, all sharing the
// one slot.
void LuaVm::install_inventory(lua_State* L, int game, const InventorySlot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    binding::check_text_arg(s, 1, "inventory");
    // Unlike `give` and `take`, the view here is a plain second argument. Absent or nil, it means
    // the main view.
    const auto view = binding::arg<std::optional<std::string>>(s, 2, "inventory").value_or(std::string(MAIN_VIEW));
    const identity::PlayerUuid player = world_args::player_of(s, 1, "inventory");
    const std::shared_ptr<inventory::Access> access = slot->get();
    // With no access the answer is an empty table, not nil.
    if (!access) {
      lua_newtable(s);
      return 1;
    }
    const inventory::Listed listed = access->contents(player, view);
    const std::vector<inventory::Stack>& stacks = listed.stacks;
    // Both charges come before the table is built: one for the slots the listing walked, one per
    // stack answered.
    budget::charge(s, charges::instructions_for(listed.walked, charges::SLOT_WALKED));
    budget::charge(s, charges::instructions_for(stacks.size(), charges::ANSWER_ENTRY));
    // Only the size hint is capped at 1024. The loop still stores every stack, and longer lists
    // grow the table as they fill.
    lua_createtable(s, static_cast<int>(std::min<std::size_t>(stacks.size(), 1024)), 0);
    lua_Integer i = 0;
    for (const inventory::Stack& stack : stacks) {
      stack_table(s, stack);
      // The stacks form a sequence from index 1, in listing order.
      lua_rawseti(s, -2, ++i);
    }
    return 1;
  });
  lua_setfield(L, game, "inventory");

  install_give(L, game, slot);

  // `game.held` answers nil both when no access is installed and when nothing is held.
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    binding::check_text_arg(s, 1, "held");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "held");
    const std::shared_ptr<inventory::Access> access = slot->get();
    if (!access) {
      lua_pushnil(s);
      return 1;
    }
    return push_stack_or_nil(s, access->held(player));
  });
  lua_setfield(L, game, "held");

  install_slot_read(L, game, slot);

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    binding::check_text_arg(s, 1, "take");
    world_args::need_table(s, 2, "take");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "take");
    const std::optional<inventory::Stack> kind = world_args::stack_of(s, 2);
    const std::string view = view_of(s, 2);
    const std::optional<std::size_t> index = container_slot_of(s, 2);
    // A stack table of no material or no units matches nothing: nothing to ask.
    const std::shared_ptr<inventory::Access> access = kind ? slot->get() : nullptr;
    // The call asks to take `kind->units` of the stack's kind. Without a kind or without access,
    // an empty `Moved` is answered.
    const inventory::Moved taken = access ? access->take(player, view, index, *kind, kind->units) : inventory::Moved{};
    note_slots_walked(s, taken.walked);
    // The single result is the number of units actually taken.
    lua_pushinteger(s, static_cast<lua_Integer>(taken.units));
    return 1;
  });
  lua_setfield(L, game, "take");
}

}  // namespace vossik_core::script::lua_vm
