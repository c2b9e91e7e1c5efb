/*
 * Checks Lights and relight against small hand-built tables and worlds. Script reads create no
 * light world, and each domain gets its own. light_tables clamps, packs, skips and sizes its
 * tables as the block rules demand. relight keeps each domain's light and fluid apart and matches
 * relighting each domain alone. The TwoDomains fixture gives two domains the same roofed air
 * chunk, lit once with Dry, and then edits blocks with put before listing them for relight.
 */
#include "server/light/lights.hpp"

#include <gtest/gtest.h>

#include "server/fluid/ponds.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::light {
namespace {

using vossik_core::block::BlockValue;
using vossik_core::block::Whole;
using vossik_core::material::MaterialId;
using vossik_core::script::vm::BlockRules;

constexpr MaterialId LIGHTS_AIR = 0;
constexpr MaterialId LIGHTS_STONE = 2;
constexpr MaterialId LAMP = 4;         // red 15
constexpr MaterialId LIGHTS_GLOW = 5;  // green 15: what the glowing fluid is drawn as

// Emission indexed by material id: id 4 has 15 in the first channel (0x0F00), id 5 has 15 in the
// second (0x00F0), and ids 0 to 3 emit nothing.
LightTables lights_tables() {
  LightTables t;
  t.emission = {0, 0, 0, 0, 0x0F00, 0x00F0};
  return t;
}

TEST(Lights, ScriptReadsMakeNoLightWorld) {
  auto lights = std::make_shared<Locked>(lights_tables());
  Shared shared(lights);
  // Read through Shared before any world exists: the answer is 0, and by_domain stays empty.
  EXPECT_EQ(shared.light_at("overworld", {1, 2, 3}), 0);
  EXPECT_TRUE(lights->read()->by_domain().empty());

  Lighting& first = lights->write()->of("overworld");
  Lighting& again = lights->write()->of("overworld");
  EXPECT_EQ(&first, &again);
  Lighting& caves = lights->write()->of("caves");
  EXPECT_NE(&first, &caves);
  // Both worlds were built from copies of the same LightTables, so their tables compare equal.
  EXPECT_EQ(caves.tables(), first.tables());
  EXPECT_EQ(lights->read()->by_domain().size(), 2u);

  Chunks chunks;
  chunks.emplace(ChunkPos{0, 0, 0}, Chunk::uniform({0, 0, 0}, LIGHTS_AIR));
  first.chunk_loaded_with_fluid(&chunks, {0, 0, 0}, Dry());
  // Loading an all-air chunk with no fluid gives full level in the top nibble, a channel the
  // emission table never writes. The other domain's world stays dark.
  EXPECT_EQ(shared.light_at("overworld", {1, 2, 3}), 0xF000);
  EXPECT_EQ(shared.light_at("caves", {1, 2, 3}), 0);
  // Block y 20 lies in chunk y 1, which was never loaded, so it has no layer.
  EXPECT_EQ(shared.light_at("overworld", {1, 20, 3}), 0);  // a chunk never lit
}

TEST(Lights, TablesFromBlockRules) {
  vossik_core::material::Registry registry;
  for (const char* name : {"m:lamp", "m:dim", "m:glass", "m:leaves", "m:murk", "m:plain"}) {
    ASSERT_TRUE(registry.register_name(name));
  }
  const auto id = [&](const char* n) { return *registry.id_of(n); };
  auto rule = [](const char* block) {
    BlockRules r;
    r.block = block;
    return r;
  };
  std::vector<BlockRules> rules;
  rules.push_back(rule("m:lamp"));
  rules.back().light_emit = {20, 0, 3};
  rules.push_back(rule("m:dim"));
  rules.back().light_emit = {0, 1, 0};
  rules.push_back(rule("m:glass"));
  rules.back().transparent = true;
  rules.push_back(rule("m:leaves"));
  rules.back().cutout = true;
  rules.push_back(rule("m:murk"));
  rules.back().light_falloff = 3;
  rules.push_back(rule("m:murk"));  // a second rule for the same block keeps the larger falloff
  rules.back().light_falloff = 2;
  rules.push_back(rule("m:plain"));    // all-zero emission: no entry
  rules.push_back(rule("m:unknown"));  // a name the registry does not know adds nothing
  rules.back().light_emit = {15, 15, 15};
  rules.back().transparent = true;
  rules.back().light_falloff = 9;

  const LightTables t = light_tables(rules, registry);
  ASSERT_GT(t.emission.size(), id("m:dim"));
  // 20 is clamped to 15, so 0xF<<8 | 3 = 0x0F03. {0, 1, 0} puts 1 in the middle nibble, giving
  // 0x0010.
  EXPECT_EQ(t.emission[id("m:lamp")], 0x0F03);
  EXPECT_EQ(t.emission[id("m:dim")], 0x0010);
  EXPECT_EQ(t.emission.size(), std::size_t{id("m:dim")} + 1);  // m:plain adds nothing
  EXPECT_EQ(t.passes_light.size(), std::size_t{id("m:leaves")} + 1);
  EXPECT_EQ(t.passes_light[id("m:glass")], 1);
  EXPECT_EQ(t.passes_light[id("m:leaves")], 1);  // cutout alone passes light like glass
  // m:lamp's slot exists only as zero fill below m:leaves' id.
  EXPECT_EQ(t.passes_light[id("m:lamp")], 0);
  EXPECT_EQ(t.falloff.size(), std::size_t{id("m:murk")} + 1);
  EXPECT_EQ(t.falloff[id("m:murk")], 3);
  EXPECT_EQ(t.falloff[id("m:glass")], 0);

  // With no rules, all three tables stay empty and equal a default LightTables.
  EXPECT_EQ(light_tables({}, registry), LightTables{});
}

TEST(Lights, FalloffAtId40GivesATableOf41) {
  vossik_core::material::Registry registry;
  // Registering m:b2 through m:b40 gives m:b40 the id 40, as the next line asserts.
  for (int i = 2; i <= 40; ++i) ASSERT_TRUE(registry.register_name(fmt::format("m:b{}", i)));
  ASSERT_EQ(registry.id_of("m:b40"), 40);
  BlockRules r;
  r.block = "m:b40";
  r.light_falloff = 3;
  // Only a falloff is given, so emission and passes_light are never written and stay empty.
  const LightTables t = light_tables(std::vector{r}, registry);
  ASSERT_EQ(t.falloff.size(), 41u);
  // Ids 0 to 39 are the zero fill put adds before writing id 40.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(t.falloff[i], 0) << i;
  EXPECT_EQ(t.falloff[40], 3);
  EXPECT_TRUE(t.emission.empty());
  EXPECT_TRUE(t.passes_light.empty());
}

// Two domains, "caves" and "overworld", each holding the same dark room: an air chunk at the
// origin roofed with stone.
struct TwoDomains : world::testing::WorldFixture {
  // A domain gets a fluid world here only through Ponds::of, which caves never reaches.
  fluid::Ponds ponds{glowing_fluid(), fluid::Absorbs{}};

  // One fluid, m:glow, drawn as LIGHTS_GLOW, so a block holding it emits green 15 through the
  // emission table.
  static vossik_core::fluid::Fluids glowing_fluid() {
    vossik_core::fluid::Fluids f;
    vossik_core::fluid::Registered glow;
    glow.name = "m:glow";
    glow.material = LIGHTS_GLOW;
    EXPECT_TRUE(f.register_fluid(glow));
    return f;
  }

  void SetUp() override {
    WorldFixture::SetUp();
    for (const char* d : {"caves", "overworld"}) {
      Chunk room = Chunk::uniform({0, 0, 0}, LIGHTS_AIR);
      // Local y 15 is the chunk's top layer, so stone covers the whole room.
      for (std::uint32_t x = 0; x < 16; ++x)
        for (std::uint32_t z = 0; z < 16; ++z) room.set_block_local(x, 15, z, BlockValue(Whole{LIGHTS_STONE}));
      world::World::space_of(world->spaces(), d).resident_chunks.emplace(ChunkPos{0, 0, 0}, std::move(room));
    }
  }
  Lights lit() {
    Lights lights(lights_tables());
    // Each domain's light world is made and its chunk lit once with Dry before any edit.
    for (const char* d : {"caves", "overworld"}) lights.of(d).chunk_loaded_with_fluid(d, *world, {0, 0, 0}, Dry());
    return lights;
  }
  // Edits the resident chunk directly and leaves the light as it was; the tests then list the
  // block for relight. Masking with & 15 gives the local coordinates.
  void put(const char* domain, BlockPos b, MaterialId m) {
    world->spaces().find(domain)->second.resident_chunks.at(b.chunk()).set_block_local(
        static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
        static_cast<std::uint32_t>(b.z & 15), BlockValue(Whole{m}));
  }
};

TEST_F(TwoDomains, ALampPlacedInCavesLightsOnlyCaves) {
  Lights lights = lit();
  put("caves", {4, 4, 4}, LAMP);
  const std::vector<ChangedBlock> changed = {{"caves", {4, 4, 4}}};
  // Only caves is listed, so only caves is answered, and only its one chunk changed.
  const auto touched = relight(lights, ponds, *world, changed);
  ASSERT_EQ(touched.size(), 1u);
  EXPECT_EQ(touched.begin()->first, "caves");
  EXPECT_EQ(touched.begin()->second, (Touched{{0, 0, 0}}));
  EXPECT_EQ(lights.of("caves").at({4, 4, 4}), 0x0F00);
  // Two steps from the lamp lose one level each: 15 - 2 = 13, which is 0x0D00.
  EXPECT_EQ(lights.of("caves").at({6, 4, 4}), 0x0D00);
  EXPECT_EQ(lights.of("overworld").at({4, 4, 4}), 0);
  EXPECT_EQ(lights.of("overworld").at({6, 4, 4}), 0);
}

TEST_F(TwoDomains, EachDomainGlowsWithItsOwnFluid) {
  Lights lights = lit();
  // Only overworld gets a fluid world, holding m:glow at (8, 8, 8).
  ponds.of("overworld").set({8, 8, 8}, vossik_core::fluid::make_state(1, 27));
  const std::vector<ChangedBlock> changed = {{"overworld", {8, 8, 8}}, {"caves", {8, 8, 8}}};
  const auto touched = relight(lights, ponds, *world, changed);
  // Both listed domains are answered, caves included.
  EXPECT_EQ(touched.size(), 2u);
  EXPECT_EQ(lights.of("overworld").at({8, 8, 8}), 0x00F0);
  EXPECT_EQ(lights.of("caves").at({8, 8, 8}), 0);  // caves has no fluid world: lit through Dry
  // relight only reads fluids and makes no fluid world.
  EXPECT_EQ(ponds.find("caves"), nullptr);
}

TEST_F(TwoDomains, AnInterleavedListEqualsEachDomainRelitAlone) {
  // Two identical starts: one is relit from a single interleaved list, the other one domain at a
  // time.
  Lights together = lit();
  Lights apart = lit();
  std::vector<ChangedBlock> changed;
  const auto edit = [&](const char* d, BlockPos b, MaterialId m) {
    put(d, b, m);
    changed.emplace_back(d, b);
  };
  edit("caves", {4, 4, 4}, LAMP);
  edit("overworld", {5, 4, 4}, LAMP);
  edit("caves", {6, 4, 4}, LAMP);
  edit("overworld", {7, 4, 4}, LIGHTS_STONE);
  edit("caves", {4, 4, 4}, LIGHTS_AIR);
  edit("overworld", {5, 4, 4}, LIGHTS_AIR);
  edit("caves", {4, 4, 4}, LIGHTS_AIR);  // listed twice
  // relight groups the list by domain and keeps each domain's blocks in list order.
  const auto touched = relight(together, ponds, *world, changed);
  std::map<std::string, Touched, std::less<>> alone;
  for (const char* d : {"caves", "overworld"}) {
    std::vector<ChangedBlock> mine;
    for (const auto& c : changed)
      if (c.first == d) mine.push_back(c);
    // Each call answers only its own domain, so the merged maps share no key.
    alone.merge(relight(apart, ponds, *world, mine));
  }
  EXPECT_EQ(touched, alone);
  for (const char* d : {"caves", "overworld"}) {
    // Indices 0 to 4095 cover every block of chunk (0, 0, 0).
    for (std::uint16_t i = 0; i < 4096; ++i) {
      const BlockPos b = ChunkPos{0, 0, 0}.block_at(i);
      ASSERT_EQ(together.of(d).at(b), apart.of(d).at(b)) << d << " " << b.x << "," << b.y << "," << b.z;
    }
  }
  // The lamp at (4, 4, 4) went back to air, leaving (6, 4, 4) as the only lamp in caves. (4, 4,
  // 4), two steps from it, reads 13.
  EXPECT_EQ(together.of("caves").at({6, 4, 4}), 0x0F00);
  EXPECT_EQ(together.of("caves").at({4, 4, 4}), 0x0D00);
  // overworld's lamp at (5, 4, 4) was also replaced by air, leaving that block dark.
  EXPECT_EQ(together.of("overworld").at({5, 4, 4}), 0);
}

}  // namespace
}  // namespace vossik_server::light
