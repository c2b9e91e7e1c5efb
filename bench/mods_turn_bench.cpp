// The engine's own cost around the mods' turns, each against a bare baseline in the same run:
//   (a) collecting the random ticks of 600 resident overworld terrain chunks with one listed
//       material, against a bare loop over the same 512 chunks' 1,536 draws and block reads;
//   (b) the light phase over 64 arrived surface chunks without stored entities (each still
//       read from the world database, and its fluid too), run tick after tick until every
//       chunk is lit, against lighting the same chunks directly with a fresh light world.
// Prints each time, the per-chunk time and the ratio on a line of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "server/handle/simulation.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/light/glowing.hpp"
#include "core/log.hpp"
#include "core/tick.hpp"
#include "terrain.hpp"
#include "world_setup.hpp"

namespace {

using namespace vossik_server;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using Clock = std::chrono::steady_clock;

constexpr vossik_core::material::MaterialId STONE = 2;
constexpr std::uint64_t SEED = 7;

light::LightTables tables() {
  light::LightTables t;
  t.emission = {0, 0, 0, 0, 0, 0x0F00};
  t.passes_light = {0, 0, 0, 0, 1};
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Bench {
  explicit Bench(const std::filesystem::path& dir) {
    transport::endpoint::Startup s;
    s.control = control;
    s.max_players = 8;
    s.material_map = vossik_core::persist::MaterialMap::identity(8);
    s.day_length = 24'000;
    shared = transport::endpoint::Shared::create(std::move(s));
    handle::SimulationInputs in(vossik_bench::open_db(dir), shared, control);
    in.seed = SEED;
    in.light_tables = tables();
    auto made = handle::set_up(in);
    if (!made) std::exit(1);
    env.emplace(std::move(*made));
  }
  world::World& world() { return *env->world; }

  std::shared_ptr<sim::Control> control = std::make_shared<sim::Control>();
  std::shared_ptr<transport::endpoint::Shared> shared;
  std::optional<handle::TickEnv> env;
};

// ---- (a) random ticks

void random_ticks(Bench& b) {
  auto& space = world::World::space_of(b.world().spaces(), "overworld");
  for (std::int32_t i = 0; i < 600; ++i) {
    const ChunkPos pos{i % 25 - 12, i / 25 % 4 - 2, i / 100 - 3};
    space.resident_chunks.insert_or_assign(pos, vossik_bench::terrain(pos, static_cast<std::uint64_t>(i)));
  }
  const std::set<vossik_core::material::MaterialId> listed{STONE};

  // The baseline: the chunks known in advance, no lookups, no list.
  std::vector<std::pair<ChunkPos, const vossik_core::chunk::Chunk*>> lowest;
  for (const ChunkPos& pos : b.world().resident_positions("overworld")) {
    lowest.emplace_back(pos, b.world().resident("overworld", pos));
    if (lowest.size() == handle::RANDOM_TICK_CHUNKS) break;
  }

  constexpr int ROUNDS = 200;
  std::vector<double> bare_us;
  std::vector<double> phase_us;
  std::uint64_t sink = 0;
  for (int round = 0; round < 15; ++round) {
    auto t0 = Clock::now();
    for (int r = 0; r < ROUNDS; ++r) {
      const auto n = static_cast<std::uint64_t>(round * ROUNDS + r);
      for (const auto& [pos, chunk] : lowest) {
        for (const BlockPos& block : vossik_core::tick::random::cells(SEED, n, pos)) {
          const auto view = chunk->get_block(block);
          if (!view) continue;
          if (const auto* whole = std::get_if<vossik_core::block::Whole>(&*view);
              whole && listed.contains(whole->material)) {
            sink += whole->material;
          }
        }
      }
    }
    auto t1 = Clock::now();
    for (int r = 0; r < ROUNDS; ++r) {
      const auto n = static_cast<std::uint64_t>(round * ROUNDS + r);
      sink += handle::collect_random_ticks(b.world(), listed, n).size();
    }
    auto t2 = Clock::now();
    bare_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / ROUNDS);
    phase_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / ROUNDS);
  }
  const double bare = median(bare_us);
  const double phase = median(phase_us);
  std::printf("random ticks, 600 resident overworld chunks, 1536 draws (sink %llu)\n",
              static_cast<unsigned long long>(sink % 10));
  std::printf("  bare draws and reads: %.1f us per tick\n", bare);
  std::printf("  collection: %.1f us per tick\n", phase);
  std::printf("random-tick collection against the bare loop: %.2fx (target at most 1.3x)\n", phase / bare);
  space.resident_chunks.clear();
}

// ---- (b) arrivals

void arrivals(Bench& b) {
  std::vector<ChunkPos> chunks;
  for (std::int32_t x = 0; x < 8; ++x)
    for (std::int32_t z = 0; z < 8; ++z) chunks.push_back(ChunkPos{x, 0, z});
  auto& space = world::World::space_of(b.world().spaces(), "overworld");
  for (const ChunkPos& pos : chunks) {
    space.resident_chunks.insert_or_assign(pos,
                                           vossik_bench::terrain(pos, static_cast<std::uint64_t>(pos.x * 8 + pos.z)));
  }
  const light::Dry dry;
  const auto fresh_ponds = [&] {
    // A fresh fluid world, so each run loads every chunk's fluid again.
    auto ponds = b.env->ponds->write();
    *ponds = fluid::Ponds(vossik_core::fluid::Fluids{}, fluid::Absorbs{});
  };

  std::vector<double> direct_ms;
  std::vector<double> phase_ms;
  std::size_t ticks = 0;
  for (int round = 0; round < 9; ++round) {
    // Baseline: a fresh light world, each chunk lit directly.
    light::Lighting direct(tables());
    auto t0 = Clock::now();
    for (const ChunkPos& pos : chunks)
      static_cast<void>(direct.chunk_loaded_with_fluid("overworld", b.world(), pos, dry));
    auto t1 = Clock::now();

    // The phase: fresh stores, every chunk arrived, ticks until none is put back.
    *b.env->lights->write() = light::Lights(tables());
    fresh_ponds();
    b.env->population->write()->loaded.clear();
    world::World::space_of(b.world().spaces(), "overworld").arrived = chunks;
    ticks = 0;
    auto t2 = Clock::now();
    while (!world::World::space_of(b.world().spaces(), "overworld").arrived.empty()) {
      b.env->phases.reset();
      handle::run_arrivals(*b.env, b.world());
      ++ticks;
    }
    auto t3 = Clock::now();
    static_cast<void>(b.world().calls().take());
    direct_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    phase_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  const double direct = median(direct_ms);
  const double phase = median(phase_ms);
  std::printf("arrivals, 64 surface chunks without stored entities, lit over %zu ticks\n", ticks);
  std::printf("  lighting directly: %.2f ms (%.1f us per chunk)\n", direct, direct * 1000 / 64);
  std::printf("  the light phase: %.2f ms (%.1f us per chunk)\n", phase, phase * 1000 / 64);
  std::printf("arrivals phase against lighting alone: %.2fx (target at most 1.3x)\n", phase / direct);
}

}  // namespace

int main() {
  vossik_core::log::set_filter("error");
  const auto dir = std::filesystem::temp_directory_path() / "vossik-mods-turn-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    Bench b(dir);
    random_ticks(b);
    arrivals(b);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
