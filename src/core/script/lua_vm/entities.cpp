// `game.spawn_entity`, `game.despawn_entity`, `game.entity`, `game.set_entity` and
// `game.entities_in_radius`: Lua tables turned into entity records and patches, and back, through
// the entity slot. Every check runs before the entity object is called, so a raised error
// leaves the world as it was.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/detgen/trig.hpp"
#include "core/ent/access.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using EntitySlot = vm::AccessSlot<ent::access::Access>;

// Field `key` of the table at `table` when it is a table: pushed, answering true; nil or
// absent pushes nothing and answers false; anything else raises the conversion error.
bool push_subtable(lua_State* L, int table, const char* key) {
  const int type = lua_getfield(L, table, key);
  if (type == LUA_TTABLE) return true;
  if (type != LUA_TNIL) raise_not_table(L, -1);
  lua_pop(L, 1);
  return false;
}

void check_speed(lua_State* L, std::string_view function, float speed) {
  // Rejects NaN and infinities as well as out-of-range values, so `speed` ends up in 0 to
  // MAX_SPEED inclusive; the message names the calling function so both callers share this check.
  if (!std::isfinite(speed) || speed < 0.0f || speed > ent::access::MAX_SPEED) {
    raise_text(L, fmt::format("{}: `speed` is a multiplier from 0 to {}, got {}", function,
                              float_text(ent::access::MAX_SPEED), float_text(speed)));
  }
}

// The three tint bytes of the table at `table`: channels read r, g, b, an absent one 1.0.
std::array<std::uint8_t, 3> tint_bytes(lua_State* L, int table) {
  constexpr std::array<const char*, 3> CHANNELS = {"r", "g", "b"};
  std::array<std::uint8_t, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // A channel that is absent or nil reads as 1.0, so an empty table gives full white.
    const double v = binding::field_value<std::optional<double>>(L, table, CHANNELS[c]).value_or(1.0);
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) {
      raise_text(L, fmt::format("set_entity: tint.{} must be 0..=1, got {}", CHANNELS[c], float_text(v)));
    }
    // Scales to a byte and rounds to nearest: 0.5 gives 128.0, cast to 128; 1.0 gives 255.5,
    // clamped to 255.
    out[c] = static_cast<std::uint8_t>(std::clamp(v * 255.0 + 0.5, 0.0, 255.0));
  }
  return out;
}

using world_args::set_integer;
using world_args::set_number;

void push_xyz(lua_State* L, double x, double y, double z) {
  // Leaves the new {x, y, z} table on top of the stack for the caller's lua_setfield.
  lua_createtable(L, 0, 3);
  set_number(L, "x", x);
  set_number(L, "y", y);
  set_number(L, "z", z);
}

// The most fields of the table `game.entity` answers, its subtables' own counted in.
constexpr std::uint64_t ENTITY_FIELDS = 28;

// Pushes the table `game.entity` answers.
void push_entity(lua_State* L, const ent::Entity& e) {
  // Eighteen is only a size hint for the top-level fields; fields added past it still work.
  lua_createtable(L, 0, 18);
  const auto& t = e.transform;
  // A world coordinate is 16 per chunk plus the local value in thirds: chunk.x = 2 and local[0] =
  // 9 give 32 + 3 = 35.
  push_xyz(L, 16.0 * t.chunk.x + static_cast<double>(t.local[0]) / 3.0,
           16.0 * t.chunk.y + static_cast<double>(t.local[1]) / 3.0,
           16.0 * t.chunk.z + static_cast<double>(t.local[2]) / 3.0);
  lua_setfield(L, -2, "pos");
  set_number(L, "yaw", static_cast<double>(t.yaw));
  set_number(L, "pitch", static_cast<double>(t.pitch));
  // Facing is the unit vector of yaw and pitch: with both at 0 it is (0, 0, 1), and pitch scales
  // the horizontal part by its cosine.
  const float cos_pitch = detgen::trig::cos(t.pitch);
  push_xyz(L, static_cast<double>(detgen::trig::sin(t.yaw) * cos_pitch),
           static_cast<double>(detgen::trig::sin(t.pitch)), static_cast<double>(detgen::trig::cos(t.yaw) * cos_pitch));
  lua_setfield(L, -2, "facing");
  push_xyz(L, static_cast<double>(e.velocity[0]), static_cast<double>(e.velocity[1]),
           static_cast<double>(e.velocity[2]));
  lua_setfield(L, -2, "velocity");
  lua_pushboolean(L, e.on_ground ? 1 : 0);
  lua_setfield(L, -2, "on_ground");
  set_number(L, "submerged", static_cast<double>(e.submerged));
  set_number(L, "fell", static_cast<double>(e.fell));
  binding::push(L, e.source);
  lua_setfield(L, -2, "source");
  // Optional components add their fields only when present, so a Lua reader sees nil for a missing
  // model, item, owner, nametag or health.
  if (e.model) {
    binding::push(L, *e.model);
    lua_setfield(L, -2, "model");
  }
  if (e.item) {
    stack_table(L, *e.item);
    lua_setfield(L, -2, "item");
  }
  set_integer(L, "anim", e.anim);
  lua_createtable(L, 0, 3);
  constexpr std::array<const char*, 3> CHANNELS = {"r", "g", "b"};
  // Bytes go back as fractions of 255, so a tint set as 0.5 reads back as 128/255, about 0.502.
  for (std::size_t c = 0; c < 3; ++c) set_number(L, CHANNELS[c], static_cast<double>(e.tint[c]) / 255.0);
  lua_setfield(L, -2, "tint");
  if (e.owner) {
    binding::push(L, e.owner->player.to_hex());
    lua_setfield(L, -2, "owner");
  }
  if (e.nametag) {
    // A nametag is either a player's UUID or plain text, reported under different keys, so at most
    // one of the two is set.
    if (const auto* player = std::get_if<identity::PlayerUuid>(&e.nametag->value)) {
      binding::push(L, player->to_hex());
      lua_setfield(L, -2, "nametag_player");
    } else {
      binding::push(L, std::get<std::string>(e.nametag->value));
      lua_setfield(L, -2, "nametag");
    }
  }
  if (e.health) {
    set_integer(L, "health", e.health->current);
    set_integer(L, "max_health", e.health->max);
  }
}

// The entities the mods spawned, with the bytes each was charged to the host's memory
// account. A charge is given back when a mod despawns its entity, or, once the account is
// full, when the entity no longer resolves (the server removed it or froze it with its chunk).
struct Ledger {
  // Keyed by the raw entity id value; the mapped size is exactly what charge_native took for that
  // entity, so releasing it balances the account.
  std::unordered_map<std::uint64_t, std::size_t> charged;
};

constexpr const char* LEDGER = "vossik.entity_charges";
// An entry of the ledger, beside its entity's own bytes.
constexpr std::size_t LEDGER_ENTRY = 64;

Ledger& ledger_of(lua_State* L) {
  // The ledger lives in the Lua registry as userdata; the first call creates it and stores a copy,
  // leaving one reference on the stack for object_at.
  if (lua_getfield(L, LUA_REGISTRYINDEX, LEDGER) != LUA_TUSERDATA) {
    lua_pop(L, 1);
    binding::push_object(L, Ledger{});
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, LEDGER);
  }
  Ledger& ledger = binding::object_at<Ledger>(L, -1);
  lua_pop(L, 1);  // the registry keeps it
  return ledger;
}

std::size_t entity_bytes(const ent::Entity& e) {
  // Counts the fixed record, the ledger entry and every owned string: a 10-byte source plus a
  // 20-byte model gives sizeof(Entity) + 64 + 30.
  std::size_t bytes = sizeof(ent::Entity) + LEDGER_ENTRY + e.source.size();
  if (e.model) bytes += e.model->size();
  if (e.item && e.item->detail) bytes += e.item->detail->size();
  if (e.nametag) {
    if (const auto* text = std::get_if<std::string>(&e.nametag->value)) bytes += text->size();
  }
  return bytes;
}

// Gives back the charges of entities that no longer resolve; answers whether any went back.
bool sweep(lua_State* L, Ledger& ledger, ent::access::Access& store) {
  // Each ledger entry is one lookup, so the sweep is metered by the ledger's size before it walks
  // it.
  CallMeter(L, world_args::ENTITY_EXAMINED).work(ledger.charged.size());
  std::size_t freed = 0;
  for (auto it = ledger.charged.begin(); it != ledger.charged.end();) {
    // An entity that still resolves keeps its charge; erase returns the next iterator, so the walk
    // stays valid while removing.
    if (store.get(ent::EntityId{it->first})) {
      ++it;
      continue;
    }
    freed += it->second;
    it = ledger.charged.erase(it);
  }
  // Everything freed is released in one call once the walk is done.
  release_native(L, freed);
  return freed != 0;
}

void give_back(lua_State* L, ent::EntityId id) {
  Ledger& ledger = ledger_of(L);
  const auto it = ledger.charged.find(id.value);
  // Ids absent from the ledger, such as entities no mod spawned or ones a sweep already gave back,
  // are ignored.
  if (it == ledger.charged.end()) return;
  release_native(L, it->second);
  ledger.charged.erase(it);
}

int spawn_entity(lua_State* L, EntitySlot& slot, const std::string& mod) {
  budget::charge(L, charges::SPEC_CALL);
  world_args::need_table(L, 1, "spawn_entity");
  const auto store = slot.get();
  // With no entity store the call answers nil rather than raising, though the argument must still
  // be a table.
  if (!store) {
    lua_pushnil(L);
    return 1;
  }
  // `pos` is the only required field; its absence raises the same conversion error as a nil
  // argument.
  if (!push_subtable(L, 1, "pos")) {
    binding::raise(L, binding::LuaError::from_lua("nil", "table"));
  }
  const auto pos = world_args::point_of(L, -1);
  lua_pop(L, 1);
  ent::Entity e;
  e.transform = ent::component::Transform::from_world(pos[0], pos[1], pos[2]);
  e.source = mod;
  e.model = binding::field_value<std::optional<std::string>>(L, 1, "model");
  if (push_subtable(L, 1, "item")) {
    e.item = stack_of(L, -1);
    lua_pop(L, 1);
  }
  if (const auto health = binding::field_value<std::optional<std::uint32_t>>(L, 1, "health")) {
    e.health = ent::component::Health{*health, *health};
  }
  if (const auto speed = binding::field_value<std::optional<float>>(L, 1, "speed")) {
    check_speed(L, "spawn_entity", *speed);
    e.speed = *speed;
  }
  if (auto nametag = binding::field_value<std::optional<std::string>>(L, 1, "nametag")) {
    e.nametag = ent::component::Nametag::text(std::move(*nametag));
  }
  // Read after `nametag`, so when both are given the player tag replaces the text.
  if (const auto text = binding::field_value<std::optional<std::string>>(L, 1, "nametag_player")) {
    const auto player = identity::PlayerUuid::from_hex(*text);
    if (!player) raise_text(L, "nametag_player takes a player UUID in hex, as `game.entity` reports one");
    e.nametag = ent::component::Nametag::player(*player);
  }
  if (push_subtable(L, 1, "collider")) {
    const int collider = lua_gettop(L);
    // Both width and height are required once a collider table is given.
    e.collider = phys::Shape{binding::field_value<float>(L, collider, "width"),
                             binding::field_value<float>(L, collider, "height")};
    lua_pop(L, 1);
  }
  // Its first step and save come later in this tick: paid here, before its memory is held.
  budget::charge(L, charges::SPAWN_FOLLOW_UP);
  Ledger& ledger = ledger_of(L);
  ledger.charged.reserve(ledger.charged.size() + 1);  // a raise here leaves nothing charged
  const std::size_t bytes = entity_bytes(e);
  // A failed charge triggers one sweep, and the charge is retried only if the sweep freed
  // something; otherwise the spawn raises before the store is touched.
  if (!charge_native(L, bytes) && !(sweep(L, ledger, *store) && charge_native(L, bytes))) {
    raise_text(L, "spawn_entity: the mods' memory limit has no room for another entity");
  }
  const auto id = store->spawn(std::move(e));
  // When the store refuses the spawn, the bytes just charged go back and the caller gets nil
  // instead of an error.
  if (!id) {
    release_native(L, bytes);
    lua_pushnil(L);
    return 1;
  }
  // Only a spawned entity is entered in the ledger, so its charge is returned by despawn or a
  // later sweep.
  ledger.charged.insert_or_assign(id->value, bytes);
  // The id is handed to Lua as the integer holding its 64 bits, the form entity_id_of reads back.
  lua_pushinteger(L, static_cast<lua_Integer>(id->value));
  return 1;
}

int despawn_entity(lua_State* L, EntitySlot& slot) {
  budget::charge(L, charges::LOOKUP_CALL);
  const ent::EntityId id = world_args::entity_id_of(L, 1);
  const auto store = slot.get();
  // Short-circuits: with no store nothing is despawned and the answer is false.
  const bool was_there = store && store->despawn(id);
  if (was_there) give_back(L, id);
  lua_pushboolean(L, was_there ? 1 : 0);
  return 1;
}

int entity(lua_State* L, EntitySlot& slot) {
  // The whole record copied and turned into a table of some twenty fields.
  budget::charge(L, charges::SPEC_CALL + charges::instructions_for(ENTITY_FIELDS, charges::ANSWER_FIELD));
  const auto store = slot.get();
  if (!store) {
    lua_pushnil(L);
    return 1;
  }
  // The id is read only after the store check, so a missing store answers nil even for a malformed
  // id.
  const auto found = store->get(world_args::entity_id_of(L, 1));
  if (!found) {
    lua_pushnil(L);
    return 1;
  }
  push_entity(L, *found);
  return 1;
}

// The patch's tint or flash from the definition table's `tint` and `tint_ticks`.
void read_tint(lua_State* L, ent::access::Patch& patch) {
  const int type = lua_getfield(L, 2, "tint");
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return;
  }
  // `tint = false` resets to white; any other boolean falls through to the type error below.
  if (type == LUA_TBOOLEAN && lua_toboolean(L, -1) == 0) {
    patch.tint = std::array<std::uint8_t, 3>{255, 255, 255};
    lua_pop(L, 1);
    return;
  }
  if (type != LUA_TTABLE) {
    raise_text(L,
               fmt::format("set_entity: `tint` is {{ r, g, b }} in 0..=1, or false, not a {}", lua_typename(L, type)));
  }
  const auto colour = tint_bytes(L, lua_gettop(L));
  lua_pop(L, 1);
  // `tint_ticks` is consulted only when `tint` is a table; a positive count makes a timed flash,
  // capped at 65535, so 70000 becomes 65535, while zero or absent sets a lasting tint.
  const auto ticks = binding::field_value<std::optional<std::uint32_t>>(L, 2, "tint_ticks");
  if (ticks && *ticks > 0) {
    patch.flash = ent::access::Flash{colour, static_cast<std::uint16_t>(std::min<std::uint32_t>(*ticks, 65535))};
  } else {
    patch.tint = colour;
  }
}

void read_drive(lua_State* L, ent::access::Patch& patch) {
  if (!push_subtable(L, 2, "drive")) return;
  const int drive = lua_gettop(L);
  phys::Intent intent;
  if (push_subtable(L, drive, "walk")) {
    const int walk = lua_gettop(L);
    // A `walk` table needs both x and z; y is not read.
    intent.walk = {binding::field_value<float>(L, walk, "x"), binding::field_value<float>(L, walk, "z")};
    lua_pop(L, 1);
  }
  // An absent gait or "walk" leaves the intent's default gait; any other unknown text raises.
  if (const auto gait = binding::field_value<std::optional<std::string>>(L, drive, "gait")) {
    if (*gait == "sprint") {
      intent.gait = phys::Gait::Sprint;
    } else if (*gait == "sneak") {
      intent.gait = phys::Gait::Sneak;
    } else if (*gait != "walk") {
      raise_text(L, fmt::format("set_entity: unknown gait `{}`; expected walk, sprint or sneak", *gait));
    }
  }
  // A missing jump reads as false, so each drive patch states the whole intent.
  intent.jump = binding::field_value<std::optional<bool>>(L, drive, "jump").value_or(false);
  patch.drive = intent;
  lua_pop(L, 1);
}

int set_entity(lua_State* L, EntitySlot& slot) {
  // Every field is read and checked before the id is read and the patch applied, so a raise part
  // way through changes nothing.
  budget::charge(L, charges::SPEC_CALL);
  world_args::need_table(L, 2, "set_entity");
  const auto store = slot.get();
  if (!store) {
    lua_pushboolean(L, 0);
    return 1;
  }
  ent::access::Patch patch;
  if (push_subtable(L, 2, "pos")) {
    patch.pos = world_args::point_of(L, -1);
    lua_pop(L, 1);
  }
  if (push_subtable(L, 2, "velocity")) {
    const int v = lua_gettop(L);
    patch.velocity =
        std::array<float, 3>{binding::field_value<float>(L, v, "x"), binding::field_value<float>(L, v, "y"),
                             binding::field_value<float>(L, v, "z")};
    lua_pop(L, 1);
  }
  patch.yaw = binding::field_value<std::optional<float>>(L, 2, "yaw");
  patch.pitch = binding::field_value<std::optional<float>>(L, 2, "pitch");
  // Patch fields left empty here leave the entity's values unchanged when patched.
  patch.health = binding::field_value<std::optional<std::uint32_t>>(L, 2, "health");
  if (const auto speed = binding::field_value<std::optional<float>>(L, 2, "speed")) {
    check_speed(L, "set_entity", *speed);
    patch.speed = *speed;
  }
  read_tint(L, patch);
  patch.anim = binding::field_value<std::optional<std::uint8_t>>(L, 2, "anim");
  read_drive(L, patch);
  const ent::EntityId id = world_args::entity_id_of(L, 1);
  // The answer is false when the id does not resolve or the store rejects the patch.
  lua_pushboolean(L, store->patch(id, patch) ? 1 : 0);
  return 1;
}

int entities_in_radius(lua_State* L, EntitySlot& slot) {
  budget::charge(L, charges::LOOKUP_CALL);
  world_args::need_table(L, 1, "entities_in_radius");
  // All three arguments are checked before the store is asked, so bad arguments raise even with no
  // store.
  const double radius = binding::arg<double>(L, 2, "entities_in_radius");
  auto source = binding::arg<std::optional<std::string>>(L, 3, "entities_in_radius");
  const auto store = slot.get();
  if (!store) {
    lua_newtable(L);
    return 1;
  }
  const auto centre = world_args::point_of(L, 1);
  const auto [ids, walked] = store->within(centre, radius, std::move(source));
  // The walk visited every slot of the store, however few entities it found.
  budget::charge(L, charges::instructions_for(walked, charges::ENTITY_SLOT));
  CallMeter(L, world_args::ENTITY_EXAMINED).work(ids.size());
  // The size hint is capped at 1 << 20 (1048576) so a huge result cannot request an oversized
  // preallocation; the table still grows past it.
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(ids.size(), 1 << 20)), 0);
  lua_Integer i = 0;
  for (const ent::EntityId id : ids) {
    lua_pushinteger(L, static_cast<lua_Integer>(id.value));
    // Ids fill a 1-based sequence in the order the store returned them.
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

}  // namespace

void LuaVm::entity_lifecycle(lua_State* L, std::string_view mod_id, int game, const std::shared_ptr<EntitySlot>& slot) {
  // Made absolute because each pushed closure shifts relative indices.
  game = lua_absindex(L, game);
  // The mod id is copied into a string the closure owns, and each closure holds its own shared_ptr
  // to the slot, so they stay valid after this call returns.
  binding::push_closure(L, [slot, mod = std::string(mod_id)](lua_State* s) { return spawn_entity(s, *slot, mod); });
  lua_setfield(L, game, "spawn_entity");
  binding::push_closure(L, [slot](lua_State* s) { return despawn_entity(s, *slot); });
  lua_setfield(L, game, "despawn_entity");
}

void LuaVm::entity_queries(lua_State* L, int game, const std::shared_ptr<EntitySlot>& slot) {
  // Made absolute for the same reason: the pushes below move a negative index.
  game = lua_absindex(L, game);
  binding::push_closure(L, [slot](lua_State* s) { return entity(s, *slot); });
  lua_setfield(L, game, "entity");
  binding::push_closure(L, [slot](lua_State* s) { return set_entity(s, *slot); });
  lua_setfield(L, game, "set_entity");
  binding::push_closure(L, [slot](lua_State* s) { return entities_in_radius(s, *slot); });
  lua_setfield(L, game, "entities_in_radius");
}

}  // namespace vossik_core::script::lua_vm
