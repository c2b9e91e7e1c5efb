// Player settings: declared in a mod's manifest (recorded right before the mod's entry
// script runs) or with `game.register_setting`, kept in one list in declaration order, and
// read back for the server to announce to clients.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <set>

#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/charges.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/lua_vm/registration.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The option texts of the `options` field of the definition table at 1: none when absent.
std::vector<std::string> option_texts(lua_State* L) {
  std::vector<std::string> out;
  lua_getfield(L, 1, "options");
  const int options = lua_gettop(L);
  if (!lua_isnil(L, options)) {
    if (lua_type(L, options) != LUA_TTABLE) raise_not_table(L, options);
    for (lua_Integer i = 1; lua_rawgeti(L, options, i) != LUA_TNIL; ++i) {
      charge_entry(L, -1);
      const int type = lua_type(L, -1);
      if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "string"));
      }
      auto text = binding::from_lua<std::string>(L, -1);
      if (!text) binding::raise(L, text.error());
      out.push_back(std::move(*text));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return out;
}

// Pushes a new sequence of `texts`.
void push_texts(lua_State* L, const std::vector<std::string>& texts) {
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(texts.size(), 1 << 16)), 0);
  lua_Integer i = 0;
  for (const auto& text : texts) {
    binding::push(L, text);
    lua_rawseti(L, -2, ++i);
  }
}

// Appends the value on top of the stack to the sequence at `list`.
void append(lua_State* L, int list) {
  const auto length = static_cast<lua_Integer>(lua_rawlen(L, list));
  lua_rawseti(L, list, length + 1);
}

int register_setting(lua_State* L, const std::string& mod) {
  // The mod's window and the spec shape are checked before any field is read, so a call outside
  // the window fails without charging for its entries.
  expect_spec(L, "register_setting");
  check_window(L, mod);
  auto written = binding::field<std::string>(L, 1, "id");
  if (!written) binding::raise(L, written.error());
  // Options are read before the id is qualified. An empty result means the setting is a checkbox,
  // and two or more mean it is a choice.
  const std::vector<std::string> options = option_texts(L);
  if (options.size() == 1) {
    raise_text(L, fmt::format("register_setting(\"{}\"): a choice of one is not a choice. Leave `options` out for a "
                              "checkbox, or give at least two",
                              *written));
  }
  // Lua registrations go through `qualify_id`. Manifest entries build their id as "mod:id" in
  // `declare_manifest_settings` instead.
  auto qualified = qualify_id(mod, *written);
  if (!qualified) raise_text(L, qualified.error());
  const std::string& id = *qualified;

  push_registry_table(L, "vossik.settings");
  const int settings = lua_gettop(L);
  // Only manifest entries with the same qualified id refuse this call. Another Lua registration of
  // the same id is not refused by this loop, and both stay in the list.
  for (lua_Integer i = 1; lua_rawgeti(L, settings, i) != LUA_TNIL; ++i) {
    charge_entry(L, -1);
    if (lua_type(L, -1) == LUA_TTABLE) {
      lua_getfield(L, -1, "manifest");
      // The entry counts as a manifest entry only when its `manifest` field is the boolean true.
      // Any other value, or none, counts as Lua-registered.
      const bool manifest = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) != 0;
      lua_pop(L, 1);
      if (manifest) {
        auto declared = binding::field<std::string>(L, -1, "id");
        // An entry whose `id` does not read as text is treated as no match.
        if (declared && *declared == id) {
          raise_text(L, fmt::format("{} is declared in mod.toml; declare a setting once", id));
        }
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  auto name = binding::field<std::optional<std::string>>(L, 1, "name");
  if (!name) binding::raise(L, name.error());
  auto description = binding::field<std::optional<std::string>>(L, 1, "description");
  if (!description) binding::raise(L, description.error());
  // A text default is scanned whole when Lua converts it to a number: paid first.
  if (lua_getfield(L, 1, "default") == LUA_TSTRING) {
    budget::charge(L, charges::instructions_for(lua_rawlen(L, -1), charges::NUMBER_TEXT_BYTE));
  }
  lua_pop(L, 1);
  // The default must convert to a u32, and a failed conversion raises. An absent default gives 0
  // below.
  auto given = binding::field<std::optional<std::uint32_t>>(L, 1, "default");
  if (!given) binding::raise(L, given.error());
  // A checkbox's top value is 1, and a choice's top value is its last index. With three options
  // the limit is 2, so a given default of 7 becomes 2. For a checkbox, a default of 5 becomes 1.
  const std::uint32_t limit = options.empty() ? 1 : static_cast<std::uint32_t>(options.size() - 1);
  const std::uint32_t chosen = std::min(given->value_or(0), limit);

  // The record has no `manifest` field, so `registered_settings` keeps it even when the mod
  // faults, and `register_setting` does not treat it as a manifest declaration.
  lua_createtable(L, 0, 6);
  binding::push(L, id);
  lua_setfield(L, -2, "id");
  binding::push(L, mod);
  lua_setfield(L, -2, "mod_id");
  // Without a `name`, the unqualified id the mod wrote is shown.
  binding::push(L, name->value_or(*written));
  lua_setfield(L, -2, "name");
  binding::push(L, description->value_or(""));
  lua_setfield(L, -2, "description");
  lua_pushinteger(L, chosen);
  lua_setfield(L, -2, "default");
  push_texts(L, options);
  lua_setfield(L, -2, "options");
  // `lua_insert` moves the settings list below the record, so the list sits at top-1 while the
  // record is on top. `append` then consumes the record and leaves the list on the stack, where
  // returning 0 drops it.
  push_registry_table(L, "vossik.settings");
  lua_insert(L, -2);
  append(L, lua_gettop(L) - 1);
  return 0;
}

// `game.setting(player, id)`: the declared setting `id` (matched byte for byte, never
// qualified) as `player` answered it, or its default: a toggle as a boolean, a choice as its
// option's text (a value past the last option reads as the last). nil when no setting has
// the id. The player text is the answers' key as given: it is not parsed.
int setting(lua_State* L) {
  const std::string player = binding::arg<std::string>(L, 1, "setting");
  const std::string id = binding::arg<std::string>(L, 2, "setting");
  // Extra arguments are dropped so that the indices pushed below start at 3.
  lua_settop(L, 2);
  push_registry_table(L, "vossik.settings");
  const int settings = lua_gettop(L);
  int entry = 0;
  // A linear scan where the first entry with the id wins. Each entry read is charged.
  for (lua_Integer i = 1; lua_rawgeti(L, settings, i) != LUA_TNIL; ++i) {
    charge_entry(L, -1);
    if (lua_type(L, -1) == LUA_TTABLE) {
      auto declared = binding::field<std::string>(L, -1, "id");
      if (declared && *declared == id) {
        // The matching entry is left on the stack, and `entry` holds its absolute index for the
        // reads below.
        entry = lua_gettop(L);
        break;
      }
    }
    lua_pop(L, 1);
  }
  if (entry == 0) {
    lua_pushnil(L);
    return 1;
  }

  std::optional<std::uint32_t> answer;
  // Answers are keyed first by the player text and then by the setting id, which is the layout
  // `set_player_setting` writes.
  push_registry_table(L, "vossik.answers");
  binding::push(L, player);
  // If the player's value is not a table, only that value and the answers table remain, and the
  // pop at 208 clears both. Otherwise the pop at 206 removes the looked-up answer first.
  if (lua_rawget(L, -2) == LUA_TTABLE) {
    binding::push(L, id);
    lua_rawget(L, -2);
    if (!lua_isnil(L, -1)) {
      // A stored answer that does not convert to a u32 is ignored, and the declared default is
      // used instead.
      if (auto value = binding::from_lua<std::uint32_t>(L, -1)) answer = *value;
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  const std::uint32_t value = answer ? *answer : binding::field<std::uint32_t>(L, entry, "default").value_or(0);

  // The options: every element a text, or none at all.
  lua_Integer count = 0;
  // A non-table `options` value stays pushed. With `count` at 0, the boolean pushed at 228 still
  // ends up on top and is the result.
  if (lua_getfield(L, entry, "options") == LUA_TTABLE) {
    const int options = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, options, i) != LUA_TNIL; ++i) {
      charge_entry(L, -1);
      const bool text = binding::from_lua<std::string>(L, -1).has_value();
      lua_pop(L, 1);
      // A single non-text element turns the whole setting into a toggle, rather than a list with a
      // gap.
      if (!text) {
        count = 0;
        break;
      }
      count = i;
    }
    // This pops the last element read, leaving the options table on top for the lookup at 232.
    lua_settop(L, options);
  }
  if (count == 0) {
    lua_pushboolean(L, value != 0);
    return 1;
  }
  // The value is clamped to the last index and shifted to Lua's 1-based indexing. For example, a
  // value of 5 with 3 options gives min(5, 2) + 1 = 3, which is the third option's text.
  const lua_Integer chosen = std::min<lua_Integer>(static_cast<lua_Integer>(value), count - 1) + 1;
  lua_rawgeti(L, -1, chosen);
  auto text = binding::from_lua<std::string>(L, -1);
  binding::push(L, text.value_or(""));
  return 1;
}

}  // namespace

void LuaVm::install_settings(lua_State* L, std::string_view mod_id, int game) {
  // The index is made absolute because each pushed closure would shift a relative `game` index.
  game = lua_absindex(L, game);
  // Each mod's `register_setting` closure carries that mod's id, so registrations are filed under
  // the calling mod.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_setting(s, mod); });
  lua_setfield(L, game, "register_setting");
  binding::push_closure(L, [](lua_State* s) { return setting(s); });
  lua_setfield(L, game, "setting");
}

void LuaVm::declare_manifest_settings(std::string_view mod_id,
                                      std::span<const modload::manifest::ManifestSetting> settings) {
  lua_State* L = lua();
  for (const auto& setting : settings) {
    // Each setting is recorded under its own protected call. A failure is logged with the mod and
    // id, and the remaining settings are still recorded.
    auto recorded = binding::protect(L, [&](lua_State* s) {
      // Without the registry list the lambda returns without recording anything.
      if (binding::push_named(s, "vossik.settings") != LUA_TTABLE) return;
      const int list = lua_gettop(s);
      lua_createtable(s, 0, 7);
      binding::push(s, fmt::format("{}:{}", mod_id, setting.id));
      lua_setfield(s, -2, "id");
      binding::push(s, mod_id);
      lua_setfield(s, -2, "mod_id");
      binding::push(s, setting.name);
      lua_setfield(s, -2, "name");
      binding::push(s, setting.description);
      lua_setfield(s, -2, "description");
      // The manifest counts choices from one; the list from zero.
      const std::uint32_t chosen = setting.options.empty() ? (setting.default_ != 0 ? 1 : 0)
                                                           : (setting.default_ == 0 ? 0 : setting.default_ - 1);
      lua_pushinteger(s, chosen);
      lua_setfield(s, -2, "default");
      // The `manifest` mark lets `register_setting` refuse a second declaration of this id. It
      // also lets `registered_settings` drop the entry when the mod faults.
      lua_pushboolean(s, 1);
      lua_setfield(s, -2, "manifest");
      push_texts(s, setting.options);
      lua_setfield(s, -2, "options");
      append(s, list);
    });
    if (!recorded) {
      log::error(TARGET, fmt::format("could not record a manifest setting: {}", recorded.error().text()),
                 {{"mod_id", mod_id}, {"id", setting.id}});
    }
  }
}

std::vector<vm::Setting> LuaVm::registered_settings() {
  std::vector<vm::Setting> out;
  (void)read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.settings") != LUA_TTABLE) return;
    const int list = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
      const int entry = lua_gettop(L);
      // Non-table entries are skipped without being reported.
      if (lua_type(L, entry) != LUA_TTABLE) {
        lua_pop(L, 1);
        continue;
      }
      auto manifest = binding::field<bool>(L, entry, "manifest");
      auto mod_id = binding::field<std::string>(L, entry, "mod_id");
      // A faulted mod's manifest settings go with it; what it registered from Lua stays.
      const bool dropped = manifest && *manifest && is_faulted(mod_id.value_or(""));
      auto id = binding::field<std::string>(L, entry, "id");
      // Entries whose id does not read are left out of the result.
      if (!dropped && id) {
        vm::Setting setting;
        setting.id = std::move(*id);
        setting.mod_id = mod_id.value_or("");
        setting.name = binding::field<std::string>(L, entry, "name").value_or("");
        setting.description = binding::field<std::string>(L, entry, "description").value_or("");
        setting.default_ = binding::field<std::uint32_t>(L, entry, "default").value_or(0);
        if (lua_getfield(L, entry, "options") == LUA_TTABLE) {
          std::vector<std::string> options;
          bool readable = true;
          for (lua_Integer j = 1;; ++j) {
            // The end test is taken before conversion, so the trailing nil ends the list instead
            // of counting as an unreadable option.
            const bool end = lua_rawgeti(L, -1, j) == LUA_TNIL;
            auto text = binding::from_lua<std::string>(L, -1);
            lua_pop(L, 1);
            if (end) break;
            if (!text) {
              readable = false;
              break;
            }
            options.push_back(std::move(*text));
          }
          // If any element fails to read as text, the setting is reported with no options.
          if (readable) setting.options = std::move(options);
        }
        // This pops the `options` value, whatever its type, and the pop at 324 removes the entry.
        lua_pop(L, 1);
        out.push_back(std::move(setting));
      }
      lua_pop(L, 1);
    }
  });
  return out;
}

void LuaVm::set_player_setting(const identity::PlayerUuid& player, std::string_view setting_id, std::uint32_t value) {
  lua_State* L = lua();
  // The declared ids, read afresh until the freeze fixes them and then kept.
  if (!declared_settings_) {
    std::set<std::string, std::less<>> ids;
    bool frozen = false;
    auto read = binding::protect(L, [&](lua_State* s) {
      // The frozen state is read in the same protected call as the ids, so the cached set matches
      // the state it was read in.
      frozen = is_frozen(s);
      if (binding::push_named(s, "vossik.settings") != LUA_TTABLE) return;
      const int list = lua_gettop(s);
      for (lua_Integer i = 1; lua_rawgeti(s, list, i) != LUA_TNIL; ++i) {
        if (lua_type(s, -1) == LUA_TTABLE) {
          if (auto id = binding::field<std::string>(s, -1, "id")) ids.insert(std::move(*id));
        }
        lua_pop(s, 1);
      }
    });
    // If the ids cannot be read, the answer is dropped.
    if (!read) return;
    const bool declared = ids.contains(setting_id);
    // Before the freeze, mods may still register settings, so each call rescans the list. Only a
    // set read while frozen is kept.
    if (frozen) declared_settings_ = std::move(ids);
    if (!declared) return;
  } else if (!declared_settings_->contains(setting_id)) {
    return;
  }
  (void)binding::protect(L, [&](lua_State* s) {
    if (binding::push_named(s, "vossik.answers") != LUA_TTABLE) return;
    const int answers = lua_gettop(s);
    // The player's hex text is the key that `setting` is expected to be given as its player
    // argument.
    const std::string key = player.to_hex();
    binding::push(s, key);
    // On a player's first answer, a table is created and stored under the key. `lua_rawset`
    // consumes the key and the copy, leaving the new table on top.
    if (lua_rawget(s, answers) != LUA_TTABLE) {
      lua_pop(s, 1);
      lua_createtable(s, 0, 1);
      binding::push(s, key);
      lua_pushvalue(s, -2);
      lua_rawset(s, answers);
    }
    binding::push(s, setting_id);
    // The value is stored as given, with no check against the option count. `setting` reads a
    // value past the last option as the last option.
    lua_pushinteger(s, static_cast<lua_Integer>(value));
    lua_rawset(s, -3);
  });
}

}  // namespace vossik_core::script::lua_vm
