/*
 * Checks Lighting through a Scene, which keeps resident chunks in a map, writes blocks into them
 * and drives one Lighting over them with either a FakeFluid or Dry. The main yardstick is fresh(),
 * which copies a scene's chunks and fluid and lights every chunk again by chunk_loaded_with_fluid
 * in sorted order. differences() then compares every block of every chunk in the scene against
 * that lighting. The tests cover single-chunk cases, the shell order, Touched ordering, unloading,
 * relighting after edits, coordinate wraparound, arrival order, and the sun-shaft arrival path
 * against use_general_arrival. An open-sky block reads 0xF000, and lamps fill the red, green or
 * blue channels.
 */
#include "server/light/lighting.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vossik_server::light {
namespace {

using vossik_core::block::BlockValue;
using vossik_core::block::Mixed;
using vossik_core::block::Partial;
using vossik_core::block::Whole;
using vossik_core::fluid::make_state;
using vossik_core::fluid::layer::FluidLayer;
using vossik_core::light::channel;
using vossik_core::light::RED;
using vossik_core::light::SUN;
using vossik_core::material::MaterialId;

// Each id indexes the arrays in tables(). An id past an array's end takes the header's defaults,
// so GLOW (9) does not pass light and only MURK has a falloff.
constexpr MaterialId AIR = 0;
constexpr MaterialId STONE = 2;
constexpr MaterialId GLASS = 3;
constexpr MaterialId RED_LAMP = 4;
constexpr MaterialId MURK = 5;  // see-through, falloff 3
constexpr MaterialId GREEN_LAMP = 6;
constexpr MaterialId BLUE_LAMP = 7;
constexpr MaterialId GLASS_LAMP = 8;  // see-through, red 9
constexpr MaterialId GLOW = 9;        // what the glowing fluid is drawn as: green 15

constexpr std::uint32_t BOTTOM_SLAB = 0x1C0E07;
constexpr std::uint32_t TOP_SLAB = 0x70381C0;

// The emission values follow the names: RED_LAMP 0x0F00 is red 15, GREEN_LAMP and GLOW 0x00F0 are
// green 15, BLUE_LAMP 0x000C is blue 12, and GLASS_LAMP 0x0900 is red 9.
LightTables tables() {
  LightTables t;
  t.emission = {0, 0, 0, 0, 0x0F00, 0, 0x00F0, 0x000C, 0x0900, 0x00F0};
  t.passes_light = {0, 0, 0, 1, 0, 1, 0, 0, 1};
  t.falloff = {0, 0, 0, 0, 0, 3};
  return t;
}

// Fluid for the light world: one fluid that glows (id 1, drawn as GLOW) and one that dims
// (id 2, falloff 3).
class FakeFluid final : public Glowing {
 public:
  // Only chunks that had a put have a fluid layer; every other chunk answers nullptr.
  const FluidLayer* layer(ChunkPos c) const override {
    auto it = layers.find(c);
    return it == layers.end() ? nullptr : &it->second;
  }
  // Only fluid 1 has a material, so only it can glow; fluid 2 acts only through falloff().
  std::optional<MaterialId> material(vossik_core::fluid::FluidId id) const override {
    if (id == 1) return GLOW;
    return std::nullopt;
  }
  std::uint8_t falloff(vossik_core::fluid::FluidId id) const override { return id == 2 ? 3 : 0; }
  // Answers true whether or not any dimming fluid was put.
  bool any_falloff() const override { return true; }
  // Creates the chunk's fluid layer on first use and writes the state at the low four bits of each
  // axis, so block -1 lands at local 15.
  void put(BlockPos b, vossik_core::fluid::Fluid state) {
    layers[b.chunk()].set(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                          static_cast<std::uint32_t>(b.z & 15), state);
  }
  std::map<ChunkPos, FluidLayer> layers;
};

// Resident chunks kept in memory and one Lighting over them.
struct Scene {
  Chunks chunks;
  Lighting lighting{tables()};
  // When this is null, fluid() lends a static Dry, which adds no glow and no falloff.
  const Glowing* glowing = nullptr;  // none: Dry
  const Glowing& fluid() const {
    static const Dry dry;
    return glowing ? *glowing : dry;
  }

  // Replaces any earlier chunk at c with a uniform one, discarding blocks put into it before.
  void chunk(ChunkPos c, MaterialId m = AIR) { chunks.insert_or_assign(c, Chunk::uniform(c, m)); }
  // The block's chunk must already have been added, or chunks.at throws std::out_of_range.
  void put(BlockPos b, const BlockValue& v) {
    chunks.at(b.chunk()).set_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                                         static_cast<std::uint32_t>(b.z & 15), v);
  }
  // Writes the block and relights around it.
  Touched edit(BlockPos b, const BlockValue& v) {
    // The block is written into the chunk map first because edited_with_fluid reads the world from
    // that map.
    put(b, v);
    return lighting.edited_with_fluid(&chunks, b, fluid());
  }
  // The chunk must already be in chunks; nothing here inserts it.
  Touched load(ChunkPos c) { return lighting.chunk_loaded_with_fluid(&chunks, c, fluid()); }
  void load_all() {
    std::vector<ChunkPos> order;
    for (const auto& [c, chunk] : chunks) order.push_back(c);
    // Sorting fixes the load order, since unordered_map iteration order is unspecified; fresh()
    // relies on that order being repeatable.
    std::sort(order.begin(), order.end());
    for (const ChunkPos c : order) load(c);
  }
  std::uint16_t at(BlockPos b) const { return lighting.at(b); }
};

// The same blocks lit afresh, every chunk by `chunk_loaded_with_fluid`.
Lighting fresh(const Scene& s) {
  // A separate Scene with the same chunks and fluid but a new Lighting, so the result carries none
  // of the scene's edit history.
  Scene again;
  again.chunks = s.chunks;
  again.glowing = s.glowing;
  again.load_all();
  // Scene holds its Lighting by value and again ends here, so the Lighting is moved out.
  return std::move(again.lighting);
}

// Every block of every chunk that differs, as text, at most a few.
std::string differences(const Scene& s, const Lighting& want) {
  std::string out;
  int n = 0;
  for (const auto& [c, chunk] : s.chunks) {
    for (std::uint16_t i = 0; i < 4096; ++i) {
      const BlockPos b = c.block_at(i);
      // Only the first five differing blocks are formatted, so an empty result means the two agree
      // on every block of every chunk in s. Chunks held only by want are not checked.
      if (s.at(b) != want.at(b) && n++ < 5) {
        out += fmt::format("({}, {}, {}): {:04x} want {:04x}\n", b.x, b.y, b.z, s.at(b), want.at(b));
      }
    }
  }
  return out;
}

// A closed dark room: an air chunk roofed by a layer of stone, with nothing beside it.
Scene dark_room() {
  // The stone at y = 15 keeps the sky from the inside, and no neighbour is resident, so every
  // inner block starts at 0.
  Scene s;
  s.chunk({0, 0, 0});
  for (int x = 0; x < 16; ++x)
    for (int z = 0; z < 16; ++z) s.put({x, 15, z}, Whole{STONE});
  s.load_all();
  return s;
}

TEST(Lighting, ChunkLightingEdgeCases) {
  struct Case {
    const char* why;
    void (*run)();
  };
  // Each case is a captureless lambda stored as a plain function pointer, and SCOPED_TRACE in the
  // loop below labels any failure with its why.
  const Case cases[] = {
      {"a solid chunk takes the shortcut and is reported",
       [] {
         Scene s;
         s.chunk({0, 0, 0}, STONE);
         const Touched t = s.load({0, 0, 0});
         // A uniform stone chunk counts one shortcut, still answers itself in Touched and gets a
         // uniform layer of 0.
         EXPECT_EQ(s.lighting.solid_skips(), 1u);
         EXPECT_EQ(t, (Touched{{0, 0, 0}}));
         ASSERT_NE(s.lighting.layer({0, 0, 0}), nullptr);
         EXPECT_TRUE(s.lighting.layer({0, 0, 0})->is_uniform());
         EXPECT_EQ(s.lighting.layer({0, 0, 0})->uniform_value(), 0);
       }},
      {"a solid lamp chunk, a glass chunk and a murk chunk take no shortcut",
       [] {
         Scene s;
         // These chunks are uniform too, but RED_LAMP emits, GLASS passes light and MURK passes it
         // with falloff, so none of them counts as solid. They sit two chunks apart, at blocks 0,
         // 32 and 64, so they never light each other.
         s.chunk({0, 0, 0}, RED_LAMP);
         s.chunk({2, 0, 0}, GLASS);
         s.chunk({4, 0, 0}, MURK);
         s.load_all();
         EXPECT_EQ(s.lighting.solid_skips(), 0u);
         EXPECT_EQ(s.at({0, 0, 0}), 0x0F00);
         EXPECT_EQ(s.at({32, 0, 0}), 0xF000);           // glass under the open sky
         // Sun enters the murk chunk at 15 on its top row and loses 3 per block going down: 15 at
         // y = 15, then 12 at y = 14, and 15 − 3 × 5 = 0 at y = 10, so the bottom reads 0.
         EXPECT_EQ(channel(s.at({64, 0, 0}), SUN), 0);  // 15 levels of murk
         EXPECT_EQ(channel(s.at({64, 15, 0}), SUN), 15);
         EXPECT_EQ(channel(s.at({64, 14, 0}), SUN), 12);
       }},
      {"open sky fills an air chunk and compacts it",
       [] {
         Scene s;
         s.chunk({0, 0, 0});
         // A lone air chunk with nothing resident above it sees the open sky everywhere. It ends
         // uniform at 0xF000 and is the only chunk touched.
         EXPECT_EQ(s.load({0, 0, 0}), (Touched{{0, 0, 0}}));
         const LightLayer* l = s.lighting.layer({0, 0, 0});
         ASSERT_NE(l, nullptr);
         EXPECT_TRUE(l->is_uniform());
         EXPECT_EQ(l->uniform_value(), 0xF000);
       }},
      {"dark under a resident unlit chunk until that one is lit",
       [] {
         Scene s;
         s.chunk({0, 0, 0});
         s.chunk({0, 1, 0});
         s.load({0, 0, 0});
         // A resident but unlit chunk above reads 0 and blocks the sky, so the lower chunk starts
         // uniform 0. Lighting the upper chunk then sends the sky down, and both chunks are
         // touched.
         EXPECT_EQ(s.lighting.layer({0, 0, 0})->uniform_value(), 0);
         EXPECT_TRUE(s.lighting.layer({0, 0, 0})->is_uniform());
         const Touched t = s.load({0, 1, 0});
         EXPECT_EQ(t, (Touched{{0, 0, 0}, {0, 1, 0}}));
         EXPECT_EQ(s.lighting.layer({0, 0, 0})->uniform_value(), 0xF000);
       }},
      {"a roof arriving takes the sky from below except through its hole",
       [] {
         Scene s;
         s.chunk({0, 0, 0});
         s.load({0, 0, 0});
         s.chunk({0, 1, 0});
         // A stone floor fills y = 16, the bottom row of chunk (0, 1, 0), everywhere except column
         // (5, 5).
         for (int x = 0; x < 16; ++x)
           for (int z = 0; z < 16; ++z)
             if (x != 5 || z != 5) s.put({x, 16, z}, Whole{STONE});
         const Touched t = s.load({0, 1, 0});
         EXPECT_EQ(t, (Touched{{0, 0, 0}, {0, 1, 0}}));
         EXPECT_EQ(channel(s.at({5, 15, 5}), SUN), 15);
         EXPECT_EQ(channel(s.at({5, 0, 5}), SUN), 15);
         EXPECT_EQ(channel(s.at({6, 15, 5}), SUN), 14);
         // Through the hole the sun falls straight down at 15 to y = 0. Elsewhere it spreads
         // sideways, losing one level per block: (6, 15, 5) is one step off and reads 14, and (0,
         // 15, 0) is 5 + 5 = 10 steps off and reads 15 − 10 = 5.
         EXPECT_EQ(channel(s.at({0, 15, 0}), SUN), 5);
         EXPECT_EQ(differences(s, fresh(s)), "");
       }},
      {"glass and partial blocks at the top of a roofed chunk",
       [] {
         // top_light and below are the whole expected values at (8, 15, 8), which replaces one
         // roof block, and at (8, 14, 8), which sits under it.
         struct Row {
           const char* what;
           BlockValue top;
           std::uint16_t top_light;
           std::uint16_t below;
         };
         const Row rows[] = {
             {"whole glass", Whole{GLASS}, 0xF000, 0xF000},
             {"whole stone", Whole{STONE}, 0, 0},
             {"glass bottom slab", Partial{GLASS, BOTTOM_SLAB}, 0xF000, 0},
             {"glass top slab", Partial{GLASS, TOP_SLAB}, 0, 0},
             {"stone with one bottom cell open", Partial{STONE, 0x7FFFFFF & ~1u}, 0, 0},
             {"stone with an upright column open", Partial{STONE, 0x7FFFFFF & ~((1u << 10) | (1u << 13) | (1u << 16))},
              0xF000, 0xF000},
             {"stone with a level column open", Partial{STONE, 0x7FFFFFF & ~((1u << 4) | (1u << 13) | (1u << 22))}, 0,
              0},
             {"stone with a cell open on top and bottom", Partial{STONE, 0x7FFFFFF & ~((1u << 1) | (1u << 25))}, 0xF000,
              0xF000},
         };
         for (const Row& r : rows) {
           Scene s = dark_room();
           // dark_room already lit the chunk, so a new Lighting is made and the chunk is reloaded
           // with the changed roof. The row is therefore checked through loading, not through
           // edited_with_fluid.
           s.lighting = Lighting(tables());
           s.put({8, 15, 8}, r.top);
           s.load_all();
           EXPECT_EQ(s.at({8, 15, 8}), r.top_light) << r.what;
           EXPECT_EQ(s.at({8, 14, 8}), r.below) << r.what;
         }
       }},
      {"a glowing fluid lights its surroundings, but not through Dry",
       [] {
         FakeFluid fluid;
         fluid.put({4, 4, 4}, make_state(1, 27));
         // Fluid 1 glows green, but this second block has no volume by its comment and must add
         // nothing.
         fluid.put({9, 4, 4}, make_state(1, 0));  // no volume: no glow
         for (const bool wet : {true, false}) {
           Scene s = dark_room();
           s.lighting = Lighting(tables());
           if (wet) s.glowing = &fluid;
           s.load_all();
           EXPECT_EQ(s.at({4, 4, 4}), wet ? 0x00F0 : 0);
           EXPECT_EQ(s.at({5, 4, 4}), wet ? 0x00E0 : 0);
           // The fluid block reads green 15, the block beside it 14, and (4, 4, 10), six blocks
           // off, reads 15 − 6 = 9. Without the fluid passed in, Dry lights nothing and all three
           // read 0.
           EXPECT_EQ(s.at({4, 4, 10}), wet ? 0x0090 : 0);
         }
       }},
      {"a dimming fluid takes its falloff from the sun, but not through Dry",
       [] {
         FakeFluid fluid;
         fluid.put({8, 10, 8}, make_state(2, 27));
         for (const bool wet : {true, false}) {
           Scene s;
           s.chunk({0, 0, 0});
           if (wet) s.glowing = &fluid;
           s.load_all();
           EXPECT_EQ(channel(s.at({8, 11, 8}), SUN), 15);
           // Fluid 2 at y = 10 takes 3 from the sun entering it, so 15 becomes 12. The block below
           // reads 14, not 12, because the air beside it still holds 15 and passes 14 sideways.
           EXPECT_EQ(channel(s.at({8, 10, 8}), SUN), wet ? 12 : 15);
           EXPECT_EQ(channel(s.at({8, 9, 8}), SUN), wet ? 14 : 15);
         }
       }},
      {"a lamp placed and removed",
       [] {
         Scene s = dark_room();
         // The lamp loses one red level per block: 14 beside it and 15 − 6 = 9 six blocks off. The
         // room is a single chunk, so only it is touched.
         EXPECT_EQ(s.edit({4, 4, 4}, Whole{RED_LAMP}), (Touched{{0, 0, 0}}));
         EXPECT_EQ(s.at({4, 4, 4}), 0x0F00);
         EXPECT_EQ(s.at({5, 4, 4}), 0x0E00);
         EXPECT_EQ(s.at({10, 4, 4}), 0x0900);
         EXPECT_EQ(s.edit({4, 4, 4}, Whole{AIR}), (Touched{{0, 0, 0}}));
         // Removing the lamp takes all its light away, and the chunk is left uniform 0 again.
         EXPECT_TRUE(s.lighting.layer({0, 0, 0})->is_uniform());
         EXPECT_EQ(s.lighting.layer({0, 0, 0})->uniform_value(), 0);
       }},
      {"a lamp removed beside a brighter one refills from it",
       [] {
         Scene s = dark_room();
         s.edit({4, 4, 4}, Whole{RED_LAMP});
         s.edit({8, 4, 4}, Whole{RED_LAMP});
         s.edit({4, 4, 4}, Whole{AIR});
         // (4, 4, 4) refills from the lamp at x = 8, four blocks away: 15 − 4 = 11, which is
         // 0x0B00.
         EXPECT_EQ(s.at({4, 4, 4}), 0x0B00);
         EXPECT_EQ(differences(s, fresh(s)), "");
       }},
      {"a lamp shines into a neighbouring chunk lit after its own",
       [] {
         // Whichever chunk loads second must carry light across the border, so the air block at x
         // = 16 reads 14 in both orders.
         for (const bool lamp_first : {true, false}) {
           Scene s;
           s.chunk({0, 0, 0}, STONE);
           s.chunk({1, 0, 0}, STONE);
           s.put({15, 4, 4}, Whole{RED_LAMP});
           s.put({16, 4, 4}, Whole{AIR});
           s.load(lamp_first ? ChunkPos{0, 0, 0} : ChunkPos{1, 0, 0});
           s.load(lamp_first ? ChunkPos{1, 0, 0} : ChunkPos{0, 0, 0});
           EXPECT_EQ(s.at({16, 4, 4}), 0x0E00) << lamp_first;
         }
       }},
      {"an edit in a chunk without light changes only its lit neighbour",
       [] {
         Scene s = dark_room();
         s.chunk({1, 0, 0});
         for (int x = 16; x < 32; ++x)
           for (int z = 0; z < 16; ++z) s.put({x, 15, z}, Whole{STONE});
         // Chunk (1, 0, 0) is resident but unlit, so the lamp's own block gets no layer and reads
         // 0. Its light still reaches (15, 4, 4) in the lit room at 14, and only the room is
         // touched.
         const Touched t = s.edit({16, 4, 4}, Whole{RED_LAMP});
         EXPECT_EQ(t, (Touched{{0, 0, 0}}));
         EXPECT_EQ(s.lighting.layer({1, 0, 0}), nullptr);
         EXPECT_EQ(s.at({16, 4, 4}), 0);
         EXPECT_EQ(s.at({15, 4, 4}), 0x0E00);
       }},
      {"a chunk never lit reads 0",
       [] {
         Scene s;
         // A block reads 0 both when no chunk exists and when its chunk is resident but was never
         // loaded.
         EXPECT_EQ(s.at({3, 3, 3}), 0);
         s.chunk({0, 0, 0});
         EXPECT_EQ(s.at({3, 3, 3}), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.run();
  }
}

// The shell has 18³ − 16³ = 5832 − 4096 = 1736 blocks. The x planes take 2 × 16 × 16 = 512, with x
// = 16 starting at 256. The y planes take 2 × 18 × 18 = 648 from index 512, with y = 16 at 512 +
// 324. The z planes take 2 × 18 × 16 = 576 from index 1160, with z = 16 at 1160 + 288.
TEST(Lighting, ShellIsTheCubeAroundTheChunkInPlaneOrder) {
  const auto shell = Lighting::shell({0, 0, 0});
  ASSERT_EQ(shell.size(), 1736u);
  EXPECT_EQ(shell[0], (BlockPos{-1, 0, 0}));
  EXPECT_EQ(shell[1], (BlockPos{-1, 0, 1}));
  EXPECT_EQ(shell[16], (BlockPos{-1, 1, 0}));
  EXPECT_EQ(shell[256], (BlockPos{16, 0, 0}));
  EXPECT_EQ(shell[512], (BlockPos{-1, -1, -1}));
  EXPECT_EQ(shell[513], (BlockPos{0, -1, -1}));
  EXPECT_EQ(shell[512 + 18], (BlockPos{-1, -1, 0}));
  EXPECT_EQ(shell[512 + 324], (BlockPos{-1, 16, -1}));
  EXPECT_EQ(shell[1160], (BlockPos{-1, 0, -1}));
  EXPECT_EQ(shell[1161], (BlockPos{0, 0, -1}));
  EXPECT_EQ(shell[1160 + 288], (BlockPos{-1, 0, 16}));
  EXPECT_EQ(shell.back(), (BlockPos{16, 15, 16}));
  // The set's size shows that no block repeats, and the loop shows that no block lies inside the
  // chunk itself.
  std::set<BlockPos> distinct(shell.begin(), shell.end());
  EXPECT_EQ(distinct.size(), 1736u);
  for (const BlockPos b : shell) EXPECT_NE(b.chunk(), (ChunkPos{0, 0, 0}));

  // At the edge of the coordinates the shell wraps rather than overflowing.
  const auto edge = Lighting::shell({(1 << 27) - 1, 0, 0});
  EXPECT_EQ(edge[256].x, std::numeric_limits<std::int32_t>::min());
}

TEST(Lighting, TouchedChunksComeInXYZOrder) {
  Scene s;
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y)
      for (int z = 0; z < 2; ++z) s.chunk({x, y, z});
  // Stone at y = 31 roofs the 2 × 2 × 2 block of chunks, so they all start dark below it. The lamp
  // at (15, 15, 15) sits on the corner where all eight chunks meet, so it changes every one of
  // them.
  for (int x = 0; x < 32; ++x)
    for (int z = 0; z < 32; ++z) s.put({x, 31, z}, Whole{STONE});
  s.load_all();
  const Touched t = s.edit({15, 15, 15}, Whole{RED_LAMP});
  const std::vector<ChunkPos> got(t.begin(), t.end());
  const std::vector<ChunkPos> want = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1},
                                      {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
  EXPECT_EQ(got, want);
}

TEST(Lighting, UnloadDropsTheLayer) {
  Scene s;
  s.chunk({0, 0, 0});
  s.load({0, 0, 0});
  // The first unload drops the layer and answers true; the second finds no layer and answers
  // false, and the block then reads 0.
  EXPECT_TRUE(s.lighting.unload({0, 0, 0}));
  EXPECT_FALSE(s.lighting.unload({0, 0, 0}));
  EXPECT_EQ(s.lighting.layer({0, 0, 0}), nullptr);
  EXPECT_EQ(s.at({0, 0, 0}), 0);
}

// The cases where relighting by removal alone would leave light a fresh lighting does not give.
TEST(Lighting, RelightingGivesTheLightOfAFreshLighting) {
  struct Case {
    const char* why;
    // probe and fresh name one block and its value in a fresh lighting; each case is also compared
    // with fresh() over every block.
    bool open_sky;  // else a dark room
    void (*run)(Scene&);
    BlockPos probe;
    std::uint16_t fresh;
  };
  const Case cases[] = {
      {"two red lamps two apart, the first removed",
       false,
       [](Scene& s) {
         s.edit({4, 4, 4}, Whole{RED_LAMP});
         s.edit({6, 4, 4}, Whole{RED_LAMP});
         // (5, 4, 4) lay between the two lamps; once the lamp at x = 4 is gone it must keep 14
         // from the lamp at x = 6.
         s.edit({4, 4, 4}, Whole{AIR});
       },
       {5, 4, 4},
       0x0E00},
      {"a see-through lamp on the removal's path",
       false,
       [](Scene& s) {
         s.edit({4, 4, 4}, Whole{RED_LAMP});
         s.edit({7, 4, 4}, Whole{GLASS_LAMP});
         // (7, 4, 4) read 15 − 3 = 12 from the red lamp three blocks off; after that lamp is
         // removed it must keep its own red 9.
         s.edit({4, 4, 4}, Whole{AIR});
       },
       {7, 4, 4},
       0x0900},
      {"a sky block replaced by a bottom slab",
       true,
       [](Scene& s) {
         // (8, 14, 8) loses the sun falling straight down but takes 14 from the full-sun air
         // beside it.
         s.edit({8, 15, 8}, Partial{STONE, BOTTOM_SLAB});
       },
       {8, 14, 8},
       0xE000},
  };
  for (const Case& c : cases) {
    // Every case starts from dark_room; the open-sky cases replace it with a lone air chunk lit
    // under the sky.
    Scene s = dark_room();
    if (c.open_sky) {
      s = Scene();
      s.chunk({0, 0, 0});
      s.load_all();
    }
    c.run(s);
    EXPECT_EQ(s.at(c.probe), c.fresh) << c.why;
    EXPECT_EQ(differences(s, fresh(s)), "") << c.why;
  }
}

TEST(Lighting, IncrementalRelightingEqualsAFreshLighting) {
  // AIR is listed twice, so it is drawn twice as often as each other kind.
  const BlockValue kinds[] = {
      Whole{AIR},
      Whole{AIR},
      Whole{STONE},
      Whole{GLASS},
      Partial{STONE, BOTTOM_SLAB},
      Partial{STONE, TOP_SLAB},
      Whole{MURK},
      Whole{RED_LAMP},
      Whole{GREEN_LAMP},
      Whole{BLUE_LAMP},
      Whole{GLASS_LAMP},
      Partial{GLASS_LAMP, BOTTOM_SLAB},
  };
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    Scene s;
    // 3 × 3 × 3 chunks: stone ground with a surface at y = 6, air above, open to the sky.
    for (int x = -1; x <= 1; ++x)
      for (int y = -1; y <= 1; ++y)
        for (int z = -1; z <= 1; ++z) s.chunk({x, y, z}, y < 0 ? STONE : AIR);
    // Stone fills y = 0 to 5 across all nine columns of chunks, with x and z from -16 to 31, so
    // the ground surface is at y = 6.
    for (int x = -16; x < 32; ++x)
      for (int z = -16; z < 32; ++z)
        for (int y = 0; y < 6; ++y) s.put({x, y, z}, Whole{STONE});
    s.load_all();
    for (int step = 1; step <= 150; ++step) {
      // Edits cluster around the surface, some reaching up to the sky and down into the ground.
      const BlockPos b{static_cast<std::int32_t>(rng() % 24) - 4, static_cast<std::int32_t>(rng() % 46) - 14,
                       static_cast<std::int32_t>(rng() % 24) - 4};
      s.edit(b, kinds[rng() % std::size(kinds)]);
      if (step % 50 == 0) {
        // Each seed is compared with a fresh lighting after steps 50, 100 and 150. ASSERT_EQ ends
        // the whole test at the first mismatch.
        ASSERT_EQ(differences(s, fresh(s)), "") << "seed " << seed << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace vossik_server::light

namespace vossik_server::light {
namespace {

TEST(Lighting, ChunksAtTheEdgeOfTheCoordinatesLightWithoutOverflow) {
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t EDGE = (1 << 27) - 1;  // the chunk holding block MAX
  Scene s;
  // These are the two corner chunks of the coordinate space, each alone with nothing above, so
  // both see the open sky.
  for (const ChunkPos c : {ChunkPos{EDGE, EDGE, EDGE}, ChunkPos{-EDGE - 1, -EDGE - 1, -EDGE - 1}}) {
    s.chunk(c);
    s.load(c);
  }
  EXPECT_EQ(s.at({MAX, MAX, MAX}), 0xF000);
  s.edit({MAX, MAX, MAX}, Whole{RED_LAMP});
  // The block beside the lamp keeps its full sun and takes red 14, which gives 0xFE00.
  EXPECT_EQ(s.at({MAX - 1, MAX, MAX}), 0xFE00);
  s.edit({-MAX - 1, -MAX - 1, -MAX - 1}, Whole{RED_LAMP});
  EXPECT_EQ(s.at({-MAX, -MAX - 1, -MAX - 1}), 0xFE00);
  // A chunk position no block maps to still lights (its blocks wrap) and nothing overflows.
  s.chunk({1 << 30, 0, 0});
  s.load({1 << 30, 0, 0});
}

}  // namespace
}  // namespace vossik_server::light

namespace vossik_server::light {
namespace {

// Chunks that become resident one at a time, each lit as it arrives, in any order, end with
// the light of lighting them all at once.
TEST(Lighting, ArrivalOrderDoesNotChangeTheLight) {
  for (const std::uint32_t seed : {4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    Scene all;
    for (int x = -1; x <= 1; ++x)
      for (int y = -1; y <= 1; ++y)
        for (int z = -1; z <= 1; ++z) all.chunk({x, y, z}, y < 0 ? STONE : AIR);
    const BlockValue kinds[] = {Whole{STONE},     Whole{GLASS},      Whole{MURK},
                                Whole{RED_LAMP},  Whole{GLASS_LAMP}, Partial{STONE, BOTTOM_SLAB},
                                Whole{GREEN_LAMP}};
    // 400 random blocks are placed over x and z from -16 to 31 and y from -8 to 31; later blocks
    // may overwrite earlier ones.
    for (int i = 0; i < 400; ++i) {
      const BlockPos b{static_cast<std::int32_t>(rng() % 48) - 16, static_cast<std::int32_t>(rng() % 40) - 8,
                       static_cast<std::int32_t>(rng() % 48) - 16};
      all.put(b, kinds[rng() % std::size(kinds)]);
    }
    const Lighting want = fresh(all);

    std::vector<ChunkPos> order;
    for (const auto& [c, chunk] : all.chunks) order.push_back(c);
    // Sorting first makes the shuffle depend only on the seed and not on the unordered_map's
    // order.
    std::sort(order.begin(), order.end());
    std::shuffle(order.begin(), order.end(), rng);
    Scene arriving;
    for (const ChunkPos c : order) {
      // Each chunk is inserted just before its own load, so earlier loads never see chunks that
      // arrive later.
      arriving.chunks.emplace(c, all.chunks.at(c));
      arriving.load(c);
    }
    EXPECT_EQ(differences(arriving, want), "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace vossik_server::light

namespace vossik_server::light {
namespace {

// An arriving chunk gets the sun that falls straight into it before it is flooded, instead of
// being flooded from darkness. Chunks of every kind arrive in random orders, top down, bottom
// up and mixed: air, open blocks only (glass, open partial and mixed blocks), lamps, murk,
// slabs, glowing or dimming fluid, a floor with a hole, glass or murk throughout (with fluid
// or without), solid stone, some resident a while
// before they are lit, some edited between arrivals. After each arrival the light and the
// chunks reported equal those of flooding from darkness.
TEST(Lighting, SunShaftsLightAsFloodingFromDarknessDoes) {
  // The block has 27 cells; cells 0 and 26 are air, which its comment calls opposite corners, open
  // on every face.
  Mixed open_mixed;  // stone with air in its two opposite corners: open on every face
  open_mixed.cells.fill(STONE);
  open_mixed.cells[0] = AIR;
  open_mixed.cells[26] = AIR;
  const BlockValue open_blocks[] = {Whole{GLASS}, Partial{STONE, 0x1}, open_mixed};
  const BlockValue other_blocks[] = {
      Whole{STONE},      Whole{MURK},     Whole{RED_LAMP}, Whole{GLASS_LAMP}, Partial{STONE, BOTTOM_SLAB},
      Whole{GREEN_LAMP}, Whole{BLUE_LAMP}};
  // From seed 17 on nothing emits, so the removal by index runs under a new roof.
  LightTables unlit = tables();
  // This zero-emission copy of the tables is used for seeds 17 and up.
  std::fill(unlit.emission.begin(), unlit.emission.end(), std::uint16_t{0});
  for (const std::uint32_t seed : {11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u}) {
    std::mt19937 rng(seed);
    FakeFluid fluid;
    Scene all;
    for (int x = -1; x <= 1; ++x)
      for (int y = -1; y <= 2; ++y)
        for (int z = -1; z <= 1; ++z) {
          const ChunkPos c{x, y, z};
          all.chunk(c);
          const BlockPos o = c.block_at(0);
          auto at = [&](std::uint32_t i) {
            return o.offset(static_cast<std::int32_t>(i & 15), static_cast<std::int32_t>((i >> 4) & 15),
                            static_cast<std::int32_t>((i >> 8) & 15));
          };
          // Each chunk draws one of eight kinds; the default branch, value 7, fills it with stone.
          switch (rng() % 8) {
            case 0: break;  // air
            case 1:         // open blocks only
              for (int k = 0; k < 20; ++k) all.put(at(rng() % 4096), open_blocks[rng() % std::size(open_blocks)]);
              break;
            case 2:  // something that closes, dims or shines
              for (int k = 0; k < 30; ++k) all.put(at(rng() % 4096), other_blocks[rng() % std::size(other_blocks)]);
              break;
            case 3:  // glowing or dimming fluid in open air
              for (int k = 0; k < 10; ++k) fluid.put(at(rng() % 4096), make_state(1 + rng() % 2, 27));
              break;
            case 4:  // a stone floor with a hole
              for (std::int32_t x2 = 0; x2 < 16; ++x2)
                for (std::int32_t z2 = 0; z2 < 16; ++z2)
                  if (x2 != 7 || z2 != 7) all.put(o.offset(x2, 4, z2), Whole{STONE});
              break;
            case 5:  // one see-through kind throughout, dimming or not
              all.chunk(c, rng() % 2 == 0 ? GLASS : MURK);
              break;
            case 6:  // see-through throughout, with fluid in it
              all.chunk(c, GLASS);
              for (int k = 0; k < 10; ++k) fluid.put(at(rng() % 4096), make_state(1 + rng() % 2, 27));
              break;
            default: all.chunk(c, STONE); break;
          }
        }
    // Fluid is put for every seed, but only even seeds light with it; odd seeds light through Dry.
    if (seed % 2 == 0) all.glowing = &fluid;

    std::vector<ChunkPos> order;
    for (const auto& [c, chunk] : all.chunks) order.push_back(c);
    // Chunks are ordered top down: higher y first, then ChunkPos order. Seeds with remainder 1 by
    // 3 run bottom up, remainder 2 run shuffled, and remainder 0 keep the top-down order.
    std::sort(order.begin(), order.end(), [](ChunkPos a, ChunkPos b) { return a.y != b.y ? a.y > b.y : a < b; });
    if (seed % 3 == 1) std::reverse(order.begin(), order.end());
    if (seed % 3 == 2) std::shuffle(order.begin(), order.end(), rng);

    Scene fast;
    Scene general;
    if (seed >= 17) {
      fast.lighting = Lighting(unlit);
      general.lighting = Lighting(unlit);
    }
    fast.glowing = general.glowing = all.glowing;
    // Both scenes get the same chunks, fluid and edits, and only general floods arrivals from
    // darkness, so any difference comes from the sun-shaft path.
    general.lighting.use_general_arrival();
    for (const ChunkPos c : order) {
      fast.chunks.emplace(c, all.chunks.at(c));
      general.chunks.emplace(c, all.chunks.at(c));
      // Every fourth chunk is resident a while before it is lit.
      if (rng() % 4 == 0) continue;
      EXPECT_EQ(fast.load(c), general.load(c)) << "seed " << seed;
      ASSERT_EQ(differences(fast, general.lighting), "")
          << "seed " << seed << " chunk " << c.x << " " << c.y << " " << c.z;
      // Now and then a block of the new chunk changes before the next arrival.
      if (rng() % 3 == 0) {
        const BlockPos b = c.block_at(static_cast<std::uint16_t>(rng() % 4096));
        // The new block value is drawn once and applied to both scenes, so each sees the same edit
        // and the rng stays in step.
        const BlockValue v = rng() % 3 == 0   ? BlockValue(Whole{AIR})
                             : rng() % 2 == 0 ? open_blocks[rng() % std::size(open_blocks)]
                                              : other_blocks[rng() % std::size(other_blocks)];
        EXPECT_EQ(fast.edit(b, v), general.edit(b, v)) << "seed " << seed;
      }
    }
    for (const ChunkPos c : order) {
      // A chunk without a layer is one that was skipped above; the chunks are loaded in the same
      // order as before.
      if (fast.lighting.layer(c)) continue;
      EXPECT_EQ(fast.load(c), general.load(c)) << "seed " << seed;
    }
    EXPECT_EQ(differences(fast, general.lighting), "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace vossik_server::light
