// The registration window and its freeze, the world options scripts read, the dependencies
// noted for each mod, and the runtime half of the `game` table.
#include <fmt/format.h>
#include <lauxlib.h>

#include <set>
#include <variant>

#include "core/log.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/lua_vm/streams.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// The constants of every mod's `game` table.
constexpr lua_Integer CHUNK_BLOCKS = 16;
constexpr lua_Integer UNITS_PER_BLOCK = 27;
constexpr lua_Integer OCCUPANCY_FULL = (lua_Integer{1} << 27) - 1;
constexpr lua_Integer ITEMS_PER_STACK = 90;
constexpr lua_Integer AIR = 0;

}  // namespace

bool is_frozen(lua_State* L) {
  binding::push_named(L, "vossik.frozen");
  const bool frozen = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return frozen;
}

void check_window(lua_State* L, std::string_view mod_id) {
  if (is_frozen(L)) binding::raise(L, fmt::format("mod `{}`: registration is closed", mod_id));
}

std::expected<void, ScriptError> LuaVm::freeze() {
  auto set = binding::protect(lua(), [](lua_State* L) {
    lua_pushboolean(L, 1);
    binding::set_named(L, "vossik.frozen");
  });
  if (!set) return std::unexpected(vm_error(set.error()));
  warn_of_dead_use_materials();
  return {};
}

void LuaVm::warn_of_dead_use_materials() {
  // Read into C++ first; the warnings are logged outside the protected call.
  std::vector<std::pair<std::string, std::string>> dead;
  const auto registered = block_ids();
  (void)binding::protect(lua(), [&](lua_State* L) {
    if (binding::push_named(L, "vossik.users_scoped") != LUA_TTABLE) return;
    const int users = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, users, i) != LUA_TNIL; ++i) {
      const auto mod = binding::entry_text(L);
      lua_pop(L, 1);
      if (!mod) continue;
      if (binding::push_named(L, "vossik.use_materials." + *mod) == LUA_TTABLE) {
        const int list = lua_gettop(L);
        for (lua_Integer j = 1; lua_rawgeti(L, list, j) != LUA_TNIL; ++j) {
          const auto block = binding::entry_text(L);
          lua_pop(L, 1);
          if (block && !registered.contains(*block)) dead.emplace_back(*mod, *block);
        }
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  });
  for (const auto& [mod, block] : dead) {
    log::warn(TARGET, "`register_on_use` lists a block nobody registered; that entry is never asked",
              {{"mod_id", mod}, {"block", block}});
  }
}

void LuaVm::set_world_options(const vm::WorldOptions& options) {
  lua_State* L = lua();
  // Each step runs in its own protected call, so the table is held by a registry reference
  // between them.
  int table_ref = LUA_NOREF;
  auto made = binding::protect(L, [&](lua_State* s) {
    lua_newtable(s);
    table_ref = luaL_ref(s, LUA_REGISTRYINDEX);
  });
  if (!made) {
    log::error(TARGET, fmt::format("could not record the world options: {}", made.error().text()));
    return;
  }
  for (const auto& [key, value] : options) {
    auto stored = binding::protect(L, [&](lua_State* s) {
      lua_rawgeti(s, LUA_REGISTRYINDEX, table_ref);
      binding::push(s, key);
      if (const auto* toggle = std::get_if<modload::manifest::WorldOptionValue::Toggle>(&value.value)) {
        binding::push(s, toggle->on);
      } else {
        binding::push(s, std::get<modload::manifest::WorldOptionValue::Choice>(value.value).text);
      }
      lua_rawset(s, -3);
    });
    if (!stored) {
      log::error(TARGET, fmt::format("could not record a world option: {}", stored.error().text()), {{"id", key}});
    }
  }
  auto installed = binding::protect(L, [&](lua_State* s) {
    lua_rawgeti(s, LUA_REGISTRYINDEX, table_ref);
    binding::set_named(s, "vossik.world_options");
  });
  luaL_unref(L, LUA_REGISTRYINDEX, table_ref);
  if (!installed) {
    log::error(TARGET, fmt::format("could not install the world options: {}", installed.error().text()));
  }
}

void LuaVm::install_world_options(lua_State* L, int game) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [](lua_State* s) {
    const std::string id = binding::arg<std::string>(s, 1, "world_option");
    if (binding::push_named(s, "vossik.world_options") != LUA_TTABLE) {
      lua_pushnil(s);
      return 1;
    }
    binding::push(s, id);
    lua_rawget(s, -2);
    return 1;
  });
  lua_setfield(L, game, "world_option");
}

void LuaVm::note_dependencies(std::string_view mod_id, const std::vector<std::string>& dependencies) {
  auto noted = binding::protect(lua(), [&](lua_State* L) {
    if (binding::push_named(L, "vossik.deps") != LUA_TTABLE) {
      lua_pop(L, 1);
      lua_newtable(L);
    }
    const int deps = lua_gettop(L);
    lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(dependencies.size(), 1024)));
    for (const auto& dependency : dependencies) {
      binding::push(L, dependency);
      lua_pushboolean(L, 1);
      lua_rawset(L, -3);
    }
    binding::push(L, mod_id);
    lua_insert(L, -2);
    lua_rawset(L, deps);
    lua_pushvalue(L, deps);
    binding::set_named(L, "vossik.deps");
  });
  if (!noted) {
    log::error(TARGET, fmt::format("could not record dependencies: {}", noted.error().text()), {{"mod_id", mod_id}});
  }
}

void LuaVm::install_frozen_api(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots) {
  game = lua_absindex(L, game);
  // One step per group of runtime functions, in the order they enter the table. A step
  // whose API is not built yet stays in its place, empty, so each later installer goes
  // exactly where it belongs and the order of the table never depends on who came first.
  struct Step {
    std::string_view what;
    void (*install)(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);
  };
  static constexpr Step STEPS[] = {
      // 1-5: get_block_id, block_of, hardness, tags, tagged.
      {"material lookups", [](lua_State* s, std::string_view, int g, const vm::AccessSlots&) { install_material_lookups(s, g); }},
      // 6: set_block, over the world-edit slot.
      {"block writes",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots& access) {
         block_writer(s, access.world_edit);
         lua_setfield(s, g, "set_block");
       }},
      // 7: spawn_entity, despawn_entity, entity, set_entity, entities_in_radius.
      {"entities",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots& access) {
         entity_lifecycle(s, mod, g, access.entity);
         entity_queries(s, g, access.entity);
       }},
      // 8: player_entity, move_player, select_slot, push_player, set_player_abilities,
      // mount, dismount, mounted.
      {"players",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots& access) {
         install_player_lookup(s, g, access.entity);
       }},
      // 9: transfer_entity, create_domain, destroy_domain, set_domain_sky.
      {"transfers",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots& access) {
         install_transfer(s, mod, g, access);
       }},
      // 10: storage.get, storage.set, storage.keys.
      {"storage",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots& access) {
         install_storage_api(s, mod, g, access.storage);
       }},
      // 11: plans.capture, stamp, info, list, forget.
      {"plans",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots& access) {
         install_plan_api(s, mod, g, access.plan);
       }},
      // 12: set_hud, is_operator, chat_to.
      {"HUD",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots& access) {
         install_hud_api(s, mod, g, access.hud);
       }},
      // 13: set_sky_modifier, flash, set_precipitation, set_clouds, lightning, set_rainbow.
      {"atmosphere",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots& access) {
         install_atmosphere(s, g, access.atmosphere);
       }},
      // 14: make_container ... container_take.
      {"containers",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots& access) {
         install_container_api(s, mod, g, access.containers);
       }},
      // 15: heading.
      {"heading", [](lua_State* s, std::string_view, int g, const vm::AccessSlots&) { install_heading(s, g); }},
      // 16: get_fluid, the first of the fluid pair.
      {"fluid reads",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots& access) {
         fluid_functions(s, access.fluid);
         lua_pop(s, 1);  // set_fluid, made again in its own place
         lua_setfield(s, g, "get_fluid");
       }},
      // 17: fluid_id, made for the mod.
      {"fluid ids",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots&) {
         fluid_id_lookup(s, mod);
         lua_setfield(s, g, "fluid_id");
       }},
      // 18: set_fluid, the second of the fluid pair.
      {"fluid writes",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots& access) {
         fluid_functions(s, access.fluid);
         lua_setfield(s, g, "set_fluid");
         lua_pop(s, 1);  // get_fluid, set in its own place
       }},
      // 19: get_block, get_light, surface_at, looking_at, then stars, world_position,
      // look_direction, star_in_view.
      {"world readers",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots& access) { install_readers(s, g, access); }},
      // 20: line_of_sight, find_path, steer_entity.
      {"perception",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots& access) {
         install_perception(s, mod, g, access);
       }},
      // 21
      {"noise heightmaps",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots&) {
         lua_pushcfunction(s, &handle::method<noise_heightmap>);
         lua_setfield(s, g, "noise_heightmap");
       }},
      // 22
      {"densities", [](lua_State* s, std::string_view, int g, const vm::AccessSlots&) { install_density(s, g); }},
      // 23: schematic, schematic_shapes, stamp_schematic.
      {"schematics",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots& access) { install_schematic(s, g, access); }},
      // 24
      {"maps", [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots&) { install_map(s, g, mod); }},
      // 25
      {"flat heightmaps",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots&) {
         lua_pushcfunction(s, &handle::method<flat_heightmap>);
         lua_setfield(s, g, "flat_heightmap");
       }},
      // 26
      {"random streams",
       [](lua_State* s, std::string_view, int g, const vm::AccessSlots&) {
         lua_pushcfunction(s, &handle::method<rng_stream>);
         lua_setfield(s, g, "rng_stream");
       }},
      // 27: the constants, then the mod's own id.
      {"constants",
       [](lua_State* s, std::string_view mod, int g, const vm::AccessSlots&) {
         const std::pair<const char*, lua_Integer> constants[] = {
             {"CHUNK_BLOCKS", CHUNK_BLOCKS},     {"UNITS_PER_BLOCK", UNITS_PER_BLOCK},
             {"OCCUPANCY_FULL", OCCUPANCY_FULL}, {"ITEMS_PER_STACK", ITEMS_PER_STACK},
             {"AIR", AIR},
         };
         for (const auto& [key, value] : constants) {
           lua_pushinteger(s, value);
           lua_setfield(s, g, key);
         }
         binding::push(s, mod);
         lua_setfield(s, g, "mod_id");
       }},
  };
  static_assert(std::size(STEPS) == 27 - 4, "steps 1 to 5 are one installer");
  for (const Step& step : STEPS) step.install(L, mod_id, game, slots);
}

}  // namespace vossik_core::script::lua_vm
