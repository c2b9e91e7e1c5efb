// `game.register_model` and the read-back of the models, input actions and sound bindings
// the server carries to clients with the login content.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/content.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The only keys a `register_model` spec may carry; this list goes to `check_spec_fields` before
// any field is read.
constexpr std::array<std::string_view, 4> MODEL_FIELDS = {"id", "file", "scale", "texture"};
// The most models a server pushes to its clients.
constexpr lua_Integer MAX_MODELS = 64;
// A given scale is clamped into this range, so 0.001 becomes 0.01 and 100 becomes 64; a scale that
// is not finite becomes 1.
constexpr float MIN_SCALE = 0.01f;
constexpr float MAX_SCALE = 64.0f;

// Writes the three fields a later registration may change onto the table at absolute index
// `entry`. New entries and updated entries use it alike, so both end up with the same shape.
void set_model_fields(lua_State* L, int entry, const std::string& file, float scale,
                      const std::optional<std::string>& texture) {
  binding::push(L, file);
  lua_setfield(L, entry, "file");
  lua_pushnumber(L, static_cast<lua_Number>(scale));
  lua_setfield(L, entry, "scale");
  binding::push(L, texture);  // nil removes an earlier texture
  lua_setfield(L, entry, "texture");
}

// The id is placed under the calling mod by `named_block`. An entry that already has that id is
// updated in place; otherwise a new entry is appended while the list holds fewer than MAX_MODELS.
int register_model(lua_State* L, const std::string& mod) {
  expect_spec(L, "register_model");
  check_window(L, mod);
  check_spec_fields(L, 1, MODEL_FIELDS, "register_model: ");
  auto written = binding::field<std::string>(L, 1, "id");
  if (!written) raise_text(L, "register_model: missing required field `id`");
  const std::string id = named_block(mod, *written);
  auto file = binding::field<std::string>(L, 1, "file");
  if (!file) raise_text(L, "register_model: missing required field `file`");
  auto given_scale = binding::field<std::optional<double>>(L, 1, "scale");
  if (!given_scale) binding::raise(L, given_scale.error());
  const double wanted = given_scale->value_or(1.0);
  // The inner clamp to ±1e30 keeps the double inside float range before the cast. For example,
  // 1e300 becomes 1e30 as a float and then 64, and -5 becomes 0.01.
  const float scale = std::isfinite(wanted)
                          ? std::clamp(static_cast<float>(std::clamp(wanted, -1e30, 1e30)), MIN_SCALE, MAX_SCALE)
                          : 1.0f;
  auto texture = binding::field<std::optional<std::string>>(L, 1, "texture");
  if (!texture) binding::raise(L, texture.error());
  if (*texture) {
    // A texture must pass the mod path check and be a file the content layer distributes;
    // otherwise the call raises before anything is stored.
    auto path = validate_mod_path("register_model", **texture);
    if (!path) raise_text(L, path.error());
    if (!content::is_distributable(*path)) {
      raise_text(L, fmt::format(
                        "register_model: `texture` is an image file beside your mod, got `{}`. The client decodes PNG.",
                        **texture));
    }
  }

  push_registry_table(L, "vossik.models");
  const int models = lua_gettop(L);
  // Scans from index 1 up to the first nil and charges each visited entry. Entries that are not
  // tables are passed over.
  for (lua_Integer i = 1; lua_rawgeti(L, models, i) != LUA_TNIL; ++i) {
    charge_entry(L, -1);
    if (lua_type(L, -1) == LUA_TTABLE) {
      lua_getfield(L, -1, "id");
      // An id that is not a string never counts as a match.
      const bool same = lua_type(L, -1) == LUA_TSTRING && binding::from_lua<std::string>(L, -1).value_or("") == id;
      lua_pop(L, 1);
      if (same) {
        // Any mod may update an existing id; its place and first owner stay.
        set_model_fields(L, lua_gettop(L), *file, scale, *texture);
        return 0;
      }
    }
    lua_pop(L, 1);
  }
  // Pops the nil that ended the scan, leaving the models table on top.
  lua_pop(L, 1);
  // The limit is checked only for new ids, so a full list still accepts updates to ids it already
  // holds.
  if (static_cast<lua_Integer>(lua_rawlen(L, models)) >= MAX_MODELS) {
    raise_text(L, fmt::format("register_model: a server may push at most {} models", MAX_MODELS));
  }
  lua_createtable(L, 0, 5);
  const int entry = lua_gettop(L);
  binding::push(L, id);
  lua_setfield(L, entry, "id");
  binding::push(L, mod);
  lua_setfield(L, entry, "mod_id");
  set_model_fields(L, entry, *file, scale, *texture);
  // Appending at length + 1 keeps the sequence free of holes, which lets `walk_list` reach every
  // entry.
  lua_rawseti(L, models, static_cast<lua_Integer>(lua_rawlen(L, models)) + 1);
  return 0;
}

// Walks the registry sequence `name` from index 1 to the first nil, calling `read(L, entry)`
// for each table entry; read pushes nothing and leaves the stack as it found it.
template <class Read>
void walk_list(lua_State* L, std::string_view name, Read&& read) {
  if (binding::push_named(L, name) != LUA_TTABLE) return;
  const int list = lua_gettop(L);
  // Stops at the first nil, so any entries after a hole are never read.
  for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
    if (lua_type(L, -1) == LUA_TTABLE) read(L, lua_gettop(L));
    lua_pop(L, 1);
  }
}

}  // namespace

void LuaVm::install_model(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  // The mod id is copied into the closure, and each model this closure registers records it as
  // `mod_id`.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_model(s, mod); });
  lua_setfield(L, game, "register_model");
}

std::vector<model::ModelFile> LuaVm::registered_models() {
  std::vector<model::ModelFile> out;
  (void)read_armed([&](lua_State* L) {
    walk_list(L, "vossik.models", [&](lua_State* s, int entry) {
      auto id = binding::field<std::string>(s, entry, "id");
      auto mod_id = binding::field<std::string>(s, entry, "mod_id");
      auto file = binding::field<std::string>(s, entry, "file");
      // Entries lacking a string id, mod_id or file are skipped. Scale falls back to 1, and a
      // texture that cannot be read becomes no texture.
      if (!id || !mod_id || !file) return;
      auto texture = binding::field<std::optional<std::string>>(s, entry, "texture");
      out.push_back(model::ModelFile{std::move(*id), std::move(*mod_id), std::move(*file),
                                     binding::field<float>(s, entry, "scale").value_or(1.0f),
                                     texture ? std::move(*texture) : std::nullopt});
    });
  });
  return out;
}

std::vector<vm::Action> LuaVm::registered_actions() {
  std::vector<vm::Action> out;
  (void)read_armed([&](lua_State* L) {
    walk_list(L, "vossik.actions", [&](lua_State* s, int entry) {
      auto id = binding::field<std::string>(s, entry, "id");
      // Only the id is required. A description, mod_id or default_key that cannot be read becomes
      // an empty string.
      if (!id) return;
      out.push_back(vm::Action{std::move(*id), binding::field<std::string>(s, entry, "description").value_or(""),
                               binding::field<std::string>(s, entry, "mod_id").value_or(""),
                               binding::field<std::string>(s, entry, "default_key").value_or("")});
    });
  });
  return out;
}

std::vector<vm::SoundBinding> LuaVm::registered_bindings() {
  std::vector<vm::SoundBinding> out;
  (void)read_armed([&](lua_State* L) {
    walk_list(L, "vossik.bindings", [&](lua_State* s, int entry) {
      auto cue = binding::field<std::string>(s, entry, "cue");
      auto sound = binding::field<std::string>(s, entry, "sound");
      auto mod_id = binding::field<std::string>(s, entry, "mod_id");
      // A binding is kept only when its cue, sound and mod_id all read as strings.
      if (cue && sound && mod_id)
        out.push_back(vm::SoundBinding{std::move(*cue), std::move(*sound), std::move(*mod_id)});
    });
  });
  return out;
}

}  // namespace vossik_core::script::lua_vm
