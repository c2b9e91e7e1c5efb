// The resident world's saves and cold loads against the bare world database calls they are
// made of, in the same run, each side on fresh world files:
//   (a) 4,096 dirty terrain chunks written by World::close, against WorldDb::encode and
//       save_chunk_blobs_in in batches of 32 on one thread, then the passive checkpoint and
//       closing the connection;
//   (b) 4,096 stored chunks made resident by World::load_stored, against bare load_chunk_in,
//       each side on a freshly opened world so SQLite's page cache is cold.
// Prints the rates and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/persist/open.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/world/world.hpp"
#include "terrain.hpp"
#include "world_setup.hpp"

namespace {

using namespace vossik_core;
using vossik_server::world::World;
using Clock = std::chrono::steady_clock;
using vossik_bench::terrain;

constexpr std::size_t N = 4096;
constexpr std::size_t BATCH = 32;
constexpr int ROUNDS = 3;

using vossik_bench::fail;
using vossik_bench::open_db;

World open_world(const std::filesystem::path& dir) {
  auto w = World::open(open_db(dir), 1);
  if (!w) fail("open world", w.error());
  return std::move(*w);
}

// A 16 x 16 x 16 region of 64 different terrain chunks.
std::vector<chunk::Chunk> region() {
  std::vector<chunk::Chunk> all;
  all.reserve(N);
  for (std::int32_t x = 0; x < 16; ++x)
    for (std::int32_t y = 0; y < 16; ++y)
      for (std::int32_t z = 0; z < 16; ++z) all.push_back(terrain({x, y, z}, all.size() % 64));
  return all;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double close_seconds(const std::vector<chunk::Chunk>& chunks) {
  test_support::TempDir dir("vossik-world-bench");
  World world = open_world(dir.path());
  for (const auto& c : chunks)
    if (!world.adopt_generated("overworld", c.pos(), c, {})) std::exit(1);
  const auto t0 = Clock::now();
  auto closed = World::close(std::move(world));
  const double s = seconds_since(t0);
  if (!closed) fail("close", closed.error());
  return s;
}

// The bare side also closes its connection inside the timing, as close does when it drops
// the world (SQLite checkpoints the log when the last connection closes).
double bare_save_seconds(const std::vector<chunk::Chunk>& chunks) {
  test_support::TempDir dir("vossik-world-bench");
  std::optional<persist::WorldDb> opened = open_db(dir.path());
  persist::WorldDb& db = *opened;
  const auto t0 = Clock::now();
  vossik_bench::save_in_batches(db, chunks, BATCH);
  if (auto r = db.checkpoint_passive(); !r) fail("checkpoint", r.error());
  opened.reset();
  return seconds_since(t0);
}

// The world file holding every chunk, written once; each side then opens it afresh.
struct Stored {
  test_support::TempDir dir{"vossik-world-bench"};
  explicit Stored(const std::vector<chunk::Chunk>& chunks) {
    World world = open_world(dir.path());
    for (const auto& c : chunks)
      if (!world.adopt_generated("overworld", c.pos(), c, {})) std::exit(1);
    if (auto r = World::close(std::move(world)); !r) fail("close", r.error());
  }
};

double load_seconds(const Stored& stored, const std::vector<chunk::Chunk>& chunks) {
  World world = open_world(stored.dir.path());
  const auto t0 = Clock::now();
  for (const auto& c : chunks) {
    auto r = world.load_stored("overworld", c.pos());
    if (!r || !*r) std::exit(1);
  }
  return seconds_since(t0);
}

double bare_load_seconds(const Stored& stored, const std::vector<chunk::Chunk>& chunks) {
  persist::WorldDb db = open_db(stored.dir.path());
  std::vector<chunk::Chunk> kept;
  kept.reserve(chunks.size());
  const auto t0 = Clock::now();
  for (const auto& c : chunks) {
    auto r = db.load_chunk_in("overworld", c.pos());
    if (!r || !*r) std::exit(1);
    kept.push_back(std::move(**r));
  }
  return seconds_since(t0);
}

}  // namespace

int main() {
  const auto chunks = region();
  const double n = static_cast<double>(N);

  double world_save = 1e30, bare_save = 1e30;
  for (int round = 0; round < ROUNDS; ++round) {
    world_save = std::min(world_save, close_seconds(chunks));
    bare_save = std::min(bare_save, bare_save_seconds(chunks));
  }
  std::printf("(a) saving %zu dirty terrain chunks:\n", N);
  std::printf("  bare encode + save_chunk_blobs_in (32) on one thread: %10.0f chunks/s\n", n / bare_save);
  std::printf("  World::close:                                         %10.0f chunks/s (target at least 45000)\n",
              n / world_save);
  std::printf("save ratio (World / bare time): %.3f (target at most 1.2)\n", world_save / bare_save);

  Stored stored(chunks);
  double world_load = 1e30, bare_load = 1e30;
  for (int round = 0; round < ROUNDS; ++round) {
    world_load = std::min(world_load, load_seconds(stored, chunks));
    bare_load = std::min(bare_load, bare_load_seconds(stored, chunks));
  }
  std::printf("(b) cold loads of %zu stored chunks:\n", N);
  std::printf("  bare load_chunk_in:  %10.0f chunks/s\n", n / bare_load);
  std::printf("  World::load_stored:  %10.0f chunks/s (target at least 30000)\n", n / world_load);
  std::printf("load ratio (World / bare time): %.3f (target at most 1.2)\n", world_load / bare_load);
  return 0;
}
