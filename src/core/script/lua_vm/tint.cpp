// Chunk tint and fog: `register_chunk_tint` and `register_chunk_fog`, one of each per mod, and
// the evaluation that asks every registered callback about one chunk, in registration order,
// the last readable answer winning. Nothing is kept between evaluations.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/num.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/log_target.hpp"

namespace vossik_core::script::lua_vm {

using binding::LuaError;

namespace {

constexpr std::string_view TINTERS = "vossik.chunk_tinters";
constexpr std::string_view FOGGERS = "vossik.chunk_foggers";

// One mod's registration of one callback kind: the callback is stored once under `key`,
// and the mod appended to `list`.
struct OncePerMod {
  std::string mod;
  std::string function;  // "register_chunk_tint", for messages
  std::string key;
  std::string list;

  int operator()(lua_State* L) const {
    if (lua_type(L, 1) != LUA_TFUNCTION) {
      binding::raise(L,
                     LuaError::bad_argument(1, {}, function, LuaError::from_lua(binding::kind_name(L, 1), "function")));
    }
    lua_settop(L, 1);
    check_window(L, mod);
    if (binding::push_named(L, key) == LUA_TFUNCTION) {
      binding::raise(L, fmt::format("mod `{}`: one {} per mod", mod, function));
    }
    lua_pop(L, 1);
    lua_pushvalue(L, 1);
    binding::set_named(L, key);
    if (binding::push_named(L, list) != LUA_TTABLE) {
      binding::raise(L, LuaError::from_lua(binding::kind_name(L, -1), "table"));
    }
    binding::push(L, mod);
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
    return 0;
  }
};

// The mod ids of the list table `list`, from index 1 up to the first nil; entries that do
// not read as strings are skipped, and a list that is not a table reads as empty. Raw reads.
std::vector<std::string> listed_mods(lua_State* L, std::string_view list) {
  std::vector<std::string> out;
  if (binding::push_named(L, list) != LUA_TTABLE) {
    lua_pop(L, 1);
    return out;
  }
  const int table = lua_gettop(L);
  for (lua_Integer i = 1; lua_rawgeti(L, table, i) != LUA_TNIL; ++i) {
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
      if (auto id = binding::from_lua<std::string>(L, -1)) out.push_back(std::move(*id));
    }
    lua_pop(L, 1);
  }
  lua_settop(L, table - 1);
  return out;
}

// A tint channel as a byte of 128ths: v * 128 + 0.5 clamped to 0..255 and truncated; NaN
// gives 128.
std::uint8_t tint_byte(float v) {
  const float p = v * 128.0f + 0.5f;
  if (std::isnan(p)) return 128;
  return static_cast<std::uint8_t>(std::clamp(p, 0.0f, 255.0f));
}

// The tint reader over the three results on top of the stack.
std::expected<Tint, std::string> tint_of(lua_State* L) {
  Tint out{};
  for (int i = 0; i < 3; ++i) {
    auto v = binding::from_lua<float>(L, -3 + i);
    if (!v) return std::unexpected(fmt::format("a tint is three numbers, r, g, b: {}", v.error().text()));
    out[static_cast<std::size_t>(i)] = tint_byte(*v);
  }
  return out;
}

// Field `key` of the fog table at `table` as an optional float, or the refusal.
std::expected<std::optional<float>, std::string> fog_number(lua_State* L, int table, std::string_view key) {
  auto v = binding::field<std::optional<float>>(L, table, key);
  if (!v) return std::unexpected(fmt::format("a fog's `{}` is a number", key));
  return *v;
}

// A fog height: the floor of the number as a saturated 32-bit integer; NaN is absent.
std::optional<std::int32_t> fog_height(std::optional<float> v) {
  if (!v || std::isnan(*v)) return std::nullopt;
  return num::saturating_cast<std::int32_t>(std::floor(*v));
}

// Runs fog_of over the answer on top of the stack in a protected call of its own, so that
// what the answer's metamethods raise refuses the answer instead of failing the host.
using FogRead = std::expected<proto::ChunkFog, std::string>;

// The protected body: argument 1 the result slot, argument 2 the answer.
int read_fog(lua_State* L) {
  auto* result = static_cast<FogRead*>(lua_touserdata(L, 1));
  try {
    *result = LuaVm::fog_of(L, 2);
  } catch (const std::exception& e) {
    *result = std::unexpected(std::string(e.what()));
  }
  return 0;
}

FogRead guarded_fog(lua_State* L) {
  FogRead out = std::unexpected(std::string());
  lua_pushcfunction(L, read_fog);
  lua_pushlightuserdata(L, &out);
  lua_pushvalue(L, -3);
  const int status = lua_pcall(L, 2, 0, 0);
  if (status != LUA_OK) {
    out = std::unexpected(binding::error_from_status(L, status).text());
    lua_pop(L, 1);
  }
  return out;
}

}  // namespace

void LuaVm::install_tint_registration(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  const std::string mod(mod_id);
  binding::push_closure(
      L, OncePerMod{mod, "register_chunk_tint", fmt::format("vossik.chunk_tint.{}", mod), std::string(TINTERS)});
  lua_setfield(L, game, "register_chunk_tint");
  binding::push_closure(
      L, OncePerMod{mod, "register_chunk_fog", fmt::format("vossik.chunk_fog.{}", mod), std::string(FOGGERS)});
  lua_setfield(L, game, "register_chunk_fog");
}

Tint LuaVm::colour_bytes(float r, float g, float b) {
  const auto byte = [](float v) -> std::uint8_t {
    if (std::isnan(v)) return 255;
    const float scaled = std::clamp(v, 0.0f, 1.0f) * 255.0f;
    return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
  };
  return {byte(r), byte(g), byte(b)};
}

std::expected<proto::ChunkFog, std::string> LuaVm::fog_of(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) != LUA_TTABLE) return std::unexpected("a fog is a table with a `visibility`, or nil for none");
  auto visibility = fog_number(L, idx, "visibility");
  if (!visibility) return std::unexpected(std::move(visibility).error());
  if (!*visibility || std::isnan(**visibility)) {
    return std::unexpected("a fog needs a `visibility`: how many blocks a player sees into it");
  }
  std::array<float, 3> channels{};
  constexpr std::array<std::string_view, 3> names{"r", "g", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto c = fog_number(L, idx, names[i]);
    if (!c) return std::unexpected(std::move(c).error());
    channels[i] = c->value_or(1.0f);
  }
  auto top = fog_number(L, idx, "top");
  if (!top) return std::unexpected(std::move(top).error());
  auto bottom = fog_number(L, idx, "bottom");
  if (!bottom) return std::unexpected(std::move(bottom).error());

  const Tint colour = colour_bytes(channels[0], channels[1], channels[2]);
  proto::ChunkFog fog;
  fog.red = colour[0];
  fog.green = colour[1];
  fog.blue = colour[2];
  fog.visibility = static_cast<std::uint16_t>(std::clamp(**visibility, 1.0f, 65535.0f));
  fog.top = fog_height(*top);
  fog.bottom = fog_height(*bottom);
  return fog;
}

template <class Answer, class Reader>
std::expected<std::optional<Answer>, ScriptError> LuaVm::place_answer(std::string_view label, std::string_view list,
                                                                      std::string_view key_prefix, int nresults,
                                                                      std::string_view domain, std::uint64_t seed,
                                                                      coords::ChunkPos pos, Reader&& reader) {
  std::optional<Answer> answer;
  const bool tint = label == "chunk_tint";
  const std::string_view failed_line = tint ? "disabling mod after a chunk_tint failure; the place keeps its looks"
                                            : "disabling mod after a chunk_fog failure; the place keeps its looks";
  const std::string_view refused_line =
      tint ? "disabling mod after a chunk_tint answer that is not one; the place keeps its looks"
           : "disabling mod after a chunk_fog answer that is not one; the place keeps its looks";
  const Entry entry{label, failed_line, std::nullopt};
  Failures failures;  // logged as they happen; callers read the faulted set
  auto ran = binding::protect(lua(), [&](lua_State* L) {
    for (const std::string& mod : listed_mods(L, list)) {
      const int base = lua_gettop(L);
      std::string key;
      key.reserve(key_prefix.size() + mod.size());
      key.append(key_prefix).append(mod);
      const CallStatus status = call_mod(
          mod, key, entry, nresults,
          [&](lua_State* s) {
            push_pos(s, pos, seed, domain);
            return 1;
          },
          failures);
      if (status != CallStatus::Returned) continue;
      if (!lua_isnil(L, base + 1)) {
        auto read = reader(L);
        if (read) {
          answer = std::move(*read);
        } else {
          fault(mod);
          log::error(TARGET, refused_line, {{"mod_id", mod}, {"error", read.error()}});
        }
      }
      lua_settop(L, base);
    }
  });
  if (!ran) return std::unexpected(vm_error(ran.error()));
  return answer;
}

std::expected<Tint, ScriptError> LuaVm::chunk_tint(std::string_view domain, std::uint64_t seed, coords::ChunkPos pos) {
  auto answer = place_answer<Tint>("chunk_tint", TINTERS, "vossik.chunk_tint.", 3, domain, seed, pos,
                                   [](lua_State* L) { return tint_of(L); });
  if (!answer) return std::unexpected(std::move(answer).error());
  return answer->value_or(vm::NEUTRAL_TINT);
}

std::expected<std::optional<proto::ChunkFog>, ScriptError> LuaVm::chunk_fog(std::string_view domain, std::uint64_t seed,
                                                                            coords::ChunkPos pos) {
  return place_answer<proto::ChunkFog>("chunk_fog", FOGGERS, "vossik.chunk_fog.", 1, domain, seed, pos,
                                       [](lua_State* L) { return guarded_fog(L); });
}

}  // namespace vossik_core::script::lua_vm
