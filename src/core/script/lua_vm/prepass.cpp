// The world pre-pass and the world's stored maps: installing the stored maps into the host,
// running every mod's pre-pass once under a large budget, and copying every map back out.
// Handing the fluid ids to the host sits here too: start-up gives both before any chunk is
// generated.
#include <fmt/format.h>
#include <lauxlib.h>

#include <limits>

#include "core/log.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/lua_vm/map_handle.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// How many call budgets one pre-pass may spend.
constexpr std::uint64_t PRE_PASS_CALLS = 1024;

}  // namespace

std::uint32_t LuaVm::pre_pass_budget(std::uint32_t budget) {
  const std::uint64_t limit = std::uint64_t{budget} * PRE_PASS_CALLS;
  return limit > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(limit);
}

void LuaVm::load_maps(std::vector<StoredMap> maps) {
  lua_State* L = lua();
  auto readable = binding::protect(L, [](lua_State* s) { return binding::push_named(s, "vossik.maps") == LUA_TTABLE; });
  if (!readable || !*readable) return;
  // Every Lua value is made first, each map standing in as a single sample; the samples come
  // in afterwards, charged past the limit if need be: the world's maps are part of the world,
  // and a limit reached by one of them must not keep the next one out.
  std::vector<std::pair<std::shared_ptr<SharedMap>, detgen::map::Map>> filled;
  filled.reserve(maps.size());
  for (StoredMap& stored : maps) {
    auto installed = binding::protect(L, [&](lua_State* s) {
      binding::push_named(s, "vossik.maps");
      const int table = lua_gettop(s);
      detgen::map::Map stand_in;
      stand_in.samples.assign(1, 0.0f);
      auto made = MapHandle::create(s, std::move(stand_in), false);
      if (!made) handle::raise_out_of_memory(s);
      std::shared_ptr<SharedMap> shared = made->map;
      binding::push(s, map_key(stored.mod_id, stored.name));
      handle::make(s, std::move(*made));
      lua_rawset(s, table);
      return shared;
    });
    if (!installed) {
      log::error(TARGET, fmt::format("could not install a saved map: {}", installed.error().text()),
                 {{"mod_id", stored.mod_id}, {"name", stored.name}});
      continue;
    }
    filled.emplace_back(std::move(*installed), std::move(stored.map));
  }
  for (auto& [shared, map] : filled) shared->replace_unchecked(std::move(map));
}

std::expected<Failures, ScriptError> LuaVm::world_init() {
  lua_State* L = lua();
  auto listed = binding::protect(L, [](lua_State* s) {
    std::vector<std::string> mods;
    if (binding::push_named(s, "vossik.world_init") != LUA_TTABLE) {
      binding::raise(s, binding::LuaError::from_lua(binding::kind_name(s, -1), "table"));
    }
    const int table = lua_gettop(s);
    for (lua_Integer i = 1; lua_rawgeti(s, table, i) != LUA_TNIL; ++i) {
      if (lua_type(s, -1) == LUA_TSTRING) mods.push_back(*binding::from_lua<std::string>(s, -1));
      lua_pop(s, 1);
    }
    return mods;
  });
  if (!listed) return std::unexpected(vm_error(listed.error()));

  const Entry entry{"on_world_init", "disabling mod after a world pre-pass failure", pre_pass_budget(budget())};
  Failures failures;
  auto ran = binding::protect(L, [&](lua_State*) {
    for (const std::string& mod : *listed) {
      // A stop asked for ends the run: the caller stores nothing of a pre-pass cut short.
      if (call_mod(mod, fmt::format("vossik.on_world_init.{}", mod), entry, 0, failures) == CallStatus::Stopped) break;
    }
  });
  if (!ran) return std::unexpected(vm_error(ran.error()));
  return failures;
}

std::vector<StoredMap> LuaVm::take_maps() {
  std::vector<StoredMap> out;
  auto walked = binding::protect(lua(), [&](lua_State* L) {
    if (binding::push_named(L, "vossik.maps") != LUA_TTABLE) return;
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING) {
        std::size_t len = 0;
        const char* data = lua_tolstring(L, -2, &len);
        const std::string_view key(data, len);
        const auto cut = key.find(MAP_KEY_SEPARATOR);
        auto block = handle::to_block<MapHandle>(L, -1);
        if (cut != std::string_view::npos && block && !(*block)->header.destructed) {
          const MapHandle& h = (*block)->value();
          const LockedMap m = h.locked();
          out.push_back(StoredMap{std::string(key.substr(0, cut)), std::string(key.substr(cut + 1)), *m});
        }
      }
      lua_pop(L, 1);
    }
  });
  if (!walked) log::error(TARGET, fmt::format("could not copy every map out: {}", walked.error().text()));
  return out;
}

void LuaVm::set_fluid_ids(const std::vector<std::pair<std::string, fluid::FluidId>>& ids) {
  lua_State* L = lua();
  int table_ref = LUA_NOREF;
  auto made = binding::protect(L, [&](lua_State* s) {
    lua_createtable(s, 0, static_cast<int>(std::min<std::size_t>(ids.size(), 255)));
    table_ref = luaL_ref(s, LUA_REGISTRYINDEX);
  });
  if (!made) {
    log::error(TARGET, fmt::format("could not record the fluid ids: {}", made.error().text()));
    return;
  }
  for (const auto& [name, id] : ids) {
    auto set = binding::protect(L, [&](lua_State* s) {
      lua_rawgeti(s, LUA_REGISTRYINDEX, table_ref);
      binding::push(s, name);
      lua_pushinteger(s, id);
      lua_rawset(s, -3);
    });
    if (!set) log::error(TARGET, fmt::format("could not record a fluid id: {}", set.error().text()), {{"name", name}});
  }
  auto stored = binding::protect(L, [&](lua_State* s) {
    lua_rawgeti(s, LUA_REGISTRYINDEX, table_ref);
    binding::set_named(s, "vossik.fluid_ids");
  });
  luaL_unref(L, LUA_REGISTRYINDEX, table_ref);
  if (!stored) log::error(TARGET, fmt::format("could not install the fluid ids: {}", stored.error().text()));
  // Chunk generation reads the fluid names from its kept context.
  invalidate_generation_context();
}

}  // namespace vossik_core::script::lua_vm
