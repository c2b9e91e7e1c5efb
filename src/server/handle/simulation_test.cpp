/*
 * Tests the simulation thread's set-up, its report to whoever waits on it, and its final saves,
 * each against a real world file in a temporary directory. Most cases build a fresh file and then
 * damage or seed it through SQL: text where bytes are expected, a dropped table, an authorizer
 * that denies reads, or a trigger that aborts inserts. They run one step on its own and check the
 * published shared state, the captured log lines, or the file read back through a fresh
 * connection. The fixture tests share `SimFixture`'s directory, control block, fake clock and
 * environment slot. The last test runs the whole thread with a generation worker and stops it from
 * inside the fake clock's sleep.
 */
#include "server/handle/simulation.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/persist/facts.hpp"
#include "core/script/host.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "server/handle/saves.hpp"
#include "server/handle/tick/test_support.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::SimFixture;
using testing::TempDir;
using vossik_core::domain::Spec;
using vossik_core::modload::manifest::WorldOptionValue;
using vossik_core::persist::facts::Pairs;

// Little-endian bytes of `v`, `bytes` long. Past the eighth byte the shift wraps through `i % 8`,
// so a ninth byte repeats the lowest one. For example, `le(30'000, 9)` is the eight bytes of
// 30'000 followed by 30'000's low byte again.
std::vector<std::uint8_t> le(std::uint64_t v, std::size_t bytes) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * (i % 8))));
  return out;
}

// The time of day is taken only from exactly eight stored bytes and only when the day has a
// length. It is reduced modulo that length: 30'000 over a 24'000-tick day starts the day at 6'000.
TEST(SimulationSetUp, TimeOfDayIsRestoredFromEightStoredBytesWithinTheDay) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> stored;
    std::uint32_t day_length;
    // 100 in the cases where the stored value must not be applied.
    std::uint64_t expect;      // the clock starts at 100
    bool unreadable = false;   // the read fails: the error, and nothing logged
  };
  const std::vector<Case> cases = {
      {"reduced modulo the day", le(30'000, 8), 24'000, 6'000},
      {"7 bytes: ignored", le(30'000, 7), 24'000, 100},
      {"9 bytes: ignored", le(30'000, 9), 24'000, 100},
      {"nothing stored", std::nullopt, 24'000, 100},
      {"no day cycle: unchanged", le(5, 8), 0, 100},
      {"unreadable: the error, unchanged", std::nullopt, 24'000, 100, true},
  };
  // Each case gets its own directory and file, so one case's stored bytes never reach the next.
  for (const Case& c : cases) {
    TempDir dir;
    auto db = testing::world_db(dir);
    if (c.stored) {
      ASSERT_TRUE(db.set_meta("time_of_day", *c.stored));
    }
    // A text value where bytes are expected makes the meta read fail. The case stores nothing
    // through `set_meta` first, so this insert does not collide with an existing key.
    if (c.unreadable) {
      ASSERT_TRUE(db.connection().execute_batch("INSERT INTO meta (key, value) VALUES ('time_of_day', 'text')"));
    }
    auto world = world::World::open(std::move(db), 1);
    ASSERT_TRUE(world) << c.name;
    // Publishes a day of `day_length` ticks with the day tick at 100, the value every unchanged
    // case expects back.
    auto shared = testing::shared_state(std::make_shared<sim::Control>(), c.day_length, 100);
    LogCapture capture;
    const auto restored = restore_time_of_day(*world, *shared);
    EXPECT_EQ(restored.has_value(), !c.unreadable) << c.name;
    // The answer is true exactly when a stored value was applied. Here that is the cases whose
    // expected tick differs from the starting 100: only the eight-byte value within a 24'000-tick
    // day.
    if (restored) {
      EXPECT_EQ(*restored, c.expect != 100) << c.name;
    }
    EXPECT_EQ(shared->day_tick.load(), c.expect) << c.name;
    // Nothing is logged, not even for the failed read; that is left to the caller of the restore.
    EXPECT_TRUE(capture.lines().empty()) << c.name;
  }
}

// Stored options replace the configured ones whole rather than merging with them. With `m:size`
// stored, the configured `m:caves` is neither stored nor logged.
TEST(SimulationSetUp, StoredWorldOptionsWinElseTheConfiguredOnesAreStoredAsTexts) {
  const vossik_core::script::vm::WorldOptions configured = {
      {"m:caves", WorldOptionValue{WorldOptionValue::Toggle{true}}},
      {"m:size", WorldOptionValue{WorldOptionValue::Choice{"large"}}},
  };
  struct Case {
    const char* name;
    Pairs stored;
    Pairs expect;
  };
  const std::vector<Case> cases = {
      {"a fresh world stores the configured options", {}, {{"m:caves", "true"}, {"m:size", "large"}}},
      {"stored options are kept", {{"m:size", "small"}}, {{"m:size", "small"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto db = testing::world_db(dir);
    if (!c.stored.empty()) {
      ASSERT_TRUE(db.set_world_options(c.stored));
    }
    LogCapture capture;
    settle_world_options(db, configured);
    EXPECT_EQ(db.world_options().value(), c.expect) << c.name;
    std::vector<std::string> expect_lines;
    // One INFO line per option in the list that wins, in the order `world_options` returns them.
    for (const auto& [option, value] : c.expect) {
      expect_lines.push_back(" INFO vossik_server::handle: world option option=" + option + " value=" + value);
    }
    EXPECT_EQ(capture.lines(), expect_lines) << c.name;
  }
}

// "overworld" is registered before any mod's domain, so a mod naming it is refused with one ERROR
// line. The rest is still registered, and the stored instance of the instanced `m:dungeon` comes
// back.
TEST(SimulationSetUp, ARefusedDomainIsLoggedAndTheRestGoesOn) {
  TempDir dir;
  auto db = testing::world_db(dir);
  ASSERT_TRUE(db.set_domain_instances(Pairs{{"m:dungeon#a", "m:dungeon"}}));
  Spec instanced;
  instanced.instanced = true;
  const std::vector<std::pair<std::string, Spec>> domains = {
      {"overworld", Spec{}},  // already there: refused
      {"m:cave", Spec{}},
      {"m:dungeon", instanced},
  };
  LogCapture capture;
  auto built = build_domain_registry(db, domains);
  ASSERT_TRUE(built);
  const auto& registry = *built;
  ASSERT_EQ(capture.lines().size(), 1u);
  // `rfind(…, 0) == 0` tests that the line starts with the prefix; the error text after `err=` is
  // not pinned.
  EXPECT_EQ(capture.lines()[0].rfind("ERROR vossik_server::handle: a mod's domain was refused err=", 0), 0u)
      << capture.lines()[0];
  const auto live = registry.live();
  EXPECT_NE(std::find(live.begin(), live.end(), "m:cave"), live.end());
  EXPECT_NE(std::find(live.begin(), live.end(), "m:dungeon#a"), live.end()) << "stored instances restored";
  EXPECT_TRUE(registry.frozen());
}

// Fluid ids follow registration order from 1, as the trailing comments number them. The
// placeholder takes id 4 and is never a light fluid.
TEST(SimulationSetUp, LightFluidsAreThoseThatEmitOrDimLight) {
  vossik_core::fluid::Fluids fluids;
  const auto add = [&](std::string name, std::uint16_t material, std::uint8_t falloff) {
    vossik_core::fluid::Registered r;
    r.name = std::move(name);
    r.material = material;
    r.light_falloff = falloff;
    ASSERT_TRUE(fluids.register_fluid(r));
  };
  add("m:lava", 3, 0);                                 // 1: its block emits
  add("m:murk", 4, 2);                                 // 2: dims light
  add("m:water", 4, 0);                                // 3: neither
  ASSERT_TRUE(fluids.register_placeholder("m:gone"));  // 4: a placeholder, never
  add("m:far", 40, 0);                                 // 5: its material is past the table: emits nothing
  add("m:far_dim", 40, 1);                             // 6: past the table but dims
  // A table of five entries indexed by material, so only materials 0 to 4 have an emission.
  // Material 3 is the only one that is not zero, and material 40 lies past the end.
  const std::vector<std::uint16_t> emission = {0, 0, 0, 0x0F00, 0};
  // Lava (1) emits through its block, murk (2) and far_dim (6) dim light, and water, the
  // placeholder and far (3, 4, 5) do neither.
  EXPECT_EQ(light_fluids(fluids, emission), (std::set<vossik_core::fluid::FluidId>{1, 2, 6}));
}

using Simulation = SimFixture;

// The inner block writes a seed and one mod's key and then closes that connection before
// `inputs()` supplies the fixture's own database over the same directory.
TEST_F(Simulation, SetUpPublishesTheWorldsSeedAndBuildsTheStoresWithoutMods) {
  {
    auto db = testing::world_db(dir);
    ASSERT_TRUE(db.set_meta("world_seed", le(1234, 8)));
    ASSERT_TRUE(db.save_mod_storage_changes(
        "m", std::vector<vossik_core::storage::Change>{{"k", vossik_core::storage::Value::text("v")}}));
  }
  SimulationInputs in = inputs();
  Spec sparse;
  sparse.kind = vossik_core::domain::Kind::sparse;
  // "overworld" is already there and is refused, yet its sparse kind still reaches the world's
  // sparse set, as the check below shows.
  in.domains = {{"overworld", sparse}, {"m:void", sparse}, {"m:cave", Spec{}}};
  env = set_up(in);
  ASSERT_TRUE(env);
  EXPECT_EQ(shared->seed.load(), 1234u) << "the stored seed wins and is published";
  EXPECT_EQ(world().sparse_domains(), (std::set<std::string, std::less<>>{"m:void", "overworld"}))
      << "a refused sparse domain is sparse all the same";
  ASSERT_TRUE(shared->domains());
  EXPECT_TRUE(shared->domains()->registry.frozen());
  EXPECT_FALSE(env->has_host);
  // The key stored for mod `m` stays unread because no host lists any mod whose storage the set-up
  // would load.
  EXPECT_TRUE(env->storage.keys("m", "").empty()) << "no mods: no storage loaded";
  // The world's call record is empty after the set-up, so the first tick does not count the
  // set-up's calls as its own.
  EXPECT_EQ(world().calls().size(), 0u) << "the set-up's calls are not charged to the first tick";
}

// The mod calls `set_rainbow` on every tick and raises an error when it answers false. A clean
// generator tick therefore means the atmosphere object the set-up installed reached a connected
// player.
TEST_F(Simulation, SetUpInstallsTheAtmosphereObjectThatModsReach) {
  namespace vmtest = vossik_core::script::lua_vm::testing;
  SimulationInputs in = inputs();
  vossik_core::script::host::ModHost host{{}, {}, {}, vmtest::make_vm(), false};
  // Sixty-four hex digits with "07" first: the same player as `ada` below, whose first byte is 7
  // and the rest zero.
  const std::string uuid = std::string("07") + std::string(62, '0');
  vmtest::load(host.vm, "m",
               "game.register_on_tick(function() if not game.set_rainbow('" + uuid +
                   "', { intensity = 0.5 }) then error('not told') end end)");
  ASSERT_TRUE(host.vm.freeze());
  in.host = std::move(host);
  env = set_up(in);
  ASSERT_TRUE(env);
  vossik_core::identity::PlayerUuid ada;
  ada.bytes[0] = 7;
  // The slot has to be claimed before the tick; without a connected player `set_rainbow` answers
  // false and the mod errors.
  auto slot = transport::endpoint::PlayerSlot::claim(shared, ada, "ada");
  ASSERT_TRUE(slot);
  auto& generator = dynamic_cast<world::Generator&>(*env->source);
  // `tick(1)` runs the mods' on-tick callbacks and answers their errors, so an empty result means
  // no `error('not told')`.
  EXPECT_TRUE(generator.tick(1).empty()) << "set_rainbow answered true for a connected player";
  const auto sent = shared->unsent_rainbow(ada);
  ASSERT_TRUE(sent && sent->rainbow);
  EXPECT_EQ(sent->rainbow->intensity, 0.5F);
}

TEST_F(Simulation, SetUpMakesTheTraceTheEnvironmentAsksFor) {
  const auto file = dir.path() / "trace.tsv";
  // The environment variable is read at set-up, so it is set or cleared before each `set_up`.
  for (const bool wanted : {false, true}) {
    if (wanted) {
      ::setenv("VOSSIK_TRACE_SERVER", file.c_str(), 1);
    } else {
      ::unsetenv("VOSSIK_TRACE_SERVER");
    }
    SimulationInputs in = inputs();
    env = set_up(in);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->trace != nullptr, wanted);
    // Drops the first environment before the second set-up runs over the same fixture directory.
    env.reset();
  }
  ::unsetenv("VOSSIK_TRACE_SERVER");
  // The trace file is created on disk by the set-up that asked for it.
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(Simulation, AWorldThatCannotBeOpenedEndsTheThreadBeforeAnyTick) {
  SimulationInputs in = inputs();
  // Without the `meta` table the seed, the set-up's first read, fails. The thread ends with no
  // tick, and with no `ready` given the failure is logged at ERROR.
  ASSERT_TRUE(in.db.connection().execute_batch("DROP TABLE meta"));
  LogCapture capture;
  EXPECT_FALSE(simulation_thread(std::move(in)));
  EXPECT_EQ(control->tick.load(), 0u);
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].rfind("ERROR vossik_server::handle: could not read the world seed: ", 0), 0u)
      << capture.lines()[0];
}

// Each read of the world the set-up makes stops it when it fails, naming what could not be
// read, before any tick and before the world's own rows are written: running without it would
// let the world's next writes replace or delete what it holds. Control: the same world read.
TEST_F(Simulation, EveryReadOfTheSetUpThatFailsStopsItNamingWhat) {
  namespace vmtest = vossik_core::script::lua_vm::testing;
  struct Case {
    const char* why;
    const char* damage;  // none: the control
    const char* refused_table;
    const char* error;
  };
  // Replaces a meta key's bytes with text, which makes that key's read fail.
  const auto text_of = [](const char* key) {
    return fmt::format("INSERT OR REPLACE INTO meta (key, value) VALUES ('{}', 'text')", key);
  };
  const std::string seed = text_of("world_seed");
  const std::string day = text_of("time_of_day");
  const std::string instances = text_of("domain_instances");
  const std::string positions = text_of("domain_positions");
  const std::string skies = text_of("domain_skies");
  const Case cases[] = {
      {"everything read", nullptr, nullptr, nullptr},
      {"the seed", seed.c_str(), nullptr, "could not read the world seed"},
      {"a seed of seven bytes", "INSERT OR REPLACE INTO meta (key, value) VALUES ('world_seed', X'05000000000000')",
       nullptr, "could not read the world seed"},
      {"the time of day", day.c_str(), nullptr, "could not read the time of day"},
      {"the instance list", instances.c_str(), nullptr, "could not read the world's domain instances"},
      {"the instances' positions", positions.c_str(), nullptr, "could not read where the world's instances sit"},
      {"the skies", skies.c_str(), nullptr, "could not read the world's domain skies"},
      {"the containers", nullptr, "containers", "could not read the world's containers"},
      {"a mod's storage", nullptr, "mod_storage", "could not load storage for mod `m`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir here;
    auto db = testing::world_db(here);
    ASSERT_TRUE(db.set_meta("world_seed", le(5, 8)));
    // A stored instance id with a '/' means the positions and skies lists have an instance to be
    // read for.
    ASSERT_TRUE(db.set_domain_instances(Pairs{{"m:room/r", "m:room"}}));
    if (c.damage != nullptr) {
      ASSERT_TRUE(db.connection().execute_batch(c.damage));
    }
    // `sqlite3_set_authorizer` takes a plain function pointer, so the callback cannot capture. A
    // static variable hands it the table the current case refuses.
    static const char* refused = nullptr;
    refused = c.refused_table;
    sqlite3_set_authorizer(
        db.connection().handle(),
        [](void*, int action, const char* table, const char*, const char*, const char*) {
          // Denying a read of the named table makes statements over that table fail, which the
          // set-up sees as an unreadable table.
          return action == SQLITE_READ && refused != nullptr && table != nullptr && std::string_view(table) == refused
                     ? SQLITE_DENY
                     : SQLITE_OK;
        },
        nullptr);
    auto s = testing::shared_state(control, 24'000);
    SimulationInputs in(std::move(db), s, control);
    in.clock = &clock;
    vossik_core::script::host::ModHost host{{}, {}, {}, vmtest::make_vm(), false};
    vossik_core::modload::resolve::ResolvedMod mod;
    mod.id = "m";
    // A resolved mod `m` makes the set-up read that mod's storage, the last read in the case list.
    host.resolved.mods.push_back(std::move(mod));
    ASSERT_TRUE(host.vm.freeze());
    in.host = std::move(host);
    LogCapture logs;
    auto set = try_set_up(in);
    if (c.error == nullptr) {
      EXPECT_TRUE(set);
      // The control case only needs the set-up to succeed over the same stored rows.
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error()->message(), c.error);
    // The named error wraps the database's own error as its source.
    ASSERT_NE(set.error()->source(), nullptr) << "the database's error is its cause";
    EXPECT_EQ(logs.count("ERROR"), 0u) << "the caller reports it";
  }
}

// The thread tells whoever waits on it how its set-up went before any tick, and runs only when
// told to: a set-up that fails, or a start that fails after it, ends the thread without a tick
// and without a save.
TEST_F(Simulation, TheThreadReportsItsSetUpAndRunsOnlyWhenTold) {
  // `readable` chooses whether the seed can be read, and `go` is what `ready` answers.
  // `reported_failure` is whether `ready` hears of a failure rather than null.
  struct Case {
    const char* why;
    bool readable;
    bool go;
    bool reported_failure;
  };
  const Case cases[] = {
      {"a world that cannot be run", false, true, true},
      {"a start that failed after the set-up", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SimulationInputs in = inputs();
    if (!c.readable) {
      ASSERT_TRUE(in.db.connection().execute_batch("DROP TABLE meta"));
    }
    std::optional<std::string> told;
    in.ready = [&](vossik_core::ErrorPtr failure) {
      // Null (success) is recorded as an empty string, so `told` being set proves `ready` was
      // called in both cases.
      told = failure ? failure->message() : std::string();
      return c.go;
    };
    LogCapture logs;
    EXPECT_FALSE(simulation_thread(std::move(in)));
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, c.reported_failure ? "could not read the world seed" : "");
    EXPECT_EQ(control->tick.load(), 0u);
    // With `ready` given, a failure is passed to it instead of being logged, and a thread that
    // never ran logs no stop.
    EXPECT_EQ(logs.count("ERROR"), 0u);
    EXPECT_EQ(logs.count("simulation stopped"), 0u);
  }
}

// The last moment is saved whole or not at all: a part that fails is tried once more with the
// rest, then nothing of the moment is written and the stop reports it. The identities are
// their own save.
TEST_F(Simulation, ShutdownHandsBackWhetherEverySaveThatLosesStateSucceeded) {
  struct Case {
    const char* name;
    const char* refuse;  // the table whose inserts fail
    bool clean;
    const char* error;
    bool moment_lost;  // nothing of the last moment reaches the file
  };
  const std::vector<Case> cases = {
      {"all saved", nullptr, true, nullptr, false},
      {"identities refused", "player_names", false, "could not persist identity changes on shutdown: ", false},
      {"chunks refused", "chunks", false, "could not save the last moment; the world keeps", true},
      {"mod storage refused", "mod_storage", false, "could not save storage for mod `m`: ", true},
      {"entities refused", "entities", false, "could not save entities: ", true},
      {"an inventory refused", "players", false, "could not save an inventory: ", true},
      {"fluid refused", "chunk_fluid", false, "could not save fluid: ", true},
  };
  for (const Case& c : cases) {
    TempDir here;
    auto s = testing::shared_state(control, 24'000);
    SimulationInputs in(testing::world_db(here), s, control);
    in.clock = &clock;
    auto e = set_up(in);
    ASSERT_TRUE(e);
    world::testing::StoneSource source;
    // Loads one chunk, binds one name, sets one key, makes one inventory, puts fluid in one block
    // and dirties one chunk with an entity. This gives every refused table something to insert at
    // the stop.
    ASSERT_TRUE(e->world->chunk("overworld", ChunkPos{0, 0, 0}, source));
    vossik_core::identity::PlayerUuid player;
    player.bytes[0] = 3;
    ASSERT_TRUE(s->identities.try_lock().value()->bind_name("ann", player));
    e->storage.set("m", "k", vossik_core::storage::Value::text("v"));
    s->ensure_inventory(player);
    e->known_players.insert(player);
    e->ponds->write()
        ->of("overworld")
        .set(vossik_core::coords::BlockPos{1, 1, 1}, vossik_core::fluid::make_state(1, 9));
    {
      auto population = e->population->write();
      vossik_core::ent::Entity cow;
      cow.source = "m:cow";
      population->entities.spawn(cow);
      population->dirty_chunk("overworld", ChunkPos{0, 0, 0});
    }
    if (c.refuse) {
      // The trigger aborts every insert into the named table, so the save of that part fails on
      // both tries.
      const std::string trigger = std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.refuse +
                                  " BEGIN SELECT RAISE(ABORT, 'refused'); END";
      ASSERT_TRUE(e->world->db().connection().execute_batch(trigger.c_str()));
    }
    LogCapture capture;
    EXPECT_EQ(shut_down(*e), c.clean) << c.name;
    // `shut_down` always takes the world out of the environment and closes it, whether or not the
    // saves succeeded.
    EXPECT_FALSE(e->world) << c.name;
    std::vector<std::string> errors;
    for (const auto& line : capture.lines()) {
      if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
    }
    if (!c.error) {
      EXPECT_TRUE(errors.empty()) << c.name;
    } else {
      EXPECT_TRUE(std::ranges::any_of(errors, [&](const std::string& l) { return l.find(c.error) != std::string::npos; }))
          << c.name;
    }
    // A failed moment is tried once more, logged once, then dropped whole. Identities failing
    // never starts that retry.
    EXPECT_EQ(capture.count("could not save the last moment; trying it once more"), c.moment_lost ? 1U : 0U) << c.name;
    // What the file holds, read through a fresh connection.
    auto reopened = testing::world_db(here);
    const bool chunk_stored = reopened.load_chunk_in("overworld", ChunkPos{0, 0, 0}).value().has_value();
    const bool storage_stored = !reopened.load_mod_storage("m").value().empty();
    const bool inventory_stored = reopened.load_player(player.to_hex()).value().has_value();
    // The chunk, storage and inventory are written together or not at all, so all three follow
    // `moment_lost`.
    EXPECT_EQ(chunk_stored, !c.moment_lost) << c.name;
    EXPECT_EQ(storage_stored, !c.moment_lost) << c.name;
    EXPECT_EQ(inventory_stored, !c.moment_lost) << c.name;
  }
}

}  // namespace
}  // namespace vossik_server::handle

namespace vossik_server::handle {
namespace {

TEST(SimulationThread, TicksOverTheExampleTerrainAnswerAQueuedRequestAndStoreTheChunkAtTheStop) {
  using namespace std::chrono_literals;
  TempDir dir;
  testing::TerrainMods mods(dir);
  // One generation worker over the example terrain; the request below waits for it.
  auto pool = worldgen::Pool::start(mods.spec, 1);
  ASSERT_TRUE(pool) << pool.error().message();

  auto control = std::make_shared<sim::Control>();
  auto shared = testing::shared_state(control, 24'000);
  // The request is queued before the thread starts, so the first ticks must pick it up from the
  // shared state.
  auto reply = shared->request_chunk_at("overworld", ChunkPos{0, -1, 0}, std::nullopt);
  ASSERT_TRUE(reply);

  // Each wake-up of the loop is one tick; real time passes so that the worker can finish.
  // The stop comes after 200 ticks once the answer is in (within a minute).
  sim::testing::FakeClock clock;
  std::optional<transport::endpoint::ChunkReply> answer;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Each fake sleep is one loop wake-up and takes 2 ms of real time so the worker can finish.
  // Stopping needs at least 200 ticks and either the answer or the minute running out.
  clock.on_sleep = [&] {
    std::this_thread::sleep_for(2ms);
    if (!answer) answer = reply->try_receive();
    if (control->tick >= 200 && (answer || std::chrono::steady_clock::now() > give_up)) control->stop = true;
  };
  SimulationInputs in(std::move(*mods.db), shared, control);
  in.pool = std::move(*pool);
  in.seed = 11;
  in.fluids = mods.spec.fluids;
  in.host = std::move(*mods.host);
  in.clock = &clock;
  // True means the identity flush and closing the world both succeeded at the stop.
  EXPECT_TRUE(simulation_thread(std::move(in)));
  EXPECT_GE(control->tick.load(), 200u);
  ASSERT_TRUE(answer) << "the request was answered";
  ASSERT_TRUE(answer->has_value()) << "with a chunk";
  EXPECT_FALSE((*answer)->bytes.empty());
  EXPECT_GE(control->chunks_generated.load(), 1u);

  // Reopening the closed file shows that the generated chunk was saved by the final saves at the
  // stop.
  auto reopened = vossik_core::persist::open_world_file(dir.path(), mods.registry);
  ASSERT_TRUE(reopened);
  auto stmt = reopened->connection().prepare(
      "SELECT count(*) FROM chunks WHERE domain = 'overworld' AND x = 0 AND y = -1 AND z = 0");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(**stmt->column_i64(0), 1);
}

}  // namespace
}  // namespace vossik_server::handle
