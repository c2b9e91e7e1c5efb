// The example terrain mod gives the same chunks, byte for byte, whoever makes them: the
// server's own host directly, one worker, or four.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "core/persist/codec.hpp"
#include "core/script/host.hpp"
#include "server/worldgen/pool.hpp"
#include "core/test_paths.hpp"

namespace vossik_server::worldgen {
namespace {

using namespace std::chrono_literals;
using vossik_core::coords::ChunkPos;
using vossik_core::script::host::ModHost;

// Every generation in the first test uses this one seed, so the direct and pooled makers are asked
// for the same chunks.
constexpr std::uint64_t SEED = 0x5EED'0000'1234'ABCDull;

// Holds the host that generates directly and the spec handed to Pool::start, both built from the
// same mods and block ids.
struct Server {
  ModHost host;
  WorkerSpec spec;
};

// The server's host over the example mods, and the worker description it gives the pool.
Server server() {
  WorkerSpec spec;
  spec.mods_dir = std::filesystem::path(vossik_test::source_dir()) / "examples" / "mods";
  spec.enabled_mods = std::vector<std::string>{"terrain"};
  // Loads only the "terrain" mod from the examples directory, with the spec's own memory limit,
  // instruction budget and world options, the same ones the pool's workers receive.
  auto loaded = ModHost::load_selected_with_options(spec.mods_dir, spec.memory_limit, spec.instruction_budget,
                                                    spec.enabled_mods, spec.world_options);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().message();
    // The test aborts rather than returns here, since the function returns a Server by value and
    // has no host to give back.
    std::abort();
  }
  ModHost host = std::move(*loaded);
  EXPECT_TRUE(host.failures.empty());
  EXPECT_TRUE(host.vm.freeze());
  host.frozen = true;
  spec.blocks = host.vm.registered_blocks();
  std::size_t ids = 0;
  // The material map must cover every registered id: with ids 0 and 3 registered, ids becomes 4
  // and the identity map spans 0 to 3.
  for (const auto& [name, id] : spec.blocks) ids = std::max<std::size_t>(ids, std::size_t{id} + 1);
  spec.materials = vossik_core::persist::MaterialMap::identity(ids);
  const auto water = host.vm.block_ids().at("terrain:water");
  vossik_core::fluid::Registered entry;
  entry.name = "terrain:water";
  entry.material = water;
  // Water is registered in the spec and its id is given to the host, so direct and pooled
  // summaries see the same fluid table.
  EXPECT_TRUE(spec.fluids.register_fluid(entry));
  spec.fluid_ids = {{"terrain:water", 1}};
  host.vm.set_fluid_ids(spec.fluid_ids);
  return Server{std::move(host), std::move(spec)};
}

using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

// What two makers must agree on, compared field by field.
void expect_same(const Done& a, const Done& b) {
  EXPECT_EQ(a.chunk.to_parts(), b.chunk.to_parts());
  EXPECT_TRUE(a.fluid == b.fluid);
  EXPECT_EQ(a.summaries, b.summaries);
  EXPECT_EQ(a.tint, b.tint);
  EXPECT_EQ(a.fog, b.fog);
  EXPECT_TRUE(a.blob.has_value());
  EXPECT_EQ(a.blob, b.blob);
  EXPECT_TRUE(a.faulted.empty());
}

// Feeds every position to a fresh pool and collects the results keyed by position, so arrival
// order does not matter. Any result still missing when the 300 s deadline passes leaves the map
// short.
std::map<Key, Done> through_pool(const WorkerSpec& spec, std::size_t workers, const std::vector<ChunkPos>& all) {
  auto pool = Pool::start(spec, workers);
  if (!pool) {
    ADD_FAILURE() << pool.error().message();
    return {};
  }
  std::map<Key, Done> out;
  std::size_t next = 0;
  const auto deadline = Clock::now() + 300s;
  while (out.size() < all.size() && Clock::now() < deadline) {
    while (next < all.size() && pool->submit("overworld", all[next], SEED)) ++next;
    auto got = pool->finished();
    // Sleeps 1 ms only when nothing arrived, so a busy pool is drained without delay.
    if (got.empty()) std::this_thread::sleep_for(1ms);
    for (Done& d : got) out.emplace(Key{d.pos.x, d.pos.y, d.pos.z}, std::move(d));
  }
  return out;
}

TEST(ExampleTerrain, SameChunksFromTheServerHostOneWorkerAndFour) {
  Server s = server();
  std::vector<ChunkPos> all;
  // Two x columns (0 and 7), two z columns (-3 and 2) and seven layers from y -2 to 4 give 28
  // chunks.
  for (std::int32_t x = 0; x < 2; ++x) {
    for (std::int32_t z = 0; z < 2; ++z) {
      for (std::int32_t y = -2; y <= 4; ++y) all.push_back({x * 7, y, z * 5 - 3});
    }
  }

  std::map<Key, Done> direct;
  bool watery = false, varied = false;
  for (const ChunkPos pos : all) {
    auto made = s.host.vm.generate_chunk("overworld", SEED, pos, 0);
    ASSERT_TRUE(made) << made.error().message();
    // Builds the same record a worker hands back, so expect_same can compare a direct result with
    // a pooled one field by field.
    Done d{"overworld", SEED, 0, pos, std::move(made->chunk), std::move(made->fluid), {}, {}, {}, {}, {}, {}};
    d.tint = s.host.vm.chunk_tint("overworld", SEED, pos).value();
    d.fog = s.host.vm.chunk_fog("overworld", SEED, pos).value();
    d.summaries = world::World::encode_chain(d.chunk, d.fluid, s.spec.fluids, s.spec.materials);
    if (auto blob = vossik_core::persist::codec::encode_chunk(d.chunk, s.spec.materials, nullptr)) d.blob = *blob;
    watery = watery || !d.fluid.is_dry();
    // A palette with more than two materials marks a chunk with several kinds of ground.
    varied = varied || d.chunk.palette().size() > 2;
    direct.emplace(Key{pos.x, pos.y, pos.z}, std::move(d));
  }
  EXPECT_TRUE(s.host.vm.faulted_mods().empty());
  // The sample holds real terrain: seas and chunks of several materials.
  EXPECT_TRUE(watery);
  EXPECT_TRUE(varied);

  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    const auto pooled = through_pool(s.spec, workers, all);
    // Fewer results than positions means the pool timed out or failed to start; the assertion
    // stops before pooled.at could throw.
    ASSERT_EQ(pooled.size(), all.size());
    for (const auto& [key, d] : direct) {
      SCOPED_TRACE(::testing::Message() << std::get<0>(key) << "," << std::get<1>(key) << "," << std::get<2>(key));
      expect_same(d, pooled.at(key));
    }
  }
}

// A new player stands on the floor of block (0, 1, 0): for every seed the terrain lays a flat
// green of grass at height 0 around it, with nothing above, however the hills lie.
TEST(ExampleTerrain, TheSpawnStandsOnAFlatGreenForEverySeed) {
  Server s = server();
  const auto grass = s.host.vm.block_ids().at("terrain:grass");
  // The four chunks with x and z in {-1, 0} at y 0.
  const std::vector<ChunkPos> around = {{0, 0, 0}, {-1, 0, 0}, {0, 0, -1}, {-1, 0, -1}};
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<vossik_core::chunk::Chunk> chunks;
    for (const ChunkPos pos : around) {
      auto made = s.host.vm.generate_chunk("overworld", seed, pos, 0);
      ASSERT_TRUE(made) << made.error().message();
      chunks.push_back(std::move(made->chunk));
    }
    const auto centre_of =
        [&](vossik_core::coords::BlockPos block) -> std::optional<vossik_core::material::MaterialId> {
      for (const auto& c : chunks) {
        // Takes the material from the first of the four chunks that yields one for the block's
        // cell; if none yields one, the result is nullopt, which counts as wrong below.
        if (auto m = c.get_subnode(block.cell_at(13))) return m;
      }
      return std::nullopt;
    };
    std::size_t wrong = 0;
    for (std::int32_t x = -7; x <= 7; ++x) {
      for (std::int32_t z = -7; z <= 7; ++z) {
        // Counts every mismatch rather than stopping at the first, so a failing seed reports how
        // much is off. The check covers a 15 by 15 patch: grass at y 0 and material 0 at y 1 to
        // 15.
        wrong += centre_of({x, 0, z}) == grass ? 0 : 1;
        for (std::int32_t y = 1; y < 16; ++y)
          wrong += centre_of({x, y, z}) == vossik_core::material::MaterialId{0} ? 0 : 1;
      }
    }
    EXPECT_EQ(wrong, 0U) << "blocks of the green that are not grass under open air";
  }
  EXPECT_TRUE(s.host.vm.faulted_mods().empty());
}

}  // namespace
}  // namespace vossik_server::worldgen
