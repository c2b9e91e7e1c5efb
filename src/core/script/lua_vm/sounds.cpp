// The sound family of the `game` table: `register_sound` and the read-back of registered
// sounds, `play_sound`, the cues (`bind_sound`, `cue`), the clock (`time_of_day`,
// `set_time_of_day`) and the loops (`play_loop`, `stop_loop`). Run-time functions read and
// clamp their table and hand one request to the sound access object; a message that would
// not fit one frame is refused before it is queued.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/proto/server.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/effects.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/sound.hpp"

namespace vossik_core::script::lua_vm {

using effects::need;
using effects::or_default;

namespace {

using SoundSlot = std::shared_ptr<vm::AccessSlot<sound::Access>>;
namespace server = proto::server;

// Appends the table on top of the stack to the registry list `name`, popping it.
void append_to(lua_State* L, std::string_view name) {
  push_registry_table(L, name);
  const auto next = static_cast<lua_Integer>(lua_rawlen(L, -1)) + 1;
  // The rotate puts the list below the entry, so lua_rawseti pops the entry into the list at
  // length plus one. An empty list gets it at index 1 and a list of three at index 4. The pop then
  // removes the list.
  lua_rotate(L, -2, 1);
  lua_rawseti(L, -2, next);
  lua_pop(L, 1);
}

// Answers a count: the players told, charged to the call one message of `bytes` each.
int answer_told(lua_State* L, std::uint32_t told, std::size_t bytes) {
  // The count returned to Lua is the same count the call is charged for, each message at the same
  // size. A call that tells no one is charged for zero messages.
  charge_messages(L, told, bytes);
  lua_pushinteger(L, told);
  return 1;
}

// The table at `idx`'s field `pos` as a point: required unless `optional`, then (0, 0, 0).
std::array<double, 3> pos_of(lua_State* L, int spec, bool optional) {
  std::array<double, 3> out{};
  // The pop below runs on both branches, so the field lookup leaves exactly one value on the
  // stack, present or not.
  const bool present = effects::push_table_field(L, spec, "pos");
  if (present) {
    out = effects::point_of(L, -1);
  } else if (!optional) {
    // A missing required `pos` raises the binding's conversion error, reporting nil where a table
    // was expected.
    binding::raise(L, binding::LuaError::from_lua("nil", "table"));
  }
  lua_pop(L, 1);
  return out;
}

// The rest of a play request after its sound: pos, radius, gain, entity, player.
sound::PlayRequest play_request(lua_State* L, int spec, std::string sound_id, std::string_view function) {
  sound::PlayRequest request;
  request.sound = std::move(sound_id);
  // A one-shot sound must give a position. Radius falls back to 16 and gain to 1 when absent.
  const auto pos = pos_of(L, spec, false);
  request.x = pos[0];
  request.y = pos[1];
  request.z = pos[2];
  request.radius = or_default<float>(L, spec, "radius", 16);
  request.gain = or_default<float>(L, spec, "gain", 1);
  request.entity = entity_id_in(L, spec);
  request.player = player_field(L, spec, function);
  // The raw fields pass through sound::sanitise, so `play` sizes and sends the sanitised request,
  // not what the script wrote.
  return sound::sanitise(std::move(request));
}

// Plays a checked request: refused when its message would not fit a frame, 0 with no object.
int play(lua_State* L, const SoundSlot& slot, const sound::PlayRequest& request, std::string_view function) {
  // The size is computed from the fields the server message carries, with the entity unwrapped to
  // its raw value. This happens before any player is told.
  std::optional<std::uint64_t> entity;
  if (request.entity) entity = request.entity->value;
  const std::size_t bytes = proto::encoded_size(
      server::PlaySound{request.sound, {request.x, request.y, request.z}, request.radius, request.gain, entity});
  // An oversize request raises here, so nothing is queued for it.
  effects::check_wire_size(L, function, bytes);
  // The slot may hold no access object. Then the answer is 0 players and no messages are charged.
  const std::shared_ptr<sound::Access> access = slot->get();
  return answer_told(L, access ? access->play(request) : 0, bytes);
}

int register_sound(lua_State* L, const std::string& mod) {
  // The argument must be a spec table, and check_window runs for the mod before any field is read.
  expect_spec(L, "register_sound");
  check_window(L, mod);
  const std::string written = need<std::string>(L, 1, "id");
  lua_createtable(L, 0, 5);
  const int entry = lua_gettop(L);
  // The stored id is qualified with the mod's id. registered_sounds reads these five fields back,
  // with the same defaults of gain 1 and pitch_variance 0.
  binding::push(L, qualified(L, mod, written));
  lua_setfield(L, entry, "id");
  binding::push(L, mod);
  lua_setfield(L, entry, "mod_id");
  binding::push(L, need<std::string>(L, 1, "file"));
  lua_setfield(L, entry, "file");
  lua_pushnumber(L, or_default<double>(L, 1, "gain", 1.0));
  lua_setfield(L, entry, "gain");
  lua_pushnumber(L, or_default<double>(L, 1, "pitch_variance", 0.0));
  lua_setfield(L, entry, "pitch_variance");
  // Entries are appended in call order with no duplicate check, so an id registered twice appears
  // twice in the list.
  append_to(L, "vossik.sounds");
  return 0;
}

}  // namespace

void LuaVm::install_sound(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots) {
  // Each push below shifts relative indices, so a `game` of -1 would otherwise point at the newly
  // pushed closure instead of the table.
  game = lua_absindex(L, game);
  // Each closure captures its own copy of the mod id, so `mod_id` is not read after installation.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_sound(s, mod); });
  lua_setfield(L, game, "register_sound");
  install_pictures(L, mod_id, game);
  install_hud_script(L, mod_id, game);
  // play_sound charges one spec call and resolves its sound id through colon_rule with the mod. It
  // then shares the request builder and `play` with `cue`.
  binding::push_closure(L, [mod = std::string(mod_id), slot = slots.sound](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    expect_spec(s, "play_sound");
    std::string id = effects::colon_rule(mod, need<std::string>(s, 1, "sound"));
    const sound::PlayRequest request = play_request(s, 1, std::move(id), "play_sound");
    return play(s, slot, request, "play_sound");
  });
  lua_setfield(L, game, "play_sound");
  // Installation chains: this installs the cues, which install the clock and the loops. One call
  // to install_sound therefore sets every function of the family.
  install_cues(L, mod_id, game, slots);
}

void LuaVm::install_cues(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) {
    // bind_sound takes two positional strings, not a spec table. Both are read before the window
    // check.
    const std::string cue = binding::arg<std::string>(s, 1, "bind_sound");
    const std::string sound_id = binding::arg<std::string>(s, 2, "bind_sound");
    check_window(s, mod);
    // A binding is stored like a sound: an entry table appended to the registry list that `cue`
    // scans at run time.
    lua_createtable(s, 0, 3);
    binding::push(s, effects::colon_rule(mod, cue));
    lua_setfield(s, -2, "cue");
    binding::push(s, effects::colon_rule(mod, sound_id));
    lua_setfield(s, -2, "sound");
    binding::push(s, mod);
    lua_setfield(s, -2, "mod_id");
    append_to(s, "vossik.bindings");
    return 0;
  });
  lua_setfield(L, game, "bind_sound");

  binding::push_closure(L, [slot = slots.sound](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    const std::shared_ptr<sound::Access> access = slot->get();
    // With no access object the clock reads as 0.0.
    lua_pushnumber(s, access ? static_cast<lua_Number>(access->time_of_day()) : 0.0);
    return 1;
  });
  lua_setfield(L, game, "time_of_day");

  install_clock(L, mod_id, game, slots);

  binding::push_closure(L, [mod = std::string(mod_id), slot = slots.sound](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    expect_spec(s, "cue");
    // The cue passes through the same colon_rule as bind_sound's, so a binding and a cue written
    // alike compare equal.
    const std::string cue = effects::colon_rule(mod, need<std::string>(s, 1, "cue"));
    // A cue in the engine namespace can have a sound bound to it, but a mod calling `cue` with it
    // is refused.
    if (cue.starts_with("engine:")) {
      raise_text(s, fmt::format("`{}` is the engine's to emit; a mod may bind a sound to it but not raise it", cue));
    }
    std::optional<std::string> chosen;
    push_registry_table(s, "vossik.bindings");
    const int bindings = lua_gettop(s);
    // The scan stops at the first nil index and charges one budget unit per entry. A later match
    // replaces an earlier one, so the last binding for a cue wins. A matching entry with no
    // `sound` resets the choice to none.
    for (lua_Integer i = 1; lua_rawgeti(s, bindings, i) != LUA_TNIL; ++i) {
      budget::charge(s, 1);
      if (lua_type(s, -1) == LUA_TTABLE) {
        auto bound = binding::field<std::string>(s, -1, "cue");
        if (bound && *bound == cue) {
          auto sound_id = binding::field<std::string>(s, -1, "sound");
          chosen = sound_id ? std::optional<std::string>(std::move(*sound_id)) : std::nullopt;
        }
      }
      lua_pop(s, 1);
    }
    // Pops the nil that ended the scan, then the bindings list.
    lua_pop(s, 2);
    // An unbound cue is no error: it answers 0 and charges nothing.
    if (!chosen) return answer_told(s, 0, 0);
    const sound::PlayRequest request = play_request(s, 1, std::move(*chosen), "cue");
    return play(s, slot, request, "cue");
  });
  lua_setfield(L, game, "cue");

  install_loops(L, mod_id, game, slots);
}

void LuaVm::install_clock(lua_State* L, std::string_view, int game, const vm::AccessSlots& slots) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot = slots.sound](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    // Any finite number is passed on unchanged. NaN and the infinities raise.
    const auto time = binding::arg<float>(s, 1, "set_time_of_day");
    if (!std::isfinite(time)) raise_text(s, "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN");
    const std::shared_ptr<sound::Access> access = slot->get();
    // The Lua result is true only when the access object answered a count. Only then is the call
    // charged.
    const std::optional<std::uint32_t> told = access ? access->set_time_of_day(time) : std::nullopt;
    // The clock's message, one to every player.
    if (told) charge_messages(s, *told, proto::encoded_size(server::TimeOfDay{time}));
    lua_pushboolean(s, told ? 1 : 0);
    return 1;
  });
  lua_setfield(L, game, "set_time_of_day");
}

namespace {
// The loop id qualified with the mod's id, refused past MAX_LOOP_ID bytes.
std::string loop_id(lua_State* s, const std::string& mod, const std::string& written, std::string_view function) {
  // The limit applies to the qualified id, so the mod's prefix counts toward sound::MAX_LOOP_ID.
  std::string id = qualified(s, mod, written);
  if (id.size() > sound::MAX_LOOP_ID) {
    raise_text(s, fmt::format("{}: a loop id holds at most {} bytes, and this one holds {}", function,
                              sound::MAX_LOOP_ID, id.size()));
  }
  return id;
}
}  // namespace

void LuaVm::install_loops(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id), slot = slots.sound](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    expect_spec(s, "play_loop");
    sound::LoopRequest request;
    request.id = loop_id(s, mod, need<std::string>(s, 1, "id"), "play_loop");
    request.sound = effects::colon_rule(mod, need<std::string>(s, 1, "sound"));
    request.everywhere = effects::flag(s, 1, "everywhere", false);
    // Unlike play_sound, `pos` is optional here and falls back to (0, 0, 0).
    const auto pos = pos_of(s, 1, true);
    request.x = pos[0];
    request.y = pos[1];
    request.z = pos[2];
    request.radius = or_default<float>(s, 1, "radius", 16);
    request.gain = or_default<float>(s, 1, "gain", 1);
    request.player = loop_player(s, 1, "play_loop");
    request.fade_ticks = or_default<std::uint32_t>(s, 1, "fade_ticks", 0);
    // The request is sanitised before it is sized, so the frame check sees the values that would
    // be sent.
    request = sound::sanitise_loop(std::move(request));
    const std::size_t bytes = proto::encoded_size(server::StartLoop{request.id,
                                                                    request.sound,
                                                                    {request.x, request.y, request.z},
                                                                    request.radius,
                                                                    request.gain,
                                                                    request.everywhere,
                                                                    request.fade_ticks});
    effects::check_wire_size(s, "play_loop", bytes);
    const std::shared_ptr<sound::Access> access = slot->get();
    return answer_told(s, access ? access->start_loop(request) : 0, bytes);
  });
  lua_setfield(L, game, "play_loop");

  binding::push_closure(L, [mod = std::string(mod_id), slot = slots.sound](lua_State* s) {
    budget::charge(s, charges::SPEC_CALL);
    sound::StopRequest request;
    std::string written;
    // A bare string stops the loop with fade 0 and the request's default player. A table may also
    // give `fade_ticks` and `player`. Any other type raises the usage text.
    if (lua_type(s, 1) == LUA_TSTRING) {
      written = binding::arg<std::string>(s, 1, "stop_loop");
    } else if (lua_type(s, 1) == LUA_TTABLE) {
      written = need<std::string>(s, 1, "id");
      // The fade is clamped here to sound::MAX_FADE_TICKS, so a larger value is cut to it rather
      // than refused.
      request.fade_ticks = std::min(or_default<std::uint32_t>(s, 1, "fade_ticks", 0), sound::MAX_FADE_TICKS);
      request.player = loop_player(s, 1, "stop_loop");
    } else {
      raise_text(s, "stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`");
    }
    // Both forms qualify the id through loop_id, as play_loop does. So stop_loop('x') in a mod
    // names the loop its play_loop{id = 'x'} started.
    request.id = loop_id(s, mod, written, "stop_loop");
    const std::size_t bytes = proto::encoded_size(server::StopLoop{request.id, request.fade_ticks});
    effects::check_wire_size(s, "stop_loop", bytes);
    const std::shared_ptr<sound::Access> access = slot->get();
    return answer_told(s, access ? access->stop_loop(request) : 0, bytes);
  });
  lua_setfield(L, game, "stop_loop");
}

std::vector<vm::Sound> LuaVm::registered_sounds() {
  std::vector<vm::Sound> out;
  (void)read_armed([&](lua_State* L) {
    // A missing or non-table list gives an empty vector.
    if (binding::push_named(L, "vossik.sounds") != LUA_TTABLE) return;
    const int list = lua_gettop(L);
    for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
      // Non-table entries, and entries lacking `id`, `mod_id` or `file`, are skipped. Missing gain
      // and pitch_variance fall back to 1 and 0.
      if (lua_type(L, -1) == LUA_TTABLE) {
        const int entry = lua_gettop(L);
        auto id = binding::field<std::string>(L, entry, "id");
        auto mod_id = binding::field<std::string>(L, entry, "mod_id");
        auto file = binding::field<std::string>(L, entry, "file");
        if (id && mod_id && file) {
          out.push_back(vm::Sound{std::move(*id), std::move(*mod_id), std::move(*file),
                                  binding::field<float>(L, entry, "gain").value_or(1.0F),
                                  binding::field<float>(L, entry, "pitch_variance").value_or(0.0F)});
        }
      }
      lua_pop(L, 1);
    }
  });
  return out;
}

}  // namespace vossik_core::script::lua_vm
