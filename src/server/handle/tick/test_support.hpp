// Test helpers of the simulation thread: a world on a temporary file with the shared state
// and control block around it, set up as the thread does, on a clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/material.hpp"
#include "core/persist/open.hpp"
#include "core/script/host.hpp"
#include "core/test_support/log_capture.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "server/sim/fake_clock.hpp"
#include "core/test_paths.hpp"

namespace vossik_server::handle::testing {

using vossik_core::test_support::LogCapture;
using vossik_core::test_support::TempDir;

inline constexpr vossik_core::material::MaterialId STONE = 2;

// The player whose key starts with `first`, the rest zero.
inline vossik_core::identity::PlayerUuid uuid(std::uint8_t first) {
  vossik_core::identity::PlayerUuid p;
  p.bytes[0] = first;
  return p;
}

// Every reading of the clock moves it on by one millisecond.
inline void step_every_reading(sim::testing::FakeClock& clock, std::size_t readings = 100'000) {
  clock.jumps.assign(readings, sim::Duration{1'000'000});
}

inline std::shared_ptr<transport::endpoint::Shared> shared_state(std::shared_ptr<sim::Control> control,
                                                                 std::uint32_t day_length, std::uint64_t day_tick = 0) {
  transport::endpoint::Startup s;
  s.control = std::move(control);
  s.max_players = 8;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  s.day_length = day_length;
  s.day_tick = day_tick;
  return transport::endpoint::Shared::create(std::move(s));
}

// The world database of `dir` with "m:stone" (2).
inline vossik_core::persist::WorldDb world_db(const TempDir& dir) {
  vossik_core::material::Registry registry;
  EXPECT_TRUE(registry.register_name("m:stone"));
  auto db = vossik_core::persist::open_world_file(dir.path(), registry);
  if (!db) {
    ADD_FAILURE() << vossik_core::display_chain(db.error());
    std::abort();
  }
  return std::move(*db);
}

// The server's host over the example terrain mod, a world database in `dir` with its blocks,
// and the description a pool of generation workers over the same mods is started from.
struct TerrainMods {
  explicit TerrainMods(const TempDir& dir) {
    spec.mods_dir = std::filesystem::path(vossik_test::source_dir()) / "examples" / "mods";
    spec.enabled_mods = std::vector<std::string>{"terrain"};
    auto loaded = vossik_core::script::host::ModHost::load_selected_with_options(
        spec.mods_dir, spec.memory_limit, spec.instruction_budget, spec.enabled_mods, spec.world_options);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      std::abort();
    }
    host.emplace(std::move(*loaded));
    EXPECT_TRUE(host->vm.freeze());
    host->frozen = true;
    spec.blocks = host->vm.registered_blocks();
    vossik_core::fluid::Registered water;
    water.name = "terrain:water";
    water.material = host->vm.block_ids().at("terrain:water");
    EXPECT_TRUE(spec.fluids.register_fluid(water));
    spec.fluid_ids = {{"terrain:water", 1}};
    host->vm.set_fluid_ids(spec.fluid_ids);

    for (const auto& [name, id] : spec.blocks) EXPECT_EQ(registry.register_name(name).value(), id) << name;
    auto opened = vossik_core::persist::open_world_file(dir.path(), registry);
    if (!opened) {
      ADD_FAILURE() << vossik_core::display_chain(opened.error());
      std::abort();
    }
    db.emplace(std::move(*opened));
    EXPECT_TRUE(vossik_core::persist::reconcile_world_fluids(*db, spec.fluids));
    spec.materials = db->material_map();
  }

  worldgen::WorkerSpec spec;
  std::optional<vossik_core::script::host::ModHost> host;
  vossik_core::material::Registry registry;
  std::optional<vossik_core::persist::WorldDb> db;
};

// A simulation set up without mods over a fresh world; `env` holds what the set-up built.
// Connects player `p` under `name` as a login would: its slot kept in `slots` (the connection
// lasts until the slot is dropped) and its inventory made. The tick sets the player up.
inline void seat(const std::shared_ptr<transport::endpoint::Shared>& shared,
                 std::map<vossik_core::identity::PlayerUuid, transport::endpoint::PlayerSlot>& slots,
                 const vossik_core::identity::PlayerUuid& p, std::string name) {
  auto slot = transport::endpoint::PlayerSlot::claim(shared, p, std::move(name));
  ASSERT_TRUE(slot);
  slots.emplace(p, std::move(*slot));
  shared->ensure_inventory(p);
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override { step_every_reading(clock); }

  SimulationInputs inputs(std::uint32_t day_length = 24'000) {
    shared = shared_state(control, day_length);
    SimulationInputs in(world_db(dir), shared, control);
    in.seed = 7;
    in.clock = &clock;
    return in;
  }
  void set_up_env(std::uint32_t day_length = 24'000) {
    SimulationInputs in = inputs(day_length);
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  world::World& world() { return *env->world; }

  // The one number a query of the world file answers (-1 when it fails).
  std::int64_t number(const std::string& sql) {
    auto s = world().db().connection().prepare(sql);
    EXPECT_TRUE(s) << sql;
    EXPECT_TRUE(s && *s->step()) << sql;
    return s ? **s->column_i64(0) : -1;
  }
  void exec(const std::string& sql) { ASSERT_TRUE(world().db().connection().execute_batch(sql.c_str())) << sql; }

  // The labels the last tick recorded, in order.
  [[nodiscard]] std::vector<std::string_view> labels() const {
    std::vector<std::string_view> out;
    for (const auto& p : env->phases.phases) out.push_back(p.label);
    return out;
  }
  [[nodiscard]] bool saved() const {
    const auto l = labels();
    return std::find(l.begin(), l.end(), phase::SAVE_CHUNKS) != l.end();
  }
  [[nodiscard]] sim::Duration time_of(std::string_view label) const {
    for (const auto& p : env->phases.phases) {
      if (p.label == label) return p.duration;
    }
    return sim::Duration{-1};
  }

  TempDir dir;
  sim::testing::FakeClock clock;
  std::shared_ptr<sim::Control> control = std::make_shared<sim::Control>();
  std::shared_ptr<transport::endpoint::Shared> shared;
  std::optional<TickEnv> env;
};

}  // namespace vossik_server::handle::testing
