// The world's named containers from Lua: `game.make_container`, `open_container`,
// `close_container`, `container`, `break_container`, `container_holder`, `containers`,
// `container_give` and `container_take`, each one call on the container slot after its
// arguments were read and checked.
#include <fmt/format.h>
#include <lauxlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/inventory/containers.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/belongings.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/lua_vm/world_args.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using ContainersSlot = std::shared_ptr<vm::AccessSlot<inventory::Containers>>;

// The most slots a container has.
constexpr std::uint64_t MAX_CONTAINER_SLOTS = 256;

// Why `make_container` made nothing, as plans.capture words its own quota.
std::string quota_message(std::string_view mod, std::string_view name, const inventory::QuotaRefusal& refusal) {
  // A long name is shown by its start: the message goes to the log when the mod fails.
  const std::string shown = name.size() > 64 ? fmt::format("{}...", name.substr(0, 64)) : std::string(name);
  // There are three kinds of refusal. An unreadable stored row and the count quota each have their
  // own wording, and any other kind is worded as the byte quota.
  if (refusal.kind == inventory::QuotaRefusal::Kind::Unreadable) {
    return fmt::format(
        "game.make_container: the world stores a container `{}` that this build cannot read (the "
        "start logged why); its row is kept as it is, and the name cannot be used until a build that "
        "reads it runs",
        shown);
  }
  // `refusal.held` is the number of containers the mod already holds; for a byte refusal below, it
  // is the number of bytes the mod's other containers already store.
  if (refusal.kind == inventory::QuotaRefusal::Kind::Count) {
    return fmt::format("game.make_container: container `{}` would be one more than the {} containers of mod `{}`, "
                       "which passes the quota of {} containers a mod may hold; break containers with "
                       "`game.break_container` to make room",
                       shown, refusal.held, mod, inventory::QUOTA_CONTAINERS);
  }
  return fmt::format("game.make_container: container `{}` takes {} bytes stored, and with the {} bytes of mod `{}`'s "
                     "other containers that passes the quota of {} bytes (64 MiB) of containers a mod may store; "
                     "break containers with `game.break_container` to make room",
                     shown, refusal.size, refusal.held, mod, inventory::QUOTA_BYTES);
}

}  // namespace

// Installs `game.containers`, which lists the names starting with the given prefix; an empty
// prefix lists every name.
void LuaVm::install_container_listing(lua_State* L, int game, const ContainersSlot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) {
    // The flat call charge is taken before the argument is read; the answer's size is charged
    // separately below.
    budget::charge(s, charges::LOOKUP_CALL);
    const auto prefix = binding::arg<std::string>(s, 1, "containers");
    const std::shared_ptr<inventory::Containers> access = slot->get();
    // With no container access, the answer is an empty list.
    const std::vector<std::string> names = access ? access->names(prefix) : std::vector<std::string>{};
    // The byte charge covers the prefix plus every returned name. For example, prefix "kiln:" with
    // two 6-byte names counts 5 + 12 = 17 bytes.
    std::uint64_t bytes = prefix.size();
    for (const std::string& name : names) bytes += name.size();
    // Charged before the table is built, so a mod whose budget is exhausted gets nothing built.
    budget::charge(s, charges::instructions_for(names.size(), charges::ANSWER_ENTRY) +
                          charges::instructions_for(bytes, charges::NAME_BYTE));
    // The size hint is capped at 1024; a longer list still fits because the table grows as entries
    // are added.
    lua_createtable(s, static_cast<int>(std::min<std::size_t>(names.size(), 1024)), 0);
    lua_Integer i = 0;
    for (const std::string& name : names) {
      binding::push(s, name);
      // Names are stored at keys 1..n in the order the container object returned them.
      lua_rawseti(s, -2, ++i);
    }
    return 1;
  });
  lua_setfield(L, game, "containers");
}

// Pushes two closures and does not name them: give is pushed first, then take. The caller assigns
// the names.
void LuaVm::container_transfers(lua_State* L, const ContainersSlot& slot) {
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    const auto name = binding::arg<std::string>(s, 1, "container_give");
    world_args::need_table(s, 2, "container_give");
    // Give reads the slot before the stack table, so a bad slot is reported before a bad material.
    const std::optional<std::size_t> index = container_slot_of(s, 2);
    std::optional<inventory::Stack> stack = world_args::stack_of(s, 2);
    // Without a stack, the container object is not fetched at all and zero units are reported.
    const std::shared_ptr<inventory::Containers> access = stack ? slot->get() : nullptr;
    // An absent slot index is passed as-is, which leaves the choice of slot to the container
    // object.
    const inventory::Moved put = access ? access->give(name, index, std::move(*stack)) : inventory::Moved{};
    // The walked count is noted even when nothing moved.
    note_slots_walked(s, put.walked);
    lua_pushinteger(s, static_cast<lua_Integer>(put.units));
    return 1;
  });
  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    const auto name = binding::arg<std::string>(s, 1, "container_take");
    world_args::need_table(s, 2, "container_take");
    // Take reads the stack table before the slot, so a bad material is reported first; this is the
    // reverse of give's order.
    const std::optional<inventory::Stack> kind = world_args::stack_of(s, 2);
    const std::optional<std::size_t> index = container_slot_of(s, 2);
    // A stack table of no material or no units matches nothing: nothing to ask.
    const std::shared_ptr<inventory::Containers> access = kind ? slot->get() : nullptr;
    // The stack table's unit count is the most units that will be taken.
    const inventory::Moved taken = access ? access->take(name, *kind, index, kind->units) : inventory::Moved{};
    note_slots_walked(s, taken.walked);
    lua_pushinteger(s, static_cast<lua_Integer>(taken.units));
    return 1;
  });
}

// Installs every container function into the `game` table at `game`. The make function keeps the
// mod id, so quotas and refusal messages refer to this mod.
void LuaVm::install_container_api(lua_State* L, std::string_view mod_id, int game, const ContainersSlot& slot) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot, mod = std::string(mod_id)](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    const auto name = binding::arg<std::string>(s, 1, "make_container");
    const auto count = binding::arg<std::uint64_t>(s, 2, "make_container");
    // The name is checked before the count, so `('', 0)` reports the missing name and not the bad
    // count.
    if (name.empty()) {
      binding::raise(s, std::string_view("game.make_container needs a name; it is how the container is found again"));
    }
    // Valid counts are 1 to 256 inclusive, and both 0 and 257 raise. The argument is unsigned, so
    // a negative count is rejected when it is read.
    if (count < 1 || count > MAX_CONTAINER_SLOTS) {
      binding::raise(s, std::string_view(fmt::format("a container has 1 to {} slots, and this one asked for {}",
                                                     MAX_CONTAINER_SLOTS, count)));
    }
    // The container's slots are made and its name copied and kept.
    budget::charge(s, charges::instructions_for(count, charges::SLOT_WALKED) +
                          charges::instructions_for(name.size(), charges::NAME_BYTE));
    // The charge above is taken even when there is no access and nothing is made.
    const std::shared_ptr<inventory::Containers> access = slot->get();
    // No container access means nothing made, answered as false without raising.
    if (!access) return binding::push_bool(s, false);
    const auto made = access->ensure(mod, name, static_cast<std::size_t>(count));
    // A quota refusal raises with the worded message; otherwise the bool from `ensure` is
    // returned.
    if (!made) raise_text(s, quota_message(mod, name, made.error()));
    return binding::push_bool(s, *made);
  });
  lua_setfield(L, game, "make_container");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    const auto name = binding::arg<std::string>(s, 1, "open_container");
    // Argument 2 must be text before `player_of` parses it as a player UUID.
    binding::check_text_arg(s, 2, "open_container");
    const identity::PlayerUuid player = world_args::player_of(s, 2, "open_container");
    const std::shared_ptr<inventory::Containers> access = slot->get();
    if (!access) return binding::push_bool(s, false);
    const auto opened = access->open_or_refusal(name, player);
    // A refusal from the container object is raised with its own text.
    if (!opened) raise_text(s, opened.error());
    return binding::push_bool(s, *opened);
  });
  lua_setfield(L, game, "open_container");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    const auto name = binding::arg<std::string>(s, 1, "close_container");
    binding::check_text_arg(s, 2, "close_container");
    const identity::PlayerUuid player = world_args::player_of(s, 2, "close_container");
    const std::shared_ptr<inventory::Containers> access = slot->get();
    // False both when there is no access and when the container object refuses the close.
    return binding::push_bool(s, access && access->close(name, player));
  });
  lua_setfield(L, game, "close_container");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    const auto name = binding::arg<std::string>(s, 1, "container");
    const std::shared_ptr<inventory::Containers> access = slot->get();
    // A missing container or missing access gives no slots, so the answer is an empty table.
    const std::vector<std::optional<inventory::Stack>> slots =
        access ? access->slots(name) : std::vector<std::optional<inventory::Stack>>{};
    budget::charge(s, charges::instructions_for(slots.size(), charges::ANSWER_ENTRY));
    lua_newtable(s);
    lua_Integer n = 0;
    // Empty slots are skipped but each stack records its 1-based position. A stack at index 1 is
    // therefore returned as entry 1 with slot 2.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      stack_table(s, *slots[i]);
      lua_pushinteger(s, static_cast<lua_Integer>(i + 1));
      lua_setfield(s, -2, "slot");
      lua_rawseti(s, -2, ++n);
    }
    return 1;
  });
  lua_setfield(L, game, "container");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    const auto name = binding::arg<std::string>(s, 1, "break_container");
    const std::shared_ptr<inventory::Containers> access = slot->get();
    // The removal happens before anything is charged or allocated, so it cannot be undone by a
    // later error in this call.
    const std::vector<inventory::Stack> stacks = access ? access->remove(name) : std::vector<inventory::Stack>{};
    // Charged after the removal: the stacks are answered whatever the budget says.
    if (budget::Counter* counter = budget::counter_of(s)) {
      budget::note(*counter, charges::instructions_for(stacks.size(), charges::ANSWER_ENTRY));
    }
    // The stacks have left the world: the answer is the only place they still are, so it is
    // written whatever the mod's memory holds. What it takes still counts.
    const LimitLifted lifted(s);
    lua_createtable(s, static_cast<int>(stacks.size()), 0);
    lua_Integer n = 0;
    for (const inventory::Stack& stack : stacks) {
      // These tables carry no `slot` field, unlike those returned by `container`.
      stack_table(s, stack);
      lua_rawseti(s, -2, ++n);
    }
    return 1;
  });
  lua_setfield(L, game, "break_container");

  binding::push_closure(L, [slot](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    const auto name = binding::arg<std::string>(s, 1, "container_holder");
    const std::shared_ptr<inventory::Containers> access = slot->get();
    const std::optional<identity::PlayerUuid> holder = access ? access->holder(name) : std::nullopt;
    if (holder) {
      // The holder is returned as hex text, in the same form that `open_container` accepts.
      binding::push(s, holder->to_hex());
    } else {
      lua_pushnil(s);
    }
    return 1;
  });
  lua_setfield(L, game, "container_holder");

  install_container_listing(L, game, slot);

  // Leaves give below take on the stack. `lua_insert` moves take under give, so the first
  // `lua_setfield` pops give as `container_give` and the second pops take as `container_take`.
  container_transfers(L, slot);
  lua_insert(L, -2);
  lua_setfield(L, game, "container_give");
  lua_setfield(L, game, "container_take");
}

}  // namespace vossik_core::script::lua_vm
