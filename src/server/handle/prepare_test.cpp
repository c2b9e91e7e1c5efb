// Start-up up to the network, on temporary worlds and mod directories: the mods and the world
// file, the pre-pass and the seed it sees, maps that cannot be stored, the pool, fluids that
// only the world remembers, the default tool, and login messages no frame can carry.
#include "server/handle/prepare.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/persist/open.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/step_probe.hpp"
#include "core/test_support/log_capture.hpp"
#include "core/test_support/temp_dir.hpp"
#include "core/test_support/watchdog.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::test_support::TempDir;
using Capture = vossik_core::test_support::LogCapture;
namespace vm = vossik_core::script::vm;

using Bytes = std::vector<std::uint8_t>;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Prepare : public ::testing::Test {
 protected:
  // Writes mod `id` under mods/ (or `into`) with its entry script.
  void write_mod(const std::string& id, const std::string& init, const std::string& into = "mods") const {
    dir.write(into + "/" + id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.2.3\"\n");
    dir.write(into + "/" + id + "/init.lua", init);
  }
  [[nodiscard]] Settings settings(bool with_mods = true) const {
    Settings s;
    s.world_path = dir.path() / "world";
    if (with_mods) s.mods_path = dir.path() / "mods";
    return s;
  }
  static Prepared started(const Settings& s) {
    auto p = prepare(s);
    if (!p) {
      ADD_FAILURE() << vossik_core::display_chain(p.error());
      std::abort();
    }
    return std::move(*p);
  }
  static std::optional<Bytes> meta(Prepared& p, std::string_view key) {
    auto v = p.world.meta(key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  TempDir dir{"vossik-prepare"};
  ScopedEnv no_pool{"VOSSIK_GEN_THREADS", "0"};
};

// A pre-pass that makes one map and notes the seed it saw.
constexpr const char* MAPPER =
    "game.register_on_world_init(function()\n"
    "  seen = game.world_seed\n"
    "  game.map{name = 'made', side = 2}\n"
    "end)\n";

TEST_F(Prepare, WithoutModsOnlyTheWorldOpensAndNothingIsWritten) {
  auto s = settings(false);
  s.extra_materials = {"extra:one"};
  s.allowlist.enforced = true;
  Capture capture;
  auto p = started(s);
  EXPECT_FALSE(p.host);
  EXPECT_FALSE(p.pool);
  EXPECT_EQ(p.registry.names(), (std::vector<std::string>{"engine:air", "engine:unknown", "extra:one"}));
  EXPECT_TRUE(p.startup.mods.empty());
  EXPECT_EQ(p.startup.content_index.file_count(), 0U);
  EXPECT_EQ(p.startup.materials.size(), 3U);
  EXPECT_TRUE(p.startup.allowlist.enforced);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "world" / "world.sqlite"));
  EXPECT_FALSE(meta(p, PRE_PASS_DONE));
  EXPECT_FALSE(meta(p, WORLD_SEED));
  EXPECT_TRUE(p.world.all_maps()->empty());
  EXPECT_EQ(capture.count("mods loaded"), 0U);
  EXPECT_EQ(capture.count("no mods loaded"), 0U);
  EXPECT_EQ(capture.count("inventory views registered views=0"), 1U);
  EXPECT_EQ(capture.count("a mod registered a sky"), 0U);
  EXPECT_EQ(capture.count("fixed size"), 0U);
  EXPECT_EQ(capture.count("whole grains"), 0U);
  EXPECT_EQ(capture.count("breaking rules built hardness=0 tools=0"), 1U);
}

TEST_F(Prepare, TheRegisteredSkiesMakeTheBookAndTheClock) {
  // The default sky sets the day; the cave sky's colour loops when read, so the cave gets none
  // and start-up goes on.
  write_mod("a",
            "game.register_sky{day_length_ticks = 2000, start_time = 1.25, keyframes = {{time = 0, intensity = 1, "
            "sky = {0, 0, 0}, sun = {1, 1, 1}}}}\n"
            "game.register_sky{domain = 'cave', day_length_ticks = 50, keyframes = {{time = 0, intensity = 0, "
            "sky = setmetatable({}, {__len = function() return 3 end, __index = function() while true do end end}), "
            "sun = {0, 0, 0}}}}\n");
  Capture capture;
  auto p = started(settings());
  EXPECT_EQ(capture.count("INFO vossik_server::handle: a mod registered a sky day_length_ticks=2000"), 1U);
  ASSERT_TRUE(p.startup.sky_book.default_sky);
  EXPECT_EQ(p.startup.sky_book.default_sky->frames.size(), 1U);
  EXPECT_TRUE(p.startup.sky_book.domains.empty());
  EXPECT_EQ(p.startup.day_length, 2000U);
  EXPECT_EQ(p.startup.day_tick, 500U) << "a quarter into the day";
}

TEST_F(Prepare, AModsDirectoryWithNoModReportsTheCountThenWarns) {
  std::filesystem::create_directories(dir.path() / "mods");
  Capture capture;
  auto p = started(settings());
  ASSERT_TRUE(p.host);
  const auto& lines = capture.lines();
  const auto loaded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("mods loaded and registries frozen mods=0 disabled=0 blocks=0") != std::string::npos;
  });
  const auto warned = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("WARN vossik_server::handle: no mods loaded \u2014 this world will have no terrain") !=
           std::string::npos;
  });
  ASSERT_NE(loaded, lines.end());
  ASSERT_NE(warned, lines.end());
  EXPECT_LT(loaded, warned);
}

TEST_F(Prepare, AFailedModIsCountedAmongTheModsAndTheDisabled) {
  write_mod("bad", "error('boom')");
  write_mod("good", "game.register_block{id = 'stone'}");
  dir.write("mods/good/stone.png", "png");
  Capture capture;
  auto p = started(settings());
  EXPECT_EQ(capture.count("mods loaded and registries frozen mods=2 disabled=1 blocks=1"), 1U);
  EXPECT_EQ(
      capture.count(
          "ERROR vossik_server::handle: mod failed to load and is disabled: mod `bad` errored in init.lua mod_id=bad"),
      1U);
  ASSERT_EQ(p.startup.mods.size(), 2U);
  EXPECT_EQ(p.startup.mods[0].id, "bad");
  EXPECT_EQ(p.startup.mods[0].version, "1.2.3");
  EXPECT_NE(p.startup.mods[1].hash, vossik_core::proto::Hash{});
  EXPECT_EQ(p.registry.id_of("good:stone"), 2);
}

TEST_F(Prepare, AStoredWorldKeepsItsOptionsEvenWhenItHasNone) {
  auto s = settings(false);
  s.world_options = {{"a:size", "big"}};
  EXPECT_EQ(started(s).world_options, s.world_options) << "a new world takes the configured options";
  EXPECT_TRUE(started(s).world_options.empty()) << "the world now exists and stores no options";
}

TEST_F(Prepare, DatabaseFailuresNameTheWorldFile) {
  dir.write("file", "not a directory");
  auto s = settings(false);
  s.world_path = dir.path() / "file" / "world";
  auto p = prepare(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), StartError::Kind::Database);
  const auto text = vossik_core::display_chain(p.error());
  EXPECT_EQ(p.error().message(), "world database at `" + (s.world_path / "world.sqlite").string() + "`");
  EXPECT_NE(text.find("caused by: could not create world directory: "), std::string::npos) << text;
}

// A world whose waiting stamps cannot be read (here a table a newer build changed) does not
// start: the error names the table, and the file keeps its rows for a build that reads them.
TEST_F(Prepare, AWorldWhoseStampsCannotBeReadDoesNotStart) {
  const auto s = settings(false);
  vossik_core::plan::Plan one;
  one.size = {1, 1, 1};
  ASSERT_TRUE(one.set({0, 0, 0}, "extra:one", vossik_core::plan::FULL_MASK));
  ASSERT_TRUE(started(s).world.insert_stamp(1, "overworld", {0, 0, 0}, 0, one));
  {
    auto p = started(s);
    ASSERT_EQ(p.stamps.stamps.size(), 1U) << "read as the world opens";
    ASSERT_TRUE(p.world.connection().execute_batch("ALTER TABLE stamps RENAME COLUMN progress TO done"));
  }
  {
    auto p = prepare(s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), StartError::Kind::Database);
    const auto text = vossik_core::display_chain(p.error());
    EXPECT_NE(text.find("caused by: could not read the waiting stamps in table `stamps`"), std::string::npos) << text;
    EXPECT_NE(text.find("no such column: progress"), std::string::npos) << text;
  }
  // The table mended, the same row is there to be read.
  {
    vossik_core::material::Registry registry;
    auto db = vossik_core::persist::open_world_file(s.world_path, registry);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->connection().execute_batch("ALTER TABLE stamps RENAME COLUMN done TO progress"));
  }
  const auto p = started(s);
  ASSERT_EQ(p.stamps.stamps.size(), 1U);
  EXPECT_EQ(p.stamps.stamps[0].order, 1);
}

TEST_F(Prepare, AnEmptyWorldPathOpensWorldSqliteInTheWorkingDirectory) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Settings s;
  {
    auto p = prepare(s);
    EXPECT_TRUE(p) << vossik_core::display_chain(p.error());
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "world.sqlite"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.is_directory()) << entry.path() << ": no directory is made";
  }
}

TEST_F(Prepare, ABlockTheEngineNumbersApartFailsBeforeTheWorldOpens) {
  // "engine:air" is the engine's own: the registry refuses it, so the next block would take
  // the id the script host gave the refused one.
  write_mod("engine", "game.register_block{id = 'air'}\ngame.register_block{id = 'stone'}");
  Capture capture;
  auto p = prepare(settings());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), StartError::Kind::MaterialMismatch) << vossik_core::display_chain(p.error());
  EXPECT_EQ(p.error().message(),
            "material `engine:stone` was assigned id 2 by the engine but 3 by the script VM \u2014 every block this "
            "mod places would be the wrong material");
  EXPECT_EQ(capture.count("could not register material `engine:air`"), 1U);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "world" / "world.sqlite"));
}

TEST_F(Prepare, ThePrePassRunsUntilItsKeyHoldsOne) {
  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    bool runs;
  };
  const Case cases[] = {{"no key", std::nullopt, true},
                        {"byte 0", Bytes{0}, true},
                        {"empty value", Bytes{}, true},
                        {"byte 1", Bytes{1}, false},
                        {"1 then more", Bytes{1, 0}, false}};
  for (const Case& c : cases) {
    TempDir world{"vossik-prepare-world"};
    write_mod("m", MAPPER);
    auto s = settings();
    s.world_path = world.path();
    if (c.stored) {
      auto bare = settings(false);
      bare.world_path = world.path();
      auto created = started(bare);
      ASSERT_TRUE(created.world.set_meta(PRE_PASS_DONE, *c.stored));
    }
    auto p = started(s);
    EXPECT_EQ(p.world.all_maps()->size(), c.runs ? 1U : 0U) << c.name;
    EXPECT_EQ(meta(p, PRE_PASS_DONE), c.runs ? Bytes{1} : *c.stored) << c.name;
  }
}

TEST_F(Prepare, ThePrePassSeesTheSeedTheWorldWillKeep) {
  write_mod("m", MAPPER);
  auto s = settings();
  s.seed = 1234;
  {
    auto fresh = started(s);
    EXPECT_EQ(vossik_core::script::lua_vm::testing::eval(fresh.host->vm, "m", "return seen"), "1234");
    EXPECT_EQ(meta(fresh, WORLD_SEED), (Bytes{0xd2, 0x04, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fresh.seed, 1234U);
  }
  // An old world with its own seed whose pre-pass has not run yet.
  TempDir old{"vossik-prepare-old"};
  auto bare = settings(false);
  bare.world_path = old.path();
  {
    auto created = started(bare);
    ASSERT_TRUE(created.world.set_meta(WORLD_SEED, Bytes{99, 0, 0, 0, 0, 0, 0, 0}));
  }
  s.world_path = old.path();
  auto p = started(s);
  EXPECT_EQ(vossik_core::script::lua_vm::testing::eval(p.host->vm, "m", "return seen"), "99");
  EXPECT_EQ(meta(p, WORLD_SEED), (Bytes{99, 0, 0, 0, 0, 0, 0, 0}));
}

// A pre-pass that has not run needs the world's seed first. A stored seed that is no seed, or
// a seed or pre-pass key that cannot be read, stops the start naming it, with the seed and the
// maps as they were: the start's seed used to be written over the stored one (and the pre-pass
// ran again on it), so the terrain no longer met the stored chunks.
TEST_F(Prepare, ASeedOrPrePassKeyThatCannotBeReadStopsTheStartAndIsKept) {
  struct Case {
    const char* name;
    const char* seed;      // SQL for the stored seed
    const char* pre_pass;  // SQL for the stored pre-pass key; null: no row
    std::string_view why;  // empty: the start goes on
  };
  const Case cases[] = {
      {"control: an eight-byte seed", "X'6300000000000000'", nullptr, ""},
      {"control: the pre-pass ran", "X'63000000000000'", "X'01'", ""},
      {"a seven-byte seed", "X'63000000000000'", nullptr, "the stored `world_seed` holds 7 bytes"},
      {"a nine-byte seed", "X'630000000000000000'", nullptr, "the stored `world_seed` holds 9 bytes"},
      {"a text seed", "CAST(X'6300000000000000' AS TEXT)", nullptr, "could not read the world seed"},
      {"a text key and a text seed", "CAST(X'6300000000000000' AS TEXT)", "CAST(X'01' AS TEXT)",
       "could not read whether the world pre-pass ran"},
      {"a text key", "X'6300000000000000'", "CAST(X'00' AS TEXT)", "could not read whether the world pre-pass ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir world{"vossik-prepare-seed"};
    write_mod("m", MAPPER);
    auto s = settings();
    s.world_path = world.path();
    s.seed = 1234;
    const auto stored = [&] {
      vossik_core::material::Registry registry;
      auto db = vossik_core::persist::open_world_file(world.path(), registry);
      EXPECT_TRUE(db);
      auto q = db->connection().prepare(
          "SELECT group_concat(key || '=' || quote(value), ' ') FROM (SELECT * FROM meta WHERE key IN "
          "('world_seed', 'world_pre_pass_done') ORDER BY key)");
      EXPECT_TRUE(q && *q->step());
      auto text = q->column_text(0);
      return std::make_pair(text && *text ? **text : std::string(), *db->all_maps());
    };
    {
      vossik_core::material::Registry registry;
      auto db = vossik_core::persist::open_world_file(world.path(), registry);
      ASSERT_TRUE(db);
      std::string sql = fmt::format("INSERT INTO meta (key, value) VALUES ('world_seed', {});", c.seed);
      if (c.pre_pass != nullptr) {
        sql += fmt::format("INSERT INTO meta (key, value) VALUES ('world_pre_pass_done', {});", c.pre_pass);
      }
      ASSERT_TRUE(db->connection().execute_batch(sql.c_str()));
    }
    const auto before = stored();
    auto p = prepare(s);
    if (c.why.empty()) {
      ASSERT_TRUE(p) << vossik_core::display_chain(p.error());
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), StartError::Kind::Database);
    const auto text = vossik_core::display_chain(p.error());
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_NE(text.find("world.sqlite"), std::string::npos) << text;
    const auto after = stored();
    EXPECT_EQ(after.first, before.first) << "the seed and the key stay as they were";
    EXPECT_TRUE(after.second.empty()) << "the pre-pass did not run";
  }
}

TEST_F(Prepare, AMapThatCannotBeStoredKeepsThePrePassPendingAndStillReachesTheWorkers) {
  write_mod("m", MAPPER);
  {
    auto created = started(settings(false));
    ASSERT_TRUE(created.world.connection().execute_batch(
        "CREATE TRIGGER refuse_maps BEFORE INSERT ON mod_maps BEGIN SELECT RAISE(ABORT, 'no room'); END"));
  }
  Capture capture;
  const auto s = settings();
  auto p = started(s);
  EXPECT_EQ(capture.count("could not store a map"), 1U);
  EXPECT_EQ(capture.count("mod_id=m name=made"), 1U);
  EXPECT_FALSE(meta(p, PRE_PASS_DONE));
  EXPECT_TRUE(p.world.all_maps()->empty());
  const auto spec = worker_spec(s, p);
  ASSERT_EQ(spec.maps.size(), 1U);
  EXPECT_EQ(spec.maps[0].mod_id, "m");
  EXPECT_EQ(spec.maps[0].name, "made");
  const auto held = p.host->vm.take_maps();
  ASSERT_EQ(held.size(), 1U);
  EXPECT_EQ(spec.maps[0].map.side, held[0].map.side);
  EXPECT_EQ(spec.maps[0].map.samples, held[0].map.samples);
}

TEST_F(Prepare, APoolStartsOnlyWithModsAndAWorkerCount) {
  write_mod("m", "game.register_block{id = 'stone'}");
  {
    Capture capture;
    auto p = started(settings());
    EXPECT_FALSE(p.pool) << "VOSSIK_GEN_THREADS is 0";
    EXPECT_EQ(capture.count("terrain"), 0U);
    EXPECT_EQ(capture.count("pool"), 0U);
  }
  ScopedEnv one{"VOSSIK_GEN_THREADS", "1"};
  EXPECT_FALSE(started(settings(false)).pool) << "no mods";
  auto p = started(settings());
  ASSERT_TRUE(p.pool);
  EXPECT_EQ(p.pool->workers(), 1U);
}

TEST_F(Prepare, AFluidOnlyTheWorldRemembersKeepsItsIdButNoClientRow) {
  const std::string fluids =
      "game.register_block{id = 'water_block'}\n"
      "game.register_block{id = 'oil_block'}\n"
      "game.register_fluid{id = 'oil', material = 'oil_block'}\n";
  write_mod("a", fluids + "game.register_fluid{id = 'water', material = 'water_block'}\n");
  (void)started(settings());
  write_mod("a", fluids, "mods2");
  auto s = settings();
  s.mods_path = dir.path() / "mods2";
  auto p = started(s);
  ASSERT_EQ(p.fluids.size(), 2U);
  EXPECT_TRUE(p.fluids.id_of("a:water"));
  EXPECT_TRUE(p.fluids.is_placeholder(*p.fluids.id_of("a:water")));
  ASSERT_EQ(p.startup.fluid_defs.size(), 1U);
  EXPECT_EQ(p.startup.fluid_defs[0].name, "a:oil");
  EXPECT_EQ(p.startup.fluid_defs[0].id, 1);
  EXPECT_EQ(p.startup.fluid_defs[0].material, *p.registry.id_of("a:oil_block"));
  EXPECT_EQ(p.fluid_ids, (std::vector<std::pair<std::string, vossik_core::fluid::FluidId>>{{"a:oil", 1}}));
}

TEST_F(Prepare, AMaterialTableNoFrameCanCarryRefusesTheStart) {
  auto s = settings(false);
  for (int i = 0; i < 300; ++i) s.extra_materials.push_back("x:" + std::to_string(i) + std::string(4000, 'n'));
  auto p = prepare(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), StartError::Kind::Mods);
  EXPECT_EQ(p.error().message(), "could not load mods");
  ASSERT_NE(p.error().source(), nullptr);
  const auto cause = p.error().source()->message();
  EXPECT_TRUE(cause.starts_with("the Materials login message is ")) << cause;
  EXPECT_TRUE(cause.ends_with(" bytes, over the 1048576-byte frame limit; no client could log in")) << cause;
}

// A prepare run on a thread of its own, its stop asked for as soon as the log holds `cue` (a
// line a mod writes as it begins to spin); an empty cue never asks. What it answered, and how
// long after the ask. A prepare still running two minutes on ends the test program.
struct StoppedPrepare {
  std::expected<Prepared, StartError> answer;
  std::chrono::steady_clock::duration after_ask{};
  bool asked = false;
};

StoppedPrepare prepare_asked_at(const Settings& s, std::string_view cue) {
  vossik_core::test_support::Watchdog watchdog(fmt::format("a prepare stopped at \"{}\"", cue),
                                               std::chrono::seconds(120));
  vossik_core::StopFlag stop;
  auto pending = std::async(std::launch::async, [&] { return prepare(s, stop); });
  StoppedPrepare out{std::unexpected(StartError::stopped())};
  std::chrono::steady_clock::time_point asked_at;
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (out.asked || cue.empty()) continue;
    const auto lines = Capture::snapshot();
    if (std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(cue) != l.npos; })) continue;
    asked_at = std::chrono::steady_clock::now();
    stop.ask();
    out.asked = true;
  }
  if (out.asked) out.after_ask = std::chrono::steady_clock::now() - asked_at;
  out.answer = pending.get();
  return out;
}

// The meta rows of the pre-pass and the maps of the world file, read afresh.
struct PrePassRows {
  std::optional<Bytes> done;
  std::optional<Bytes> seed;
  std::size_t maps = 0;
};

PrePassRows pre_pass_rows(const std::filesystem::path& world) {
  vossik_core::material::Registry registry;
  auto db = vossik_core::persist::open_world_file(world, registry);
  if (!db) {
    ADD_FAILURE() << vossik_core::display_chain(db.error());
    return {};
  }
  PrePassRows rows;
  if (auto v = db->meta(PRE_PASS_DONE); v) rows.done = *v;
  if (auto v = db->meta(WORLD_SEED); v) rows.seed = *v;
  if (auto maps = db->all_maps(); maps) rows.maps = maps->size();
  return rows;
}

// A stop asked for while a mod's pre-pass runs ends it as running out of time would, and the
// start with it, before the pre-pass's CPU limit (ten seconds): the next mod's pre-pass does not
// begin, nothing of the pre-pass is stored, not even the seed of a new world, and no mod is held
// to have failed. The next start runs the whole pre-pass. (The stop used to wait for the pre-pass to spin to its limit, which was then
// recorded as done, the world sealed without the mod's maps.) Control: a pre-pass that returns
// is stored with its key and seed.
TEST_F(Prepare, AStopDuringAPrePassEndsItAndStoresNothingOfIt) {
  const std::string made = "game.register_on_world_init(function()\n  game.map{name = 'made', side = 2}\n";
  struct Case {
    const char* name;
    std::string pre_pass;
    bool asked;
  };
  const Case cases[] = {
      {"control: the pre-pass returns", made + "  game.log('mapped')\nend)\n", false},
      {"the stop comes while it spins", made + "  game.log('spinning')\n  while true do end\nend)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir world{"vossik-prepare-stop"};
    write_mod("m", c.pre_pass);
    write_mod("n", "game.register_on_world_init(function() game.log('after m') end)\n");
    auto s = settings();
    s.world_path = world.path();
    s.seed = 1234;
    Capture capture;
    auto run = prepare_asked_at(s, c.asked ? "spinning mod_id=m" : "");
    if (!c.asked) {
      ASSERT_TRUE(run.answer) << vossik_core::display_chain(run.answer.error());
      run.answer = std::unexpected(StartError::stopped());  // the world is let go
      const auto rows = pre_pass_rows(world.path());
      EXPECT_EQ(rows.done, Bytes{1});
      EXPECT_EQ(rows.seed, (Bytes{0xd2, 0x04, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(rows.maps, 1U);
      EXPECT_EQ(capture.count("after m mod_id=n"), 1U);
      continue;
    }
    ASSERT_TRUE(run.asked);
    ASSERT_FALSE(run.answer);
    EXPECT_EQ(run.answer.error().kind(), StartError::Kind::Stopped) << vossik_core::display_chain(run.answer.error());
    EXPECT_LT(run.after_ask, std::chrono::seconds(5)) << "the pre-pass spun on to its limit";
    EXPECT_EQ(capture.count("ERROR"), 0U) << "the stop is no failure of the mod";
    EXPECT_EQ(capture.count("after m mod_id=n"), 0U) << "no pre-pass begins after the stop";
    const auto rows = pre_pass_rows(world.path());
    EXPECT_FALSE(rows.done) << "the pre-pass is not recorded as run";
    EXPECT_FALSE(rows.seed) << "the seed is stored with the maps, not before";
    EXPECT_EQ(rows.maps, 0U);

    // Mended, the mod's pre-pass runs whole at the next start.
    write_mod("m", made + "  game.log('mapped')\nend)\n");
    {
      auto again = started(s);
      EXPECT_EQ(capture.count("mapped mod_id=m"), 1U);
    }
    const auto after = pre_pass_rows(world.path());
    EXPECT_EQ(after.done, Bytes{1});
    EXPECT_EQ(after.seed, (Bytes{0xd2, 0x04, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(after.maps, 1U);
  }
}

// A stop asked for while a mod's init.lua runs ends the script as running out of time would,
// before its CPU limit (ten seconds of comparing two long strings, which the instruction
// budget barely sees), and no later mod's script begins; the mod is not held to have failed.
// Control: never asked, the next mod loads.
TEST_F(Prepare, AStopDuringAModsScriptEndsTheLoadingThere) {
  const std::string spin =
      "local a = ('x'):rep(1 << 24) .. 'a'\nlocal b = ('x'):rep(1 << 24) .. 'b'\ngame.log('spinning')\n"
      "while true do local same = a == b end\n";
  struct Case {
    const char* name;
    std::string first;
    bool asked;
  };
  const Case cases[] = {
      {"control: the script returns", "game.log('loaded')\n", false},
      {"the stop comes while it spins", spin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir world{"vossik-prepare-stop"};
    write_mod("a", c.first);
    write_mod("b", "game.log('loaded')\n");
    auto s = settings();
    s.world_path = world.path();
    Capture capture;
    auto run = prepare_asked_at(s, c.asked ? "spinning mod_id=a" : "");
    if (!c.asked) {
      ASSERT_TRUE(run.answer) << vossik_core::display_chain(run.answer.error());
      EXPECT_EQ(capture.count("loaded mod_id=b"), 1U);
      continue;
    }
    ASSERT_TRUE(run.asked);
    ASSERT_FALSE(run.answer);
    EXPECT_EQ(run.answer.error().kind(), StartError::Kind::Stopped) << vossik_core::display_chain(run.answer.error());
    EXPECT_LT(run.after_ask, std::chrono::seconds(5)) << "the script ran on to its CPU limit";
    EXPECT_EQ(capture.count("loaded mod_id=b"), 0U) << "no script begins after the stop";
    EXPECT_EQ(capture.count("ERROR"), 0U) << "the stop is no failure of the mod";
    EXPECT_FALSE(std::filesystem::exists(world.path() / "world.sqlite")) << "the world was not opened";
  }
}

// The stop the probe asks for as the mods' registries are read, just before their content is
// indexed.
vossik_core::StopFlag* asked_once_read = nullptr;
void ask_once_read(std::string_view step) noexcept {
  if (asked_once_read != nullptr && step == "registries read") asked_once_read->ask();
}

// Each mod's downloadable files are read whole and hashed as the mods load, up to 128 MiB a
// mod: seconds for a few large mods. A stop asked for before that ends the start there, with
// no further mod's files read. Control: never asked, every mod's file is indexed.
TEST_F(Prepare, AStopBeforeTheModsContentIsIndexedReadsNoneOfIt) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked once the registries are read" : "control: never asked");
    TempDir world{"vossik-prepare-stop"};
    for (const char* id : {"a", "b"}) {
      write_mod(id, "game.log('loaded')\n");
      dir.write(std::string("mods/") + id + "/textures/t.png", std::string(4096, 'x'));
    }
    auto s = settings();
    s.world_path = world.path();
    Capture capture;
    vossik_core::StopFlag stop;
    asked_once_read = asked ? &stop : nullptr;
    vossik_core::step_probe::set(ask_once_read);
    auto answer = prepare(s, stop);
    vossik_core::step_probe::set(nullptr);
    asked_once_read = nullptr;
    if (!asked) {
      ASSERT_TRUE(answer) << vossik_core::display_chain(answer.error());
      EXPECT_EQ(answer->startup.content_index.file_count(), 4U) << "each mod's script and texture";
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), StartError::Kind::Stopped) << vossik_core::display_chain(answer.error());
    EXPECT_EQ(capture.count("content_items="), 0U) << "the mods' files were read after the stop";
  }
}

TEST(DefaultTool, AnOrdinaryModBeatsAReferenceModThenTheSmallerIdWins) {
  auto tool = [](std::string id, bool is_default) {
    vm::Tool t;
    t.id = std::move(id);
    t.is_default = is_default;
    return t;
  };
  const std::set<std::string, std::less<>> reference{"base"};
  struct Case {
    const char* name;
    std::vector<vm::Tool> tools;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"none marked", {tool("a:hand", false)}, std::nullopt},
      {"ordinary after reference", {tool("base:hand", true), tool("zed:hand", true)}, "zed:hand"},
      {"two ordinary", {tool("b:hand", true), tool("a:fist", true), tool("a:aaa", false)}, "a:fist"},
      {"only reference", {tool("base:z", true), tool("base:y", true)}, "base:y"},
      {"an id without a mod part", {tool("base", true), tool("base:a", true)}, "base"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_tool(c.tools, reference), c.chosen) << c.name;
}

TEST(StartSeed, AConfiguredSeedIsKeptAndAbsentOnesDiffer) {
  EXPECT_EQ(start_seed(7), 7U);
  EXPECT_NE(start_seed(std::nullopt), start_seed(std::nullopt));
}

}  // namespace
}  // namespace vossik_server::handle
