// A mod that loops on one `game` function per global, for the tests and the benchmark that
// show what a call of each function that reaches the world, a player or the presentation
// slots costs the calling mod. The mod runs in a VM wired to the server's own access objects
// over a tick environment, as the simulation thread wires them: 16 players stand on a floor
// of resident chunks near the origin, 4,000 mobs stand far away, and the world is lent to
// the scripts around every call as the tick lends it around a hook. A spawned entity's first
// step and save run in the measured time of the call that spawned it, as they would later in
// the same tick.
#pragma once

#include <fmt/format.h>
#include <lua.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/block.hpp"
#include "core/chunk.hpp"
#include "core/ent/entity.hpp"
#include "core/log.hpp"
#include "core/material.hpp"
#include "core/persist/open.hpp"
#include "core/script/host.hpp"
#include "core/script/lua_vm.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/world_steps.hpp"
#include "server/lease/lease.hpp"

namespace vossik_server::handle::world_calls {

// The functions, each a global of the mod that loops on one call until its budget stops it;
// `plain` spends its budget on plain instructions, and `usable` returns after a little plain
// work and two world calls. `P` is a connected player, `E` a mob beside the players.
inline constexpr const char* WORLD_MOD = R"lua(
game.register_sound{id = 'ping', file = 'sounds/ping.wav'}
game.bind_sound('bench:boom', 'bench:ping')
local here = {x = 8.5, y = 4, z = 8.5}
local ahead = {x = 8.5 + 64, y = 4, z = 8.5}
local far = {x = 1000000, y = 4, z = 1000000}
local stone = {material = 2, count = 1}
local hash = ('ab'):rep(32)
local cell = {material = 2, shape = 1, units = 4294967295}
local labelled = {material = 2, shape = 1, units = 4294967295, detail = ('d'):rep(256)}
function setup()
  P = players[1]
  E = game.spawn_entity{pos = {x = 10.5, y = 4, z = 10.5}, collider = {width = 2, height = 3}}
  local cover = {}
  for i = 1, 256 do cover[i] = (i % 7) / 7 end
  clouds = {cover = 0.5, darkness = 0.2, map = {origin = {x = 0, z = 0}, cell = 64, size = 16, cover = cover,
            darkness = cover, stratocumulus = cover, altocumulus = cover, cumulonimbus = cover}}
  local children = {}
  for i = 1, 1000 do children[i] = {type = 'label', text = ('t'):rep(1000)} end
  tree = {type = 'container', children = children}
  game.make_container('bench:box', 256)
  -- Views grown to their bound by one give each: Q's of cells of stone, R's of cells of stone
  -- with a long detail (every slot then compares it), S's left empty for give_and_take.
  Q, R, S = players[2], players[3], players[4]
  game.give(Q, cell)
  game.give(R, labelled)
  game.make_container('bench:full', 256)
  game.container_give('bench:full', cell)
  hover = {}
  for i = 1, 256 do hover[i] = ('h'):rep(256) end
  keyframes = {keyframes = {{time = 0.5, intensity = 1, sky = {0.5, 0.6, 0.9}, sun = {1, 1, 1}, stars = 0.5,
                             grade = {exposure = 1, contrast = 1, saturation = 1, gamma = 1, tint = {1, 1, 1},
                                      offset = {0, 0, 0}}}}}
end
function plain() local x = 0 while true do x = x + 1 end end
function usable()
  local t = {}
  for i = 1, 1000 do t[i] = i * i end
  assert(t[1000] == 1000000)
  game.get_block(here)
  game.inventory(P)
end
function get_block() while true do game.get_block(here) end end
function get_light() while true do game.get_light(here) end end
function get_fluid() while true do game.get_fluid(here) end end
function set_fluid() while true do game.set_fluid(here, {volume = 0}) end end
function set_block() while true do game.set_block(here, 'engine:air') end end
function surface_at() while true do game.surface_at{x = 8, z = 8, from = 250, depth = 256} end end
function looking_at() while true do game.looking_at(P) end end
function line_of_sight() while true do game.line_of_sight(here, ahead) end end
function find_path() while true do game.find_path(here, far) end end
function steer_entity() while true do game.steer_entity(E, ahead) end end
function spawn_entity()
  while true do game.spawn_entity{pos = {x = 20.5, y = 4, z = 20.5}, collider = {width = 2, height = 3}} end
end
function despawn_entity() while true do game.despawn_entity(E + 1000000) end end
function entity() while true do game.entity(E) end end
function set_entity() while true do game.set_entity(E, {yaw = 1, anim = 2}) end end
function entities_in_radius() while true do game.entities_in_radius(here, 1) end end
function player_entity() while true do game.player_entity(P) end end
function move_player() while true do game.move_player(P, here) end end
function select_slot() while true do game.select_slot(P, 1) end end
function push_player() while true do game.push_player(P, {x = 0, y = 0, z = 0}) end end
function set_player_abilities() while true do game.set_player_abilities(P, {speed = 1, fly = true}) end end
function mount() while true do game.mount(P, E) end end
function dismount() while true do game.dismount(P) end end
function mounted() while true do game.mounted(P) end end
function transfer_entity() while true do game.transfer_entity(E, 'overworld', here) end end
function create_domain() while true do game.create_domain('nowhere', 'k') end end
function destroy_domain() while true do game.destroy_domain('overworld') end end
function set_domain_sky() while true do game.set_domain_sky('overworld', keyframes) end end
function storage_get() while true do game.storage.get('key') end end
function storage_set() while true do game.storage.set('key', 'value') end end
function storage_keys() while true do game.storage.keys('') end end
function plans_stamp() while true do game.plans.stamp('none', here) end end
function plans_info() while true do game.plans.info('none') end end
function plans_list() while true do game.plans.list() end end
function plans_forget() while true do game.plans.forget('none') end end
function set_hud() while true do game.set_hud(P, {health = 20, name = 'bench'}) end end
function is_operator() while true do game.is_operator(P) end end
function chat_to() while true do game.chat_to(P, ('c'):rep(512)) end end
function set_sky_modifier()
  while true do game.set_sky_modifier(P, {intensity = 0.5, sky = {0.2, 0.2, 0.3}, stars = 0.3, ease_ticks = 20}) end
end
function set_precipitation()
  while true do game.set_precipitation(P, {rate = 4000, size = 0.1, colour = {r = 1, g = 1, b = 1}}) end
end
function set_clouds() while true do game.set_clouds(P, clouds) end end
function weather()
  while true do
    game.set_clouds(P, clouds)
    game.set_sky_modifier(P, {intensity = 0.5, stars = 0.3})
    game.set_precipitation(P, {rate = 4000})
  end
end
function set_rainbow() while true do game.set_rainbow(P, {intensity = 0.5}) end end
function flash() while true do game.flash{pos = here, radius = 1024} end end
function lightning() while true do game.lightning{from = {x = 8, y = 200, z = 8}, to = here, radius = 1024} end end
function make_container() while true do game.make_container('bench:box', 256) end end
function open_container() while true do game.open_container('bench:none', P) end end
function close_container() while true do game.close_container('bench:box', P) end end
function container() while true do game.container('bench:box') end end
function break_container() while true do game.break_container('bench:none') end end
function container_holder() while true do game.container_holder('bench:box') end end
function containers() while true do game.containers('') end end
function container_give() while true do game.container_give('bench:none', stone) end end
function container_take() while true do game.container_take('bench:box', stone) end end
function inventory() while true do game.inventory(P) end end
function give() while true do game.give(P, stone) end end
function give_full() while true do game.give(Q, stone) end end
function give_labelled() while true do game.give(R, labelled) end end
function give_and_take() while true do game.give(S, labelled) game.take(S, labelled) end end
function take_none() while true do game.take(Q, stone) end end
function inventory_full() while true do game.inventory(R) end end
function container_give_full() while true do game.container_give('bench:full', stone) end end
function held() while true do game.held(P) end end
function take() while true do game.take(P, stone) end end
function slot() while true do game.slot(P, 'player:main', 1) end end
function get_tool() while true do game.get_tool(P) end end
function play_sound() while true do game.play_sound{sound = 'ping', pos = here, radius = 512} end end
function cue() while true do game.cue{cue = 'boom', pos = here, radius = 512} end end
function play_loop() while true do game.play_loop{id = 'bench:loop', sound = 'ping', pos = here, radius = 512} end end
function stop_loop() while true do game.stop_loop('bench:loop') end end
function time_of_day() while true do game.time_of_day() end end
function set_time_of_day() while true do game.set_time_of_day(0.5) end end
function emit_particles() while true do game.emit_particles{pos = here, count = 256, radius = 128} end end
function show_over() while true do game.show_over(E, {picture = hash, radius = 128}) end end
function effects()
  while true do
    game.emit_particles{pos = here, count = 256, radius = 128}
    game.play_sound{sound = 'ping', pos = here, radius = 512}
    game.lightning{from = {x = 8, y = 200, z = 8}, to = here, radius = 1024}
    game.flash{pos = here, radius = 1024}
  end
end
function show_dialog() while true do game.show_dialog{player = P, form = 'bench:big', tree = tree} end end
function update_dialog() while true do game.update_dialog{player = P, form = 'bench:big', tree = tree} end end
function close_dialog() while true do game.close_dialog{player = P, form = 'bench:big'} end end
function set_hover() while true do game.set_hover(P, hover) end end
function world_position() while true do game.world_position() end end
function look_direction() while true do game.look_direction(P) end end
function star_in_view() while true do game.star_in_view(P) end end
function stars() while true do game.stars() end end
)lua";

// The loops the test runs, each the name of a global in WORLD_MOD; `plain` and `usable` stay out
// because the test calls them itself as the control and the check after each loop. A name here
// with no matching global would have call_raw's lua_getfield push nil in place of a function.
inline constexpr const char* FUNCTIONS[] = {
    "get_block",
    "get_light",
    "get_fluid",
    "set_fluid",
    "set_block",
    "surface_at",
    "looking_at",
    "line_of_sight",
    "find_path",
    "steer_entity",
    "spawn_entity",
    "despawn_entity",
    "entity",
    "set_entity",
    "entities_in_radius",
    "player_entity",
    "move_player",
    "select_slot",
    "push_player",
    "set_player_abilities",
    "mount",
    "dismount",
    "mounted",
    "transfer_entity",
    "create_domain",
    "destroy_domain",
    "set_domain_sky",
    "storage_get",
    "storage_set",
    "storage_keys",
    "plans_stamp",
    "plans_info",
    "plans_list",
    "plans_forget",
    "set_hud",
    "is_operator",
    "chat_to",
    "set_sky_modifier",
    "set_precipitation",
    "set_clouds",
    "weather",
    "set_rainbow",
    "flash",
    "lightning",
    "make_container",
    "open_container",
    "close_container",
    "container",
    "break_container",
    "container_holder",
    "containers",
    "container_give",
    "container_take",
    "inventory",
    "give",
    "give_full",
    "give_labelled",
    "give_and_take",
    "held",
    "take",
    "take_none",
    "inventory_full",
    "container_give_full",
    "slot",
    "get_tool",
    "play_sound",
    "cue",
    "play_loop",
    "stop_loop",
    "time_of_day",
    "set_time_of_day",
    "emit_particles",
    "show_over",
    "effects",
    "show_dialog",
    "update_dialog",
    "close_dialog",
    "set_hover",
    "world_position",
    "look_direction",
    "star_in_view",
    "stars",
};

// Sets the mod's `players` list, the transport's max_players and the players lay_out places.
// Player i stands at x = 3 + 2i, so the 16 span x = 3 to 33, all over the floor chunks x = -1 to
// 5, which cover blocks -16 to 95.
inline constexpr int PLAYERS = 16;
// lay_out puts mob i in chunk (1000 + i % 100, 0, 1000 + i / 100), so the 4,000 fill chunks x 1000
// to 1099 and z 1000 to 1039. That is far from every player and from `here`.
inline constexpr int MOBS = 4'000;

inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Builds the mod's `players` hex list and the players lay_out adds, so Lua's players[1] is
// player(0). Byte 0 is i + 1, which keeps the ids apart for i from 0 to 254, and the last byte is
// fixed.
inline vossik_core::identity::PlayerUuid player(int i) {
  vossik_core::identity::PlayerUuid p;
  p.bytes[0] = static_cast<std::uint8_t>(i + 1);
  p.bytes[31] = 0x5e;
  return p;
}

// How one call ended and the CPU time it took, its entities' step and save included.
struct Ended {
  // Set only by `call`, as the time from before the Lua call to after the entities' save. call_raw
  // leaves it at 0, so setup is never timed.
  double seconds = 0;
  // True only when the error text contains "instruction budget exceeded". Any other error, such as
  // a function raising on its arguments, leaves it false, and that fails the test for that
  // function.
  bool budget = false;  // stopped by the instruction budget
  // call_raw always fills it: "returned" on success, else the VM error's text, which can be empty.
  std::string text;     // "returned", or the error's text
};

// The world, the players, the mobs and the mod; `failure` says what went wrong when the set-up
// did (the rest is then unusable).
class World {
 public:
  // Each step needs the one before it. The VM loads the mod with the `players` global prepended,
  // then freezes. The host takes the VM by move, and set_up builds the tick environment from the
  // world file, the transport state and the host. lay_out runs before setup, since setup gives to
  // players 2 to 4 and spawns E beside them. Any failure records `failure` and returns at once,
  // leaving env_ empty.
  World() : dir_("vossik-world-calls") {
    // A refused `create_domain` logs a warning every call.
    vossik_core::log::set_filter("off");
    namespace script = vossik_core::script;
    auto created = script::lua_vm::LuaVm::create(1024ull * 1024 * 1024, 20'000'000);
    if (!created) {
      failure = "could not create the VM";
      return;
    }
    // Gives `players = {'hex', 'hex', ...}` with a trailing comma, which a Lua table constructor
    // accepts. It is placed ahead of WORLD_MOD so the global exists by the time setup reads
    // players[1] to players[4].
    std::string players = "players = {";
    for (int i = 0; i < PLAYERS; ++i) players += fmt::format("'{}', ", player(i).to_hex());
    players += "}\n";
    if (auto loaded = created->load_mod("bench", players + WORLD_MOD, "/nonexistent"); !loaded) {
      failure = "could not load the mod: " + loaded.error().debug();
      return;
    }
    if (!created->freeze()) {
      failure = "could not freeze the VM";
      return;
    }
    // The mod id must match the name load_mod was given, because call_raw finds the mod's globals
    // through environments().at("bench").
    vossik_core::modload::resolve::ResolvedMod mod;
    mod.id = "bench";
    script::host::ModHost host{{{mod}, {}}, {}, {}, std::move(*created), true};

    vossik_core::material::Registry registry;
    // The results are discarded. The mod's stacks and cells, and lay_out's floor, all use material
    // number 2.
    for (const char* name : {"b:stone", "b:dirt"}) static_cast<void>(registry.register_name(name));
    auto db = vossik_core::persist::open_world_file(dir_.path(), registry);
    if (!db) {
      failure = "could not open the world";
      return;
    }
    transport::endpoint::Startup startup;
    startup.control = control_;
    startup.max_players = PLAYERS;
    startup.material_map = vossik_core::persist::MaterialMap::identity(8);
    startup.day_length = 24'000;
    shared_ = transport::endpoint::Shared::create(std::move(startup));
    // control_ goes to both the transport start-up and the simulation inputs, so both work on the
    // same control object.
    SimulationInputs in(std::move(*db), shared_, control_);
    in.seed = 1;
    in.host = std::move(host);
    env_ = set_up(in);
    if (!env_) {
      failure = "could not set up the tick environment";
      return;
    }
    // Runs before vm_ is set and setup is called, so the players, their inventories and the floor
    // chunks are in place when setup runs.
    lay_out();
    // The VM now lives inside the host that the tick environment owns. The pointer is only good
    // while env_ holds that host, and `call` dereferences env_ without checking it.
    vm_ = &env_->source->host()->vm;
    // setup gets the largest budget so that building 1,000 labels, the cloud map and the hover
    // list is never cut short. Any text other than "returned" is kept as the failure.
    if (auto done = call_raw("setup", std::numeric_limits<std::uint32_t>::max());
        !done.text.empty() && done.text != "returned") {
      failure = "setup: " + done.text;
    }
  }

  // vm_ points into this object's own env_, so a copy would share one VM through two environments.
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  // The log filter goes back to the tests' own.
  ~World() { vossik_core::log::set_filter("info"); }

  // Calls the mod's global `name` under a budget of `limit` instructions, with the world lent;
  // then runs the entities' phase and save of the tick. What the call spawned is removed
  // afterwards, outside the clock.
  Ended call(const char* name, std::uint32_t limit) {
    // Reset before the clock starts, so the reset's own cost stays out of every measurement and
    // each call starts from the same pool.
    env_->lease.reset_pool(8000);
    const double start = thread_cpu_seconds();
    Ended ended = call_raw(name, limit);
    // tick_ is incremented first, so the first call runs tick 2 and each later call runs the next
    // tick. The world is no longer lent at this point, because call_raw's loan has ended.
    run_entities(*env_, *env_->world, ++tick_);
    save_changed_entities(*env_, *env_->world);
    ended.seconds = thread_cpu_seconds() - start;
    // Runs after the clock stops. Without it, each spawn_entity loop would leave its entities
    // behind, and later calls would step and save them.
    clear_spawned();
    return ended;
  }

  std::optional<std::string> failure;

 private:
  // The world is lent only for the Lua call: the loan ends when call_raw returns. The function is
  // pushed from the mod's environment table in the registry. The table is then removed, so only
  // the function is on the stack when call_armed runs it with no arguments and no results.
  Ended call_raw(const char* name, std::uint32_t limit) {
    lease::Loan loan(env_->lease, *env_->world);
    lua_State* L = vm_->lua();
    // Stack after these three calls: the environment table is pushed, then its field `name`, and
    // lua_remove drops the table at -2, leaving just the function.
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm_->environments().at("bench"));
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    auto done = vm_->call_armed(0, 0, limit);
    Ended ended;
    if (done) {
      ended.text = "returned";
    } else {
      ended.text = done.error().text();
      // Only the budget's own wording marks the end as a budget stop. A Lua error raised by a
      // `game` function ends the call with budget = false.
      ended.budget = ended.text.find("instruction budget exceeded") != std::string::npos;
    }
    return ended;
  }

  // A floor under the players and the air above it, the players on it, the mobs far away.
  void lay_out() {
    // Fills columns x = -1 to 5 and z = -1 to 1, which makes 21 columns of chunks y = 0 to 15, 336
    // chunks in all. In each y = 0 chunk, local rows 0 to 2 are solid material 2, so `here` at y =
    // 4 sits in air just above the floor. `ahead` at x = 72.5 falls in chunk x = 4, still inside
    // the floor.
    auto& resident = world::World::space_of(env_->world->spaces(), "overworld").resident_chunks;
    for (int x = -1; x <= 5; ++x) {
      for (int z = -1; z <= 1; ++z) {
        vossik_core::chunk::Chunk floor = vossik_core::chunk::Chunk::uniform({x, 0, z}, vossik_core::material::AIR);
        for (std::uint32_t bx = 0; bx < 16; ++bx)
          for (std::uint32_t bz = 0; bz < 16; ++bz)
            for (std::uint32_t by = 0; by < 3; ++by) floor.set_block_local(bx, by, bz, vossik_core::block::Whole{2});
        resident.emplace(vossik_core::coords::ChunkPos{x, 0, z}, std::move(floor));
        for (int y = 1; y < 16; ++y) {
          resident.emplace(vossik_core::coords::ChunkPos{x, y, z},
                           vossik_core::chunk::Chunk::uniform({x, y, z}, vossik_core::material::AIR));
        }
      }
    }
    // Each player is added at the spawn and given an inventory. Only then is the table lock taken,
    // to move the record to chunk (0, 0, 0). The lock is dropped at the end of each pass.
    for (int i = 0; i < PLAYERS; ++i) {
      shared_->add_player(player(i), shared_->spawn());
      shared_->ensure_inventory(player(i));
      std::lock_guard lock(shared_->player_table()->mutex);
      auto& record = shared_->player_table()->records.at(player(i));
      record.chunk = {0, 0, 0};
      record.position = {static_cast<float>(3 + 2 * i), 9.5F, 24};
    }
    // One write handle is held for all 4,000 spawns. For example, mob 250 lands in chunk (1050, 0,
    // 1002).
    auto population = env_->population->write();
    for (int i = 0; i < MOBS; ++i) {
      vossik_core::ent::Entity e;
      e.transform.chunk = {1000 + i % 100, 0, 1000 + i / 100};
      e.transform.local = {24, 9, 24};
      e.collider = vossik_core::phys::Shape{1.8F, 2.7F};
      e.source = "bench:far";
      population->entities.spawn(std::move(e));
    }
  }

  // The entities spawned at (20.5, 4, 20.5) by `spawn_entity`, in chunk (1, 0, 1).
  void clear_spawned() {
    auto population = env_->population->write();
    std::vector<vossik_core::ent::EntityId> spawned;
    const auto slots = population->entities.slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].entity && slots[i].entity->transform.chunk == vossik_core::coords::ChunkPos{1, 0, 1}) {
        // Rebuilds each id from the slot index and the slot's current generation, so despawn is
        // given the live entity in that slot.
        spawned.push_back(vossik_core::ent::EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation));
      }
    }
    for (const auto id : spawned) static_cast<void>(population->despawn(id));
  }

  // Declared first, so it is destroyed last, after everything that was opened inside the
  // directory.
  vossik_core::test_support::TempDir dir_;
  std::shared_ptr<sim::Control> control_ = std::make_shared<sim::Control>();
  std::shared_ptr<transport::endpoint::Shared> shared_;
  // Empty when the set-up failed before set_up, or when set_up answered nothing.
  std::optional<TickEnv> env_;
  vossik_core::script::lua_vm::LuaVm* vm_ = nullptr;
  // Starts at 1 and is pre-incremented in `call`, so tick numbers given to run_entities begin at
  // 2.
  std::uint64_t tick_ = 1;
};

}  // namespace vossik_server::handle::world_calls
