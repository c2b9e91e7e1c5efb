// `game.stars`, `game.world_position`, `game.look_direction` and `game.star_in_view`: the
// sky geometry of the world seed, and where a player looks in it. The slots and cells are
// locked one after another, never two at once.
#include "core/script/lua_vm/stars.hpp"

#include <lauxlib.h>

#include "core/domain.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/world_args.hpp"
#include "core/sight.hpp"
#include "core/sound.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// Registry key shared by keep_star_host, which stores the host's StarHost under it, and star_host,
// which reads it back; the tests read the same literal from the registry, so all of these must
// change together.
constexpr const char* STAR_HOST = "vossik.star_host";

// The host's star state, or none on a state that was not given one.
std::optional<StarHost> star_host(lua_State* L) {
  // lua_getfield pushes a value even when the key is unset, so the pop below runs on both paths
  // and leaves the stack as it was. StarHost holds only shared pointers, so the returned value
  // shares the seed cell and the cache with the registry's object.
  std::optional<StarHost> out;
  if (lua_getfield(L, LUA_REGISTRYINDEX, STAR_HOST) == LUA_TUSERDATA) out = binding::object_at<StarHost>(L, -1);
  lua_pop(L, 1);
  return out;
}

using world_args::set_integer;
using world_args::set_number;

// Rounds up, so any nonzero count costs at least one instruction: 2048 stars cost (2048 + 15) / 16
// = 128, 17 stars cost 2, and 0 stars cost nothing.
void charge_stars(lua_State* L, std::size_t stars) {
  budget::charge(L, (stars + STARS_PER_INSTRUCTION - 1) / STARS_PER_INSTRUCTION);
}

}  // namespace

// Each call pushes a fresh StarCache, so the next install_stars starts with an empty cache.
// Closures that an earlier install_stars made keep the cache they captured.
void keep_star_host(lua_State* L, SeedCell seed) {
  binding::push_object(L, StarHost{std::move(seed), std::make_shared<StarCache>()});
  lua_setfield(L, LUA_REGISTRYINDEX, STAR_HOST);
}

// The seed is read from the cell before the cache lock is taken. With a null cell or no seed yet,
// the answer is none and nothing is charged. The returned pair shares the catalogue through its
// shared pointer, so a caller can keep using a catalogue that a later seed has replaced in the
// cache.
std::optional<std::pair<std::uint64_t, Catalog>> catalog_of(lua_State* L, const SeedCell& cell, StarCache& cache) {
  const std::optional<std::uint64_t> seed = cell ? cell->get() : std::nullopt;
  if (!seed) return std::nullopt;
  std::lock_guard lock(cache.mutex);
  // The catalogue is rebuilt when nothing is built or it was built for another seed, and only this
  // rebuild is charged. The test sees a new pointer after set_world_seed(SEED + 1) and the same
  // pointer on a repeat call.
  if (!cache.built || cache.built->first != *seed) {
    charge_stars(L, sky::STAR_COUNT);
    cache.built.emplace(*seed, std::make_shared<const std::vector<sky::StarRecord>>(sky::star_catalog(*seed)));
  }
  return cache.built;
}

// This takes the same mutex as catalog_of, so a caller must not hold it when calling here.
// star_in_view calls catalog_of first and lets it return before calling this. Unlike the
// catalogue, the position is never charged.
sky::UniversalPos position_of(std::uint64_t seed, StarCache& cache) {
  std::lock_guard lock(cache.mutex);
  if (!cache.position || cache.position->first != seed) cache.position.emplace(seed, sky::world_position(seed));
  return cache.position->second;
}

// `slot` is dereferenced unchecked, so it must not be null. The shared pointer returned by get
// keeps the sight object alive for the gaze call even if the slot is emptied meanwhile.
std::optional<std::pair<std::string, std::array<float, 3>>> gaze_of(
    const std::shared_ptr<vm::AccessSlot<sight::Access>>& slot, const identity::PlayerUuid& player) {
  const std::shared_ptr<sight::Access> sight = slot->get();
  if (!sight) return std::nullopt;
  return sight->gaze(player);
}

void LuaVm::install_stars(lua_State* L, int game, const vm::AccessSlots& slots) {
  // Made absolute because every push_closure below pushes a value, which would shift a negative
  // index away from the game table.
  game = lua_absindex(L, game);
  // With no host in the registry, the seed stays null, so stars, world_position and star_in_view
  // answer nil; the cache is then a private one.
  const std::optional<StarHost> host = star_host(L);
  const SeedCell seed = host ? host->seed : nullptr;
  const std::shared_ptr<StarCache> cache = host ? host->cache : std::make_shared<StarCache>();

  binding::push_closure(L, [seed, cache](lua_State* s) {
    // Charged before the seed is checked, so even a nil answer costs the call.
    budget::charge(s, charges::LOOKUP_CALL);
    const auto catalog = catalog_of(s, seed, *cache);
    if (!catalog) {
      lua_pushnil(s);
      return 1;
    }
    const std::vector<sky::StarRecord>& stars = *catalog->second;
    // Each star is an entry of the answer, a table of six fields.
    budget::charge(s, charges::instructions_for(stars.size(), charges::ANSWER_ENTRY) +
                          charges::instructions_for(stars.size() * 6, charges::ANSWER_FIELD));
    // Everything is charged before the first table is made. For 2048 stars that is 2048 entries
    // plus 12288 fields, so an over-budget call raises before any allocation. The array part is
    // sized up front.
    lua_createtable(s, static_cast<int>(stars.size()), 0);
    lua_Integer i = 0;
    for (const sky::StarRecord& star : stars) {
      lua_createtable(s, 0, 6);
      set_integer(s, "id", star.id);
      set_integer(s, "x", star.position.x);
      set_integer(s, "y", star.position.y);
      set_integer(s, "z", star.position.z);
      set_number(s, "magnitude", static_cast<double>(star.magnitude));
      set_number(s, "warmth", static_cast<double>(star.warmth));
      // Indexes run from 1, so the last star of a 2048-star catalogue sits at index 2048, as the
      // test reads it.
      lua_rawseti(s, -2, ++i);
    }
    return 1;
  });
  lua_setfield(L, game, "stars");

  binding::push_closure(L, [seed, cache](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    // The seed is read directly instead of through catalog_of, so world_position never builds the
    // catalogue or pays for it.
    const std::optional<std::uint64_t> known = seed ? seed->get() : std::nullopt;
    if (!known) {
      lua_pushnil(s);
      return 1;
    }
    const sky::UniversalPos at = position_of(*known, *cache);
    lua_createtable(s, 0, 3);
    set_integer(s, "x", at.x);
    set_integer(s, "y", at.y);
    set_integer(s, "z", at.z);
    return 1;
  });
  lua_setfield(L, game, "world_position");

  // Captures only the sight slot, so look_direction answers without a world seed, as the test
  // checks. check_text_arg rejects a non-string first. player_of then raises for text that is not
  // a player id, with the "takes a player UUID in hex" message.
  binding::push_closure(L, [sight = slots.sight](lua_State* s) {
    budget::charge(s, charges::LOOKUP_CALL);
    binding::check_text_arg(s, 1, "look_direction");
    const identity::PlayerUuid player = world_args::player_of(s, 1, "look_direction");
    const auto gaze = gaze_of(sight, player);
    if (!gaze) {
      lua_pushnil(s);
      return 1;
    }
    // The float components are widened to double, so 0 and -1 print as 0.0 and -1.0 in Lua. The
    // domain string is the gaze's first member.
    lua_createtable(s, 0, 4);
    set_number(s, "x", static_cast<double>(gaze->second[0]));
    set_number(s, "y", static_cast<double>(gaze->second[1]));
    set_number(s, "z", static_cast<double>(gaze->second[2]));
    binding::push(s, gaze->first);
    lua_setfield(s, -2, "domain");
    return 1;
  });
  lua_setfield(L, game, "look_direction");

  binding::push_closure(L,
                        [sight = slots.sight, seed, cache, domains = slots.domain, sound = slots.sound](lua_State* s) {
                          // Costs SPEC_CALL rather than LOOKUP_CALL. The gaze is checked before
                          // the catalogue, so a disconnected player gets nil without a catalogue
                          // build or its charge.
                          budget::charge(s, charges::SPEC_CALL);
                          binding::check_text_arg(s, 1, "star_in_view");
                          const identity::PlayerUuid player = world_args::player_of(s, 1, "star_in_view");
                          const auto gaze = gaze_of(sight, player);
                          if (!gaze) {
                            lua_pushnil(s);
                            return 1;
                          }
                          const auto catalog = catalog_of(s, seed, *cache);
                          if (!catalog) {
                            lua_pushnil(s);
                            return 1;
                          }
                          // A domain without a place of its own sits where the world sits.
                          std::optional<sky::UniversalPos> origin;
                          // When the domain slot is empty or the domain has no position of its
                          // own, origin stays unset and the fallback below applies.
                          if (const std::shared_ptr<domain::Access> access = domains->get()) {
                            if (const auto own = access->position_of(gaze->first))
                              origin = sky::UniversalPos{own->x, own->y, own->z};
                          }
                          // Uses the catalogue's own seed (catalog->first), so the origin and the
                          // stars always come from the same seed even if the cell changed between
                          // reads.
                          if (!origin) origin = position_of(catalog->first, *cache);
                          const std::shared_ptr<sound::Access> clock = sound->get();
                          // With no sound object the time is 0, which is what the test expects
                          // before set_sound_access.
                          const float time = clock ? clock->time_of_day() : 0.0F;
                          // The whole catalogue is charged per star tested, before the search. The
                          // charge does not depend on where a match is found.
                          budget::charge(s, charges::instructions_for(catalog->second->size(), charges::STAR_TESTED));
                          const auto seen = sky::star_in_view(*catalog->second, *origin, gaze->second, time);
                          if (!seen) {
                            lua_pushnil(s);
                            return 1;
                          }
                          // The answer holds only the star's id and its alignment; the star's
                          // other data comes from game.stars by id.
                          lua_createtable(s, 0, 2);
                          set_integer(s, "id", seen->id);
                          set_number(s, "alignment", static_cast<double>(seen->alignment));
                          return 1;
                        });
  lua_setfield(L, game, "star_in_view");
}

}  // namespace vossik_core::script::lua_vm
