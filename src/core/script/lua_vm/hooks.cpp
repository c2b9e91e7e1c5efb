// Hooks: the registration functions that put a mod's callback into its slot and the mod
// into the hook's list, and the runs that ask those callbacks in list order and read their
// answers into a HookOutcome.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>

#include "core/log.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/lua_vm/materials.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/runaway.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

using binding::LuaError;

namespace {

// The longest refusal a mod can hand back, in bytes.
constexpr std::size_t MAX_REASON = 512;

// What the host's walk over one entry of a mod's list or table is charged, in instructions:
// a few table reads and a string made.
constexpr std::uint64_t ENTRY_INSTRUCTIONS = 4;

// One registration function's fixed state.
struct Hook {
  // The mod this registrar was made for; it is named in every refusal and appended to the hook's
  // list.
  std::string mod;
  std::string event;     // "on_place", ...
  std::string function;  // "register_on_place", for messages
  // Registry name of the callback registered without `materials`, "vossik.<event>.<mod>"; also the
  // name run_hook_over and resolved_hook look up.
  std::string plain_slot;
  // Registry name used instead of plain_slot when `materials` is given,
  // "vossik.<event>.scoped.<mod>", so one mod can hold a listed and an unlisted `on_use` at once.
  std::string listed_slot;
  // Registry list the mod id is appended to on an unlisted registration; runs walk it in order.
  std::string list;
  std::optional<std::pair<std::string, std::string>> option;  // (keyword, extra list)
};

// The registration functions in the order they go into `game`; the empty row stands for
// `register_random_tick`.
struct HookRow {
  std::string_view event;
  std::string_view list;
  // True only on the `on_use` row; it gives the registrar the `anywhere` keyword, whose extra list
  // is "vossik.users_anywhere".
  bool anywhere_option;
};
// The row with an empty event has install_cancellable_hooks install `register_random_tick` at that
// point instead of a hook registrar.
constexpr std::array<HookRow, 17> HOOKS = {{
    {"on_dig_complete", "vossik.diggers", false},
    {"on_dig_start", "vossik.dig_starters", false},
    {"on_place", "vossik.placers", false},
    {"on_punch", "vossik.punchers", false},
    {"on_use", "vossik.users", true},
    {"on_use_entity", "vossik.entity_users", false},
    {"on_fluid_flow", "vossik.flowers", false},
    {"on_player_move", "vossik.movers", false},
    {"on_dismount", "vossik.dismounters", false},
    {"on_player_join", "vossik.joiners", false},
    {"on_player_leave", "vossik.leavers", false},
    {"on_domain_exit", "vossik.domain_exiters", false},
    {"on_domain_enter", "vossik.domain_enterers", false},
    {{}, {}, false},
    {"on_action", "vossik.actors", false},
    {"on_chat", "vossik.chatters", false},
    {"on_dialog_event", "vossik.dialogists", false},
}};

// Copies with the length so embedded zero bytes survive; callers check the value is a string
// first, so lua_tolstring never converts a number in place under a running lua_next.
std::string bytes_at(lua_State* L, int idx) {
  std::size_t len = 0;
  const char* data = lua_tolstring(L, idx, &len);
  return std::string(data, len);
}

// Appends `mod` to the registry list `list` at its raw length + 1.
void append_to_list(lua_State* L, std::string_view list, std::string_view mod) {
  // Raw length and raw set: a metatable on the list is never consulted. For a list {"a", "b"}, n
  // is 2 and the mod lands at index 3.
  push_registry_table(L, list);
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, -1));
  binding::push(L, mod);
  lua_rawseti(L, -2, n + 1);
  lua_pop(L, 1);
}

// Step 3 of registration: the options table at index 2. Leaves the block list (a new table)
// on the stack and answers true when `materials` was given; answers `anywhere`.
struct Options {
  bool listed = false;
  bool anywhere = false;
};

// Expects the stack cut to two slots by register_hook, with the options table at index 2.
Options read_options(lua_State* L, const Hook& h) {
  Options out;
  // A hook without an option keyword refuses any options table, even an empty one.
  if (!h.option) binding::raise(L, fmt::format("mod `{}`: `{}` takes no options", h.mod, h.function));
  const std::string& keyword = h.option->first;
  // Room for the walk's key and value, the copied list, one entry and the pushed block id.
  luaL_checkstack(L, 6, "register hook options");
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {
    // Only string keys are options; a positional entry such as `{true}` fails here with its key's
    // type.
    if (lua_type(L, -2) != LUA_TSTRING) {
      binding::raise(
          L, fmt::format("mod `{}`: `{}` has no option of type {}", h.mod, h.function, binding::kind_name(L, -2)));
    }
    // The copy is taken before any further push, so the key at -2 stays untouched for the next
    // lua_next.
    const std::string key = bytes_at(L, -2);
    if (key == keyword) {
      if (lua_type(L, -1) != LUA_TBOOLEAN) {
        binding::raise(
            L, fmt::format("mod `{}`: `{}` is true or false, not {}", h.mod, keyword, binding::kind_name(L, -1)));
      }
      out.anywhere = lua_toboolean(L, -1) != 0;
    } else if (key == "materials" && h.event == "on_use") {
      if (lua_type(L, -1) != LUA_TTABLE) {
        binding::raise(
            L, fmt::format("mod `{}`: `materials` is a list of block ids, not {}", h.mod, binding::kind_name(L, -1)));
      }
      // Index of the given materials table; the fresh list is pushed just above it.
      const int given = lua_gettop(L);
      lua_newtable(L);
      lua_Integer n = 0;
      // Reads raw entries 1, 2, ... up to the first nil, so a hole ends the list: {"a", nil, "c"}
      // keeps only "a". Each entry costs ENTRY_INSTRUCTIONS of the budget.
      for (lua_Integer i = 1; lua_rawgeti(L, given, i) != LUA_TNIL; ++i) {
        budget::charge(L, ENTRY_INSTRUCTIONS);
        if (lua_type(L, -1) != LUA_TSTRING) {
          binding::raise(L, fmt::format("mod `{}`: every entry of `materials` is a block id string", h.mod));
        }
        // Each id is stored as named_block answers it for this mod; named_block may raise on an id
        // it refuses.
        const std::string block = named_block(h.mod, bytes_at(L, -1));
        lua_pop(L, 1);
        binding::push(L, block);
        lua_rawseti(L, -2, ++n);
      }
      lua_pop(L, 1);  // the nil that ended the list
      // An empty list is refused rather than taken as a handler that is never asked.
      if (n == 0) {
        binding::raise(L, fmt::format("mod `{}`: `materials` names no blocks; leave it out to hear every use", h.mod));
      }
      // The list goes below the walk's key and value: it ends at index 3 (keys are unique,
      // so there is only one).
      lua_rotate(L, -3, 1);
      out.listed = true;
    } else {
      binding::raise(L, fmt::format("mod `{}`: `{}` has no option `{}`", h.mod, h.function, key));
    }
    // Pops the value only; the key stays for the next lua_next call.
    lua_pop(L, 1);
  }
  // Checked after the whole walk because table order decides which of the two keys is seen first.
  if (out.listed && out.anywhere) {
    binding::raise(L, fmt::format("mod `{}`: `anywhere` is for the handler with no `materials` \u2014 a listed "
                                  "`on_use` is asked only at its blocks, never at nothing",
                                  h.mod));
  }
  return out;
}

// The body of every hook registrar: arguments (callback, options?), with `h` the closure's fixed
// state. Each step raises a Lua error of the calling mod; the slot and lists are written only
// after every check passes.
int register_hook(lua_State* L, const Hook& h) {
  // 1. The arguments.
  if (lua_type(L, 1) != LUA_TFUNCTION) {
    binding::raise(L,
                   LuaError::bad_argument(1, {}, h.function, LuaError::from_lua(binding::kind_name(L, 1), "function")));
  }
  // An absent or nil second argument means no options.
  const int options_type = lua_type(L, 2);
  if (options_type != LUA_TNONE && options_type != LUA_TNIL && options_type != LUA_TTABLE) {
    binding::raise(L, LuaError::bad_argument(2, {}, h.function, LuaError::from_lua(binding::kind_name(L, 2), "table")));
  }
  // Drops extra arguments and makes an absent options argument nil, so a block list pushed by
  // read_options always lands at index 3.
  lua_settop(L, 2);
  // 2. The window.
  check_window(L, h.mod);
  // 3. The options; a block list stays on the stack at 3.
  Options options;
  // read_options leaves the block list at 3 only when it sets `listed`.
  if (options_type == LUA_TTABLE) options = read_options(L, h);
  // 4., 5. The slot, which must be free.
  const std::string& slot = options.listed ? h.listed_slot : h.plain_slot;
  // Anything but nil in the slot means this mod already registered this hook (with the same
  // listing).
  if (binding::push_named(L, slot) != LUA_TNIL) {
    // `on_use` has two slots, so its message names which of them is taken.
    if (h.event == "on_use") {
      const auto [article, kind, with] =
          options.listed ? std::tuple{"a", "listed", "with"} : std::tuple{"an", "unlisted", "with no"};
      binding::raise(L, fmt::format("mod `{}` already registered {} {} `on_use` (one {} `materials`). `on_use` may be "
                                    "registered twice \u2014 once with `materials`, once without \u2014 and no more; "
                                    "combine your {} handlers into the one call.",
                                    h.mod, article, kind, with, kind));
    }
    binding::raise(L, fmt::format("mod `{}` already registered `{}`. One callback per hook per mod \u2014 combine them "
                                  "into one function.",
                                  h.mod, h.event));
  }
  // Pops the nil that push_named left.
  lua_pop(L, 1);
  // 6. The callback; 7. the lists.
  lua_pushvalue(L, 1);
  // Stores a copy of the callback; argument 1 stays where it was.
  binding::set_named(L, slot);
  if (options.listed) {
    // The block list from index 3 is kept under the mod's name for the runs of listed `on_use`.
    lua_pushvalue(L, 3);
    binding::set_named(L, "vossik.use_materials." + h.mod);
    // A listed `on_use` goes only into "vossik.users_scoped", never into the plain list.
    append_to_list(L, "vossik.users_scoped", h.mod);
  } else {
    // The free-slot check above keeps a mod from being appended twice to the same list.
    append_to_list(L, h.list, h.mod);
    if (options.anywhere) append_to_list(L, h.option->second, h.mod);
  }
  return 0;
}

// Arguments are (material, callback); the callback is checked before the window and the material.
int register_random_tick(lua_State* L, const std::string& mod) {
  // 1. The material stays as given; the callback must be a function.
  if (lua_type(L, 2) != LUA_TFUNCTION) {
    binding::raise(L, LuaError::bad_argument(2, {}, "register_random_tick",
                                             LuaError::from_lua(binding::kind_name(L, 2), "function")));
  }
  // Cuts extra arguments so the pushes below start from a known stack.
  lua_settop(L, 2);
  // 2. The window; 3. the material.
  check_window(L, mod);
  // material_of may raise for a value it does not accept as a material.
  const material::MaterialId material = material_of(L, 1);
  // 4., 5. One handler per material.
  push_registry_table(L, "vossik.random_ticks");
  // Handlers are keyed by material id, so one material has at most one handler across all mods.
  if (lua_geti(L, -1, material) != LUA_TNIL) {
    binding::raise(
        L,
        fmt::format("mod `{}`: a random tick is already registered for that material; one handler per material", mod));
  }
  // Pops the nil that lua_geti pushed, leaving the random_ticks table on top.
  lua_pop(L, 1);
  // 6., 7. The handler and its owner.
  lua_pushvalue(L, 2);
  // Pops the callback copy into the handler table under the material id.
  lua_rawseti(L, -2, material);
  // A second table keyed the same way records which mod owns each handler.
  push_registry_table(L, "vossik.random_tick_owners");
  binding::push(L, mod);
  lua_rawseti(L, -2, material);
  return 0;
}

// The (mod, false) pairs of the hook list `list`; empty when it is not a table.
std::vector<std::pair<std::string, bool>> list_entries(lua_State* L, std::string_view list) {
  // The flag is always false here, so runs over these pairs look up only the plain slot.
  std::vector<std::pair<std::string, bool>> out;
  if (binding::push_named(L, list) != LUA_TTABLE) return out;
  const int table = lua_gettop(L);
  // Raw length is only a capacity hint; the walk below decides the count.
  out.reserve(lua_rawlen(L, table));
  // Stops at the first nil, as append_to_list keeps the list without holes.
  for (lua_Integer i = 1; lua_rawgeti(L, table, i) != LUA_TNIL; ++i) {
    // An entry for which entry_text answers nothing is skipped; the walk goes on with the next
    // index.
    if (auto mod = binding::entry_text(L)) out.emplace_back(std::move(*mod), false);
    lua_pop(L, 1);
  }
  return out;
}

// The pairs of the drops table at `drops` into `out`, honouring `__pairs`. Each step is
// charged, and what it adds is held against the call's memory while the table is read.
// Raises the unreadable-answer error for a pair that does not convert.
void read_drops(lua_State* L, int drops, std::string_view mod,
                std::vector<std::pair<std::string, std::uint32_t>>& out) {
  CallMeter meter(L);
  // Walks with `__pairs` honoured, so the mod's metamethods run here; ask_mods arms the budget
  // around this read.
  walk::pairs(L, drops, [&](int key, int value) {
    auto id = binding::from_lua<std::string>(L, key);
    if (!id) binding::raise(L, "`drops` is a table of block id to units per block: " + id.error().text());
    auto units = binding::from_lua<std::uint32_t>(L, value);
    if (!units) binding::raise(L, "`drops` is a table of block id to units per block: " + units.error().text());
    // The same block naming as `materials`, so drops and registered lists spell ids alike.
    std::string block = named_block(mod, *id);
    // Holds the id's heap bytes against the call's memory until the meter ends with this function.
    meter.hold(block.capacity());
    push_metered(meter, out, std::pair{std::move(block), *units});
  });
  // Sorted by id then units, so the answer does not depend on the order the table yielded its
  // pairs.
  std::sort(out.begin(), out.end());
}

}  // namespace

// ---- Registration ----

void LuaVm::hook_registrar_with(lua_State* L, std::string_view mod_id, std::string_view event, std::string_view list,
                                std::optional<std::pair<std::string_view, std::string_view>> option) {
  // For event "on_place" and mod "m": function "register_on_place", plain slot
  // "vossik.on_place.m", listed slot "vossik.on_place.scoped.m".
  Hook h{
      std::string(mod_id),
      std::string(event),
      fmt::format("register_{}", event),
      fmt::format("vossik.{}.{}", event, mod_id),
      fmt::format("vossik.{}.scoped.{}", event, mod_id),
      std::string(list),
      std::nullopt,
  };
  if (option) h.option.emplace(std::string(option->first), std::string(option->second));
  // The closure owns its Hook, so each mod's registrar carries its own names.
  binding::push_closure(L, [h = std::move(h)](lua_State* s) { return register_hook(s, h); });
}

void LuaVm::random_tick_registrar(lua_State* L, std::string_view mod_id) {
  // The mod id is copied into the closure; the view passed in need not outlive this call.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_random_tick(s, mod); });
}

void LuaVm::install_cancellable_hooks(lua_State* L, std::string_view mod_id, int game) {
  // Made absolute because each pushed closure would shift a relative index.
  game = lua_absindex(L, game);
  for (const HookRow& row : HOOKS) {
    if (row.event.empty()) {
      random_tick_registrar(L, mod_id);
      lua_setfield(L, game, "register_random_tick");
      continue;
    }
    std::optional<std::pair<std::string_view, std::string_view>> option;
    // Only the `on_use` row takes the `anywhere` keyword.
    if (row.anywhere_option) option.emplace("anywhere", "vossik.users_anywhere");
    hook_registrar_with(L, mod_id, row.event, row.list, option);
    lua_setfield(L, game, fmt::format("register_{}", row.event).c_str());
  }
}

// ---- Event tables ----

TableRef TableRef::make(lua_State* L, int fields) {
  // The table is held from the registry until release, so it outlives the stack it was made on.
  lua_createtable(L, 0, fields);
  return TableRef(L, luaL_ref(L, LUA_REGISTRYINDEX));
}

void TableRef::release() {
  // Unrefs only a live reference of a known state.
  if (ref_ != LUA_NOREF && L_ != nullptr) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
  // Resetting to LUA_NOREF makes a second release do nothing.
  ref_ = LUA_NOREF;
}

// Pushes the (nil, reason) pair and answers the count of results for a C function to return.
int refusal(lua_State* L, std::string_view reason) {
  lua_pushnil(L);
  binding::push(L, reason);
  return 2;
}

// Cuts at MAX_REASON bytes without splitting a UTF-8 character.
std::string_view cut_reason(std::string_view text) {
  if (text.size() <= MAX_REASON) return text;
  std::size_t end = MAX_REASON;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::expected<TableRef, LuaError> LuaVm::hook_event(const identity::PlayerUuid& player) {
  // Protected, so an allocation failure while building the table comes back as a LuaError instead
  // of a raise.
  return binding::protect(lua(), [&](lua_State* L) {
    TableRef table = TableRef::make(L, 8);
    table.push(L);
    binding::push(L, player.to_hex());
    lua_setfield(L, -2, "player");
    return table;
  });
}

std::expected<TableRef, LuaError> LuaVm::dig_event_table(const vm::DigEvent& dig) {
  // dig.brush indexes this array: 0 "block", 1 "subnode", 2 "whole".
  static constexpr std::array<std::string_view, 3> BRUSHES = {"block", "subnode", "whole"};
  // An unknown brush is refused before any table is made.
  if (dig.brush >= BRUSHES.size())
    return std::unexpected(LuaError::external(fmt::format("unknown brush {}", dig.brush)));
  auto table = hook_event(dig.player);
  if (!table) return table;
  // A second protected call fills the table made by hook_event.
  auto filled = binding::protect(lua(), [&](lua_State* L) {
    table->push(L);
    binding::push(L, dig.domain);
    lua_setfield(L, -2, "domain");
    lua_pushinteger(L, dig.x);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, dig.y);
    lua_setfield(L, -2, "y");
    lua_pushinteger(L, dig.z);
    lua_setfield(L, -2, "z");
    lua_pushinteger(L, dig.material);
    lua_setfield(L, -2, "material");
    binding::push(L, BRUSHES[dig.brush]);
    lua_setfield(L, -2, "brush");
  });
  if (!filled) return std::unexpected(std::move(filled).error());
  return table;
}

// ---- Runs ----

namespace {

// The core of every run: asks mods 0..count-1 in order, `mod_at(i)` naming mod i and
// `push_slot(L, i)` pushing its function (answering the Lua type of what it pushed). One
// protected call asks every mod; a failure inside it (an answer that cannot be read, or the
// state failing the host's own step) is dealt with for the mod at hand, and the run resumes
// with the mod after it.
template <class ModAt, class PushSlot>
HookOutcome ask_mods(LuaVm& vm, std::string_view event, const Entry& entry, std::size_t count, ModAt&& mod_at,
                     PushSlot&& push_slot, const TableRef& table, bool observing) {
  HookOutcome outcome;
  std::vector<std::pair<std::string, std::uint32_t>> drops;
  // Every mod is handed the same table, so changes one callback makes to it are seen by the mods
  // asked after it.
  const auto push_event = [&](lua_State* s) {
    table.push(s);
    return 1;
  };
  // Shared by the protected call and the outer loop: after a failure the loop resumes from the mod
  // after `next`.
  std::size_t next = 0;
  // Set only while a table answer is read, so the code after the protected call knows the failure
  // came from the read.
  bool reading = false;
  bool refused = false;
  // One protected call normally asks every mod; another is made only after a failure, and a
  // refusal ends the run.
  while (next < count && !refused) {
    auto asked = binding::protect(vm.lua(), [&](lua_State* s) {
      for (; next < count; ++next) {
        const std::string& mod = mod_at(next);
        const auto slot = [&](lua_State* t) { return push_slot(t, next); };
        // A mod whose call did not return is skipped; call_mod_with records its failure in
        // outcome.failures.
        if (vm.call_mod_with(mod, slot, entry, 1, push_event, outcome.failures) != CallStatus::Returned) continue;
        switch (lua_type(s, -1)) {
          case LUA_TBOOLEAN:
            // Only `false` refuses; `true` and any answer while observing let the run go on.
            if (lua_toboolean(s, -1) == 0 && !observing) {
              outcome.proceed = false;
              refused = true;
              return;
            }
            break;
          case LUA_TSTRING: {
            // Observers cannot refuse, so their strings are ignored.
            if (observing) break;
            std::size_t len = 0;
            const char* data = lua_tolstring(s, -1, &len);
            const std::string_view bytes(data, len);
            // Invalid UTF-8 is converted lossily before the cut, so the stored reason is always
            // valid UTF-8.
            if (text::is_valid_utf8(bytes)) {
              outcome.reason.emplace(cut_reason(bytes));
            } else {
              outcome.reason.emplace(cut_reason(text::lossy_utf8(bytes)));
            }
            outcome.proceed = false;
            refused = true;
            return;
          }
          case LUA_TTABLE: {
            // The answer is read under a budget: its metamethods are the mod's code.
            reading = true;
            // Armed before the first read of the answer: even `lua_getfield` can run the mod's
            // `__index`.
            vm.arm_budget(vm.budget());
            lua_getfield(s, -1, "drops");
            const int type = lua_type(s, -1);
            if (type == LUA_TTABLE) {
              // A later mod's drops replace an earlier one's; the last table answer with `drops`
              // wins.
              drops.clear();
              read_drops(s, lua_gettop(s), mod, drops);
              outcome.drops = std::move(drops);
            } else if (type != LUA_TNIL) {
              // Raising here leaves `reading` set, so the failure is handled below as an
              // unreadable answer.
              binding::raise(s, LuaError::from_lua(binding::kind_name(s, -1), "table"));
            }
            vm.disarm_budget();
            reading = false;
            break;
          }
          default: break;
        }
        // Clears the answer before the next mod's call.
        lua_settop(s, 0);
      }
    });
    // Success means every mod was asked or one refused.
    if (asked) break;
    // A failure outside a read leaves nothing to undo; `++next` below just moves past that mod.
    if (reading) {
      // A read that had run out failed for its budget, whatever error ended it.
      const bool ran_out = runaway::ran_out(vm.budget_counter());
      vm.disarm_budget();
      reading = false;
      const std::string& mod = mod_at(next);
      ScriptError classified =
          LuaVm::classify(ran_out ? LuaError::runtime(budget::BUDGET_MESSAGE) : asked.error(), mod, event);
      // The mod is faulted for the answer, yet the action is not refused for it.
      vm.fault(mod);
      log::error(
          TARGET,
          fmt::format("disabling mod after a {} answer the engine could not read; the action is allowed to proceed",
                      event),
          {{"mod_id", mod}, {"error", classified.message()}});
      outcome.failures.emplace_back(mod, std::move(classified));
    }
    // Moves past the mod whose call or answer failed.
    ++next;
  }
  return outcome;
}

}  // namespace

// Caches per list name; a list cached for another event answers nullptr.
const LuaVm::ResolvedHook* LuaVm::resolved_hook(lua_State* L, std::string_view event, std::string_view list) {
  if (auto found = resolved_hooks_.find(list); found != resolved_hooks_.end()) {
    return found->second.event == event ? &found->second : nullptr;
  }
  // Only resolved after the freeze, when no registration can change the list anymore.
  if (!is_frozen(L) || binding::push_named(L, list) != LUA_TTABLE) return nullptr;
  lua_pop(L, 1);
  ResolvedHook resolved{std::string(event), {}};
  for (auto& [mod, listed] : list_entries(L, list)) {
    int ref = LUA_NOREF;
    // Only the plain slot is resolved; a mod with no function there keeps LUA_NOREF.
    if (binding::push_named(L, fmt::format("vossik.{}.{}", event, mod)) == LUA_TFUNCTION) {
      // luaL_ref pops the function and answers its registry reference.
      ref = luaL_ref(L, LUA_REGISTRYINDEX);
    } else {
      // Pops the non-function value that push_named pushed.
      lua_pop(L, 1);
    }
    resolved.slots.emplace_back(std::move(mod), ref);
  }
  return &resolved_hooks_.emplace(std::string(list), std::move(resolved)).first->second;
}

HookOutcome LuaVm::run_list(std::string_view event, std::string_view list, const TableRef& table, bool observing) {
  // After the freeze a list is resolved once; its mods' functions are then reached by
  // reference, without a lookup by name.
  const ResolvedHook* resolved = nullptr;
  // A cached list is used without a protected call.
  if (auto found = resolved_hooks_.find(list); found != resolved_hooks_.end() && found->second.event == event) {
    resolved = &found->second;
  }
  std::vector<std::pair<std::string, bool>> mods;
  if (resolved == nullptr) {
    // Protected because resolving allocates tables, strings and references in the state.
    auto read = binding::protect(lua(), [&](lua_State* L) {
      resolved = resolved_hook(L, event, list);
      if (resolved == nullptr) mods = list_entries(L, list);
    });
    // When the list cannot even be read, no mod is asked and the default outcome is answered.
    if (!read) return {};
  }
  // Before the freeze, or when the list is no table, each run looks up the mods and their slots by
  // name.
  if (resolved == nullptr) return run_hook_over(event, mods, table, observing);
  return run_resolved(event, *resolved, table, observing);
}

HookOutcome LuaVm::run_resolved(std::string_view event, const ResolvedHook& resolved, const TableRef& table,
                                bool observing) {
  const Entry entry{event, hook_failure_line(event), std::nullopt};
  const auto& slots = resolved.slots;
  return ask_mods(
      *this, event, entry, slots.size(), [&](std::size_t i) -> const std::string& { return slots[i].first; },
      [&](lua_State* L, std::size_t i) { return lua_rawgeti(L, LUA_REGISTRYINDEX, slots[i].second); }, table,
      observing);
}

HookOutcome LuaVm::run_hook(std::string_view event, std::string_view list, const TableRef& table) {
  return run_list(event, list, table, false);
}

HookOutcome LuaVm::observe_hook(std::string_view event, std::string_view list, const TableRef& table) {
  return run_list(event, list, table, true);
}

// The text is built once per event and reused by every later run.
const std::string& LuaVm::hook_failure_line(std::string_view event) {
  auto found = hook_failure_lines_.find(event);
  if (found == hook_failure_lines_.end()) {
    found = hook_failure_lines_
                .emplace(std::string(event),
                         fmt::format("disabling mod after a {} failure; the action is allowed to proceed", event))
                .first;
  }
  return found->second;
}

HookOutcome LuaVm::run_hook_over(std::string_view event, std::span<const std::pair<std::string, bool>> mods,
                                 const TableRef& table, bool observing) {
  // An empty list asks no one and answers the default outcome.
  if (mods.empty()) return {};
  const Entry entry{event, hook_failure_line(event), std::nullopt};
  // One buffer reused for every mod's slot name.
  std::string key;
  return ask_mods(
      *this, event, entry, mods.size(), [&](std::size_t i) -> const std::string& { return mods[i].first; },
      [&](lua_State* L, std::size_t i) {
        // For event "on_use" and mod "m": "vossik.on_use.m", or "vossik.on_use.scoped.m" when the
        // pair is flagged.
        key.assign("vossik.").append(event).append(mods[i].second ? ".scoped." : ".").append(mods[i].first);
        return binding::push_named(L, key);
      },
      table, observing);
}

// Asks one mod's callback; `taken` is true only when it returned exactly `true`.
HookOutcome LuaVm::run_owner_hook(std::string_view event, std::string_view mod_id, const TableRef& table) {
  HookOutcome outcome;
  // Unlike the list runs, this line does not say the action proceeds.
  const std::string failed = fmt::format("disabling mod after a {} failure", event);
  const Entry entry{event, failed, std::nullopt};
  const std::string key = fmt::format("vossik.{}.{}", event, mod_id);
  (void)binding::protect(lua(), [&](lua_State* L) {
    const CallStatus status = call_mod(
        mod_id, key, entry, 1,
        [&](lua_State* s) {
          table.push(s);
          return 1;
        },
        outcome.failures);
    if (status == CallStatus::Returned) outcome.taken = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) != 0;
  });
  return outcome;
}

HookOutcome LuaVm::run_domain_hook(std::string_view event, std::string_view list, const vm::DomainMove& move) {
  auto table = binding::protect(lua(), [&](lua_State* L) {
    TableRef t = TableRef::make(L, 3);
    t.push(L);
    // All 64 bits of the id, as the integer that holds them.
    lua_pushinteger(L, static_cast<lua_Integer>(move.entity));
    lua_setfield(L, -2, "entity");
    binding::push(L, move.from);
    lua_setfield(L, -2, "from");
    binding::push(L, move.to);
    lua_setfield(L, -2, "to");
    return t;
  });
  // When the table cannot be built, no mod is asked.
  if (!table) return {};
  return run_hook(event, list, *table);
}

HookOutcome LuaVm::action(const vm::ActionEvent& event) {
  auto table = hook_event(event.player);
  if (!table) return {};
  auto filled = binding::protect(lua(), [&](lua_State* L) {
    table->push(L);
    binding::push(L, event.id);
    lua_setfield(L, -2, "id");
    binding::push(L, event.pressed);
    lua_setfield(L, -2, "pressed");
  });
  // A failure filling the fields leaves the action unasked and answers the default outcome.
  if (!filled) return {};
  return run_hook("on_action", "vossik.actors", *table);
}

HookOutcome LuaVm::fluid_flow(const vm::FluidFlowEvent& event) {
  auto table = binding::protect(lua(), [&](lua_State* L) {
    TableRef t = TableRef::make(L, 8);
    t.push(L);
    // Builds an {x, y, z} table from a position and stores it under `name` in the event table.
    const auto position = [&](const std::array<std::int32_t, 3>& p, const char* name) {
      lua_createtable(L, 0, 3);
      lua_pushinteger(L, p[0]);
      lua_setfield(L, -2, "x");
      lua_pushinteger(L, p[1]);
      lua_setfield(L, -2, "y");
      lua_pushinteger(L, p[2]);
      lua_setfield(L, -2, "z");
      lua_setfield(L, -2, name);
    };
    position(event.from, "from");
    position(event.into, "into");
    binding::push(L, event.fluid);
    lua_setfield(L, -2, "fluid");
    lua_pushinteger(L, event.volume);
    lua_setfield(L, -2, "volume");
    lua_pushinteger(L, event.occupancy);
    lua_setfield(L, -2, "occupancy");
    // The count of set bits of `occupancy`: an occupancy of 0b1011 gives 3 units.
    lua_pushinteger(L, std::popcount(event.occupancy));
    lua_setfield(L, -2, "units");
    // The field is set only when push_block_name pushed a name and answered true.
    if (push_block_name(L, event.block)) lua_setfield(L, -2, "block");
    // `meets` is left out of the table when the event has none.
    if (event.meets) {
      binding::push(L, *event.meets);
      lua_setfield(L, -2, "meets");
    }
    return t;
  });
  if (!table) return {};
  return run_hook("on_fluid_flow", "vossik.flowers", *table);
}

}  // namespace vossik_core::script::lua_vm
