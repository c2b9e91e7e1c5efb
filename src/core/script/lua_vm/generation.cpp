// Chunk generation in the host: `register_on_generate`, the generation context read from the
// registry, `generate_chunk` with its routing by domain, and `set_world_seed`.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <optional>

#include "core/log.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"
#include "core/script/lua_vm/log_target.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// Registry key of the kept generation context: the address of this object. Its value is a
// userdata holding a ContextSlot, so the context lives and dies with the state.
const char context_key = 0;
const char context_slot_class = 0;

struct ContextSlot {
  std::shared_ptr<const GenerationContext> context;
};

int collect_slot(lua_State* L) {
  if (auto* slot = static_cast<ContextSlot*>(lua_touserdata(L, 1))) {
    slot->~ContextSlot();
    ::new (slot) ContextSlot{};  // a second finaliser call finds it empty
  }
  return 0;
}

// A Lua sequence element (or table value) at the top, read as a string as Lua converts: a
// string as it is, a number as its text; nothing for any other value.
std::optional<std::string> text_at_top(lua_State* L) {
  const int type = lua_type(L, -1);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::nullopt;
  auto text = binding::from_lua<std::string>(L, -1);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The rules table of the block whose id is at `key` (an index) in the rules table at
// `rules`, pushed; answers whether it is a table (anything else is pushed too).
bool push_rules(lua_State* L, int rules, int key) {
  lua_pushvalue(L, key);
  return lua_rawget(L, rules) == LUA_TTABLE;
}

// Calls `f(material, key index)` for every pair of `vossik.blocks` that reads as (string,
// MaterialId), with the rules table (or nil) at `rules`. Raw reads only: no mod code runs.
template <class F>
void for_each_block(lua_State* L, F&& f) {
  const int top = lua_gettop(L);
  const int blocks = top + 1, rules = top + 2;
  if (binding::push_named(L, "vossik.blocks") != LUA_TTABLE ||
      binding::push_named(L, "vossik.block_rules") != LUA_TTABLE) {
    lua_settop(L, top);
    return;
  }
  lua_pushnil(L);
  while (lua_next(L, blocks) != 0) {
    const int key = lua_gettop(L) - 1;
    const auto material = binding::from_lua<MaterialId>(L, -1);
    if (lua_type(L, key) == LUA_TSTRING && material) {
      const int value = lua_gettop(L);
      if (push_rules(L, rules, key)) f(*material, value + 1);
      lua_settop(L, value);
    }
    lua_pop(L, 1);
  }
  lua_settop(L, top);
}

// Raw read of field `name` of the table at `table`, pushed; answers its type.
int raw_field(lua_State* L, int table, const char* name) {
  table = lua_absindex(L, table);
  lua_pushstring(L, name);
  return lua_rawget(L, table);
}

std::map<MaterialId, std::uint32_t> read_shapes(lua_State* L) {
  std::map<MaterialId, std::uint32_t> out;
  for_each_block(L, [&](MaterialId material, int rules) {
    if (raw_field(L, rules, "shape") == LUA_TNUMBER && lua_isinteger(L, -1)) {
      const lua_Integer shape = lua_tointeger(L, -1);
      if (shape != static_cast<lua_Integer>(block::FULL_MASK) && std::in_range<std::uint32_t>(shape)) {
        out[material] = static_cast<std::uint32_t>(shape);
      }
    }
    lua_pop(L, 1);
  });
  return out;
}

std::map<std::string, fluid::FluidId, std::less<>> read_fluid_ids(lua_State* L) {
  std::map<std::string, fluid::FluidId, std::less<>> out;
  if (binding::push_named(L, "vossik.fluid_ids") != LUA_TTABLE) {
    lua_pop(L, 1);
    return out;
  }
  const int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      auto name = binding::from_lua<std::string>(L, -2);
      auto id = binding::from_lua<fluid::FluidId>(L, -1);
      if (name && id) out.emplace(std::move(*name), *id);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return out;
}

// The generators of a domain as (mod id, registry key of the function), or the error that
// the routing table cannot be read.
std::expected<std::vector<std::pair<std::string, std::string>>, binding::LuaError> generators_of(
    lua_State* L, std::string_view domain) {
  std::vector<std::pair<std::string, std::string>> list;
  if (domain == "overworld") {
    if (binding::push_named(L, "vossik.generators") != LUA_TTABLE) {
      return std::unexpected(binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
    }
    const int table = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, table, i) != LUA_TNIL; ++i) {
      if (auto id = text_at_top(L)) {
        std::string key = fmt::format("vossik.on_generate.{}", *id);
        list.emplace_back(std::move(*id), std::move(key));
      }
      lua_pop(L, 1);
    }
    lua_settop(L, table - 1);
    return list;
  }
  if (binding::push_named(L, "vossik.domain_generators") != LUA_TTABLE) {
    return std::unexpected(binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
  }
  const std::string_view base = domain.substr(0, domain.find('/'));
  binding::push(L, base);
  lua_rawget(L, -2);
  if (auto owner = text_at_top(L)) list.emplace_back(std::move(*owner), fmt::format("vossik.domain_generate.{}", base));
  lua_pop(L, 2);
  return list;
}

}  // namespace

void push_pos(lua_State* L, coords::ChunkPos pos, std::uint64_t seed, std::string_view domain) {
  lua_createtable(L, 0, 5);
  lua_pushinteger(L, pos.x);
  lua_setfield(L, -2, "x");
  lua_pushinteger(L, pos.y);
  lua_setfield(L, -2, "y");
  lua_pushinteger(L, pos.z);
  lua_setfield(L, -2, "z");
  lua_pushinteger(L, static_cast<lua_Integer>(seed));  // the same 64 bits, signed
  lua_setfield(L, -2, "seed");
  binding::push(L, domain);
  lua_setfield(L, -2, "domain");
}

// ---- register_on_generate ----

void LuaVm::install_generate_registration(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  binding::push_closure(
      L, [mod = std::string(mod_id), key = fmt::format("vossik.on_generate.{}", mod_id)](lua_State* s) {
        if (lua_type(s, 1) != LUA_TFUNCTION) {
          binding::raise(
              s, binding::LuaError::bad_argument(1, {}, "register_on_generate",
                                                 binding::LuaError::from_lua(binding::kind_name(s, 1), "function")));
        }
        check_window(s, mod);
        lua_pushvalue(s, 1);
        binding::set_named(s, key);
        // One listing per mod: a second registration replaces the function and keeps the entry.
        if (binding::push_named(s, "vossik.generators") != LUA_TTABLE) {
          binding::raise(s, binding::LuaError::from_lua(binding::kind_name(s, -1), "table"));
        }
        const int list = lua_gettop(s);
        const auto n = static_cast<lua_Integer>(lua_rawlen(s, list));
        for (lua_Integer i = 1; i <= n; ++i) {
          lua_rawgeti(s, list, i);
          const auto id = text_at_top(s);
          lua_pop(s, 1);
          if (id == mod) return 0;
        }
        binding::push(s, mod);
        lua_rawseti(s, list, n + 1);
        return 0;
      });
  lua_setfield(L, game, "register_on_generate");
}

// ---- The generation context ----

std::map<MaterialId, std::uint32_t> LuaVm::whole_shapes() const {
  std::map<MaterialId, std::uint32_t> out;
  (void)binding::protect(lua(), [&](lua_State* L) { out = read_shapes(L); });
  return out;
}

std::shared_ptr<const GenerationContext> LuaVm::generation_context() {
  lua_State* L = lua();
  std::shared_ptr<const GenerationContext> kept;
  bool frozen = false;
  (void)binding::protect(L, [&](lua_State* s) {
    if (lua_rawgetp(s, LUA_REGISTRYINDEX, &context_key) == LUA_TUSERDATA) {
      kept = static_cast<ContextSlot*>(lua_touserdata(s, -1))->context;
    }
    frozen = is_frozen(s);
  });
  if (kept) return kept;

  auto context = std::make_unique<GenerationContext>();
  (void)binding::protect(L, [&](lua_State* s) { context->fluid_ids = read_fluid_ids(s); });
  context->shapes = whole_shapes();
  context->passable = passable_materials();
  std::sort(context->passable.begin(), context->passable.end());
  // Charged once, whoever holds it, and given back when the last holder lets it go.
  const std::size_t bytes = sizeof(GenerationContext) + context->heap_bytes();
  charge_native_unchecked(L, bytes);
  std::shared_ptr<const GenerationContext> shared(context.release(), [L, bytes](const GenerationContext* c) {
    release_native(L, bytes);
    delete c;
  });
  if (!frozen) return shared;
  // Kept in the registry, so it lives no longer than the state it was read from.
  (void)binding::protect(L, [&](lua_State* s) {
    auto* slot = static_cast<ContextSlot*>(lua_newuserdatauv(s, sizeof(ContextSlot), 0));
    ::new (slot) ContextSlot{};
    if (lua_rawgetp(s, LUA_REGISTRYINDEX, &context_slot_class) != LUA_TTABLE) {
      lua_pop(s, 1);
      lua_createtable(s, 0, 2);
      lua_pushcfunction(s, collect_slot);
      lua_setfield(s, -2, "__gc");
      lua_pushboolean(s, 0);
      lua_setfield(s, -2, "__metatable");
      lua_pushvalue(s, -1);
      lua_rawsetp(s, LUA_REGISTRYINDEX, &context_slot_class);
    }
    lua_setmetatable(s, -2);
    slot->context = shared;
    lua_rawsetp(s, LUA_REGISTRYINDEX, &context_key);
  });
  return shared;
}

void LuaVm::invalidate_generation_context() {
  auto cleared = binding::protect(lua(), [](lua_State* L) {
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &context_key);
  });
  // Setting an existing registry key to nil allocates nothing; this cannot fail.
  (void)cleared;
}

// ---- generate_chunk and set_world_seed ----

std::expected<GeneratedChunk, ScriptError> LuaVm::generate_chunk(std::string_view domain, std::uint64_t seed,
                                                                 coords::ChunkPos pos, MaterialId start) {
  std::optional<ScriptError> failure;
  std::optional<GeneratedChunk> out;
  auto context = generation_context();
  auto ran = binding::protect(lua(), [&](lua_State* L) {
    handle::make(L, BufferHandle{detgen::buffer::ChunkBuffer(pos, start), std::move(context), seed});
    const int buffer = lua_gettop(L);
    auto generators = generators_of(L, domain);
    if (!generators) {
      failure = vm_error(generators.error());
      return;
    }
    for (const auto& [mod, key] : *generators) {
      if (is_faulted(mod)) continue;
      binding::push_message_handler(L);
      if (binding::push_named(L, key) != LUA_TFUNCTION) {
        failure = vm_error(binding::LuaError::from_lua(binding::kind_name(L, -1), "function"));
        return;
      }
      lua_pushvalue(L, buffer);
      push_pos(L, pos, seed, domain);
      const ModTimer timer(*this, mod);
      auto called = call_prepared(2, 0);
      if (called) continue;
      ScriptError error = classify(called.error(), mod, "on_generate");
      fault(mod);
      log::error(TARGET, "disabling mod after generation failure", {{"mod_id", mod}, {"error", error.message()}});
      failure = std::move(error);
      return;
    }
    // The handle stays with Lua: a mod may have kept it, and its later writes reach nothing.
    auto block = handle::to_block<BufferHandle>(L, buffer);
    if (!block) binding::raise(L, block.error());
    const handle::BorrowGuard<BufferHandle, false> result(L, *block);
    out.emplace(GeneratedChunk{result->buffer.to_chunk(), result->buffer.fluid()});
  });
  if (!ran) return std::unexpected(vm_error(ran.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return std::move(*out);
}

void LuaVm::set_world_seed(std::uint64_t seed) {
  world_seed()->set(seed);
  for (const auto& [mod, env] : environments()) {
    auto set = binding::protect(lua(), [&](lua_State* L) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, env);
      if (lua_type(L, -1) != LUA_TTABLE)
        binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
      // Raw access: no metamethod a mod set on its environment or `game` runs here.
      if (raw_field(L, -1, "game") != LUA_TTABLE) {
        binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
      }
      lua_pushstring(L, "world_seed");
      lua_pushinteger(L, static_cast<lua_Integer>(seed));
      lua_rawset(L, -3);
    });
    if (!set) {
      log::error(TARGET, fmt::format("could not install the world seed: {}", set.error().text()), {{"mod_id", mod}});
    }
  }
}

}  // namespace vossik_core::script::lua_vm
