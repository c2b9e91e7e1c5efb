// Test helpers of the digging and placing phases: a world on a temporary file with a few
// materials of every kind the rules tell apart, the real shared state with tools and rule
// tables, players placed by hand, and optional mods written by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/inventory/slots.hpp"
#include "core/persist/open.hpp"
#include "core/script/host.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle::testing {

using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::coords::SubNodePos;
using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::material::MaterialId;

inline constexpr MaterialId DIRT = 3;
inline constexpr MaterialId SLAB = 4;   // whole, its shape the bottom layer
inline constexpr MaterialId GRASS = 5;  // a card
inline constexpr MaterialId STICK = 6;  // an item
inline constexpr MaterialId LOG = 7;    // whole, the full block, does not sweep
inline constexpr std::uint32_t BOTTOM = 0x1C0E07;
inline constexpr std::uint32_t ALL = 0x7FFFFFF;

inline PlayerUuid player_id(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

inline Stack stack(MaterialId material, std::uint32_t units, std::optional<std::uint32_t> shape = std::nullopt) {
  Stack s;
  s.material = material;
  s.units = units;
  s.shape = shape;
  return s;
}

// The rule tables the tests change before `start`.
struct Rules {
  std::optional<std::size_t> main_slots;
  float stone_hardness = 0.5F;  // ten ticks for a full block at speed 1
  float dirt_hardness = 0.5F;
};

class ActingFixture : public SimFixture {
 public:
  using SimFixture::env;
  using SimFixture::shared;

 protected:
  void TearDown() override {
    env.reset();
    vossik_core::log::set_filter("info");
  }

  static vossik_core::persist::WorldDb acting_db(const TempDir& dir) {
    vossik_core::material::Registry registry;
    for (const char* name : {"m:stone", "m:dirt", "m:slab", "m:grass", "m:stick", "m:log"}) {
      EXPECT_TRUE(registry.register_name(name));
    }
    auto db = vossik_core::persist::open_world_file(dir.path(), registry);
    if (!db) std::abort();
    return std::move(*db);
  }

  // Mods named by id with their init.lua; none for no host.
  void start(const std::map<std::string, std::string>& mods = {}, const Rules& rules = {}) {
    transport::endpoint::Startup s;
    s.control = control;
    s.max_players = 8;
    s.material_map = vossik_core::persist::MaterialMap::identity(16);
    s.day_length = 24'000;
    vossik_core::script::vm::Tool hand;
    hand.id = "t:hand";
    hand.is_default = true;
    vossik_core::script::vm::Tool chisel;
    chisel.id = "t:chisel";
    chisel.brush = vossik_core::script::vm::Brush::Subnode;
    s.tools = {{hand.id, hand}, {chisel.id, chisel}};
    s.default_tool = "t:hand";
    s.whole_materials = {{SLAB, BOTTOM}, {LOG, ALL}};
    s.billboards = {GRASS};
    s.whole_without_sweep = {LOG};
    s.item_materials = {STICK};
    s.main_slots = rules.main_slots;
    s.dig_tables.hardness = {{STONE, {rules.stone_hardness, 1.0F}}, {DIRT, {rules.dirt_hardness, 1.0F}}};
    s.dig_tables.block_ids = {{"m:stone", STONE}, {"m:dirt", DIRT}};
    shared = transport::endpoint::Shared::create(std::move(s));
    SimulationInputs in(acting_db(dir), shared, control);
    in.seed = 7;
    in.clock = &clock;
    if (!mods.empty()) {
      std::vector<std::string> selected;
      for (const auto& [id, init] : mods) {
        mods_dir.write(id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.0.0\"\n");
        mods_dir.write(id + "/init.lua", init);
        selected.push_back(id);
      }
      auto loaded = vossik_core::script::host::ModHost::load_selected_with_options(mods_dir.path(), 64ULL << 20,
                                                                                   10'000'000, selected, {});
      ASSERT_TRUE(loaded) << loaded.error().message();
      ASSERT_TRUE(loaded->vm.freeze());
      loaded->frozen = true;
      in.host = std::move(*loaded);
    }
    env = set_up(in);
    ASSERT_TRUE(env);
  }

 public:
  // A joined player with an inventory, feet at `feet` cells from the origin of chunk 0.
  void join(const PlayerUuid& p, std::array<float, 3> feet = {1.5F, 0.0F, 1.5F}, std::string domain = "overworld") {
    shared->add_player(p, {0, 0, 0});
    {
      std::lock_guard lock(shared->player_table()->mutex);
      auto& sim = shared->player_table()->records.at(p);
      sim.chunk = {0, 0, 0};
      sim.position = feet;
      sim.domain = std::move(domain);
    }
    shared->ensure_inventory(p);
  }
  void give(const PlayerUuid& p, Stack s) { EXPECT_EQ(shared->give(p, "player:main", std::nullopt, std::move(s)), 0U); }
  [[nodiscard]] std::uint32_t units(const PlayerUuid& p, const Stack& kind) const {
    return vossik_core::inventory::units_of_exactly(shared->inventory_of(p), kind);
  }

  // Writes a block straight into the world.
  void put(BlockPos block, const world::Edit& edit) {
    (void)block;
    ASSERT_TRUE(world().apply("overworld", edit, *env->source));
  }
  void fill(BlockPos block, MaterialId m) { put(block, world::edit::Block{block, m}); }
  void put_cells(BlockPos block, MaterialId m, std::uint32_t mask) { put(block, world::edit::Partial{block, m, mask}); }
  [[nodiscard]] vossik_core::block::Cells cells(BlockPos block) {
    auto c = world().block_cells("overworld", block, *env->source);
    EXPECT_TRUE(c);
    return c ? *c : vossik_core::block::Cells{};
  }
  [[nodiscard]] std::uint32_t mask_of(BlockPos block, MaterialId m) {
    std::uint32_t mask = 0;
    const auto c = cells(block);
    for (std::uint32_t i = 0; i < 27; ++i) {
      if (c[i] == m) mask |= 1U << i;
    }
    return mask;
  }
  [[nodiscard]] std::vector<std::string> notices(const PlayerUuid& p) { return shared->take_notices(p); }

  TempDir mods_dir;
};

}  // namespace vossik_server::handle::testing
