// The tick's entities, unload and final-save steps, each against what it must do anyway, in
// the same run, on a world without mods:
//   (a) the entities phase with 2,000 mobs over 64 chunks and 50 players, a tenth of the mobs
//       walking each tick, against the same `Population::tick` and `Tracker::update` calls
//       made directly: microseconds per tick and the ratio;
//   (b) the far-chunk search over 20,000 resident chunks in 4 domains with 100 players,
//       against a bare loop of the same nearness test over flat copies of the positions;
//   (c) the final saves of 4,096 dirty chunks, 10,000 entities in 500 chunks and 1,000 wet
//       chunks: the time of the whole shutdown.
//   (d) the crowd push over as many mobs as a domain may hold, scattered on a floor one to
//       every 36 square cells, against the same over a sixteenth of them at the same density;
//       and a walk over every pair at the bound, for scale;
//   (e) whole ticks with the domain full of walking mobs with boxes and 16 players among
//       them: milliseconds per tick and per phase;
//   (g) whole ticks with the world full of the same mobs spread over 64 instances, each with a
//       floor of 2 × 2 chunks and one player: milliseconds per tick and per phase;
//   (h) the final saves of one mod's containers at its count quota (65,536 of one slot, with
//       names of 32 bytes): the time of the whole shutdown;
//   (f) replication alone for 256 players and 2,000 mobs, spread so that each player sees a
//       few dozen of them, against gathered so that each sees them all: the cost per entity
//       in view, and the spread case walking the whole store per viewer, for scale.
// Prints the figures and the ratios. `entities_tick_bench f` runs (f) alone, for profiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <cmath>
#include <string>
#include <vector>

#include "core/fluid/layer.hpp"
#include "core/inventory/containers.hpp"
#include "core/phys/crowd.hpp"
#include "server/ent/population.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/simulation.hpp"
#include "core/log.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/simulation.hpp"
#include "server/handle/tick/world_steps.hpp"
#include "terrain.hpp"
#include "timing.hpp"
#include "tick_setup.hpp"

namespace {

using namespace vossik_core;
using namespace vossik_server;
using Clock = std::chrono::steady_clock;
using vossik_bench::open_db;

constexpr std::size_t MOBS = 2000;
constexpr std::size_t PLAYERS = 50;
constexpr long TICKS = 400;
constexpr std::size_t RESIDENT = 20'000;
constexpr std::size_t SEARCH_PLAYERS = 100;
constexpr long SEARCHES = 40;

identity::PlayerUuid uuid_of(std::size_t i) {
  identity::PlayerUuid p;
  p.bytes[0] = static_cast<std::uint8_t>(i);
  p.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return p;
}

transport::endpoint::Startup startup() {
  transport::endpoint::Startup s = vossik_bench::bench_startup(200);
  s.view_radius = 8;
  s.vertical_view_radius = 12;
  return s;
}

struct Sim : vossik_bench::TickSim {
  Sim() : TickSim("vossik-entities-tick-bench", startup(), 1) {}
};

// 8 × 8 chunks of floor: a stone layer at the bottom of each, air above.
void floor_chunks(Sim& sim) {
  for (std::int32_t x = 0; x < 8; ++x)
    for (std::int32_t z = 0; z < 8; ++z) {
      const coords::ChunkPos pos{x, 0, z};
      chunk::Chunk c = chunk::Chunk::uniform(pos, material::AIR);
      for (std::uint32_t bx = 0; bx < 16; ++bx)
        for (std::uint32_t bz = 0; bz < 16; ++bz) c.set_block_local(bx, 0, bz, block::BlockValue(block::Whole{2}));
      if (!sim.world().adopt_generated("overworld", pos, std::move(c), {})) std::exit(1);
    }
  static_cast<void>(sim.world().save_dirty_within(std::chrono::seconds{10}));
}

std::vector<vossik_core::ent::EntityId> spawn_mobs(Sim& sim) {
  std::vector<vossik_core::ent::EntityId> ids;
  auto population = sim.env->population->write();
  for (std::size_t i = 0; i < MOBS; ++i) {
    vossik_core::ent::Entity mob;
    mob.transform.chunk = {static_cast<std::int32_t>(i % 8), 0, static_cast<std::int32_t>((i / 8) % 8)};
    mob.transform.local = {static_cast<float>(3 + (i * 7) % 40), 3.0F, static_cast<float>(3 + (i * 13) % 40)};
    mob.collider = phys::Shape{1.8F, 2.7F};
    mob.source = "b:mob";
    ids.push_back(population->entities.spawn(mob));
  }
  return ids;
}

void add_players(Sim& sim) {
  for (std::size_t i = 0; i < PLAYERS; ++i) {
    sim.shared->add_player(uuid_of(i), sim.shared->spawn());
    std::lock_guard lock(sim.shared->player_table()->mutex);
    sim.shared->player_table()->records.at(uuid_of(i)).chunk = {static_cast<std::int32_t>(i % 8), 0,
                                                                static_cast<std::int32_t>((i / 8) % 8)};
  }
}

// A tenth of the mobs walk this tick; the tenth before stops.
void walk_tenth(Sim& sim, const std::vector<vossik_core::ent::EntityId>& ids, long tick) {
  auto population = sim.env->population->write();
  const std::size_t tenth = ids.size() / 10;
  const std::size_t now = static_cast<std::size_t>(tick) % 10;
  const std::size_t before = (now + 9) % 10;
  for (std::size_t i = 0; i < tenth; ++i) {
    population->entities.get_mut(ids[before * tenth + i])->drive = phys::Intent{};
    phys::Intent walk;
    walk.walk = {(tick % 2) == 0 ? 1.0F : -1.0F, 0.5F};
    population->entities.get_mut(ids[now * tenth + i])->drive = walk;
  }
}

void drain_outboxes(Sim& sim) {
  for (std::size_t i = 0; i < PLAYERS; ++i) static_cast<void>(sim.shared->take_entity_messages(uuid_of(i)));
}

// One side of (a) on a world of its own: the phase, or the bare calls it must make anyway.
// Both worlds start alike and see the same mobs walk, so their tick t does the same work.
class EntitiesRun {
 public:
  explicit EntitiesRun(bool phase) : phase_(phase) {
    floor_chunks(sim_);
    ids_ = spawn_mobs(sim_);
    add_players(sim_);
  }

  // Runs tick t; answers its microseconds.
  double tick(long t) {
    walk_tenth(sim_, ids_, t);
    const auto t0 = Clock::now();
    if (phase_) {
      handle::run_entities(*sim_.env, sim_.world(), static_cast<std::uint64_t>(t));
    } else {
      {
        auto population = sim_.env->population->write();
        for (const std::string& domain : population->occupied_domains())
          population->tick(domain, sim_.world(), &*dry_, materials_);
      }
      const auto population = sim_.env->population->read();
      std::lock_guard lock(sim_.shared->player_table()->mutex);
      columns_.build(population->entities);
      for (const auto& [player, record] : sim_.shared->player_table()->records) {
        const std::string& domain = record.domain;
        auto update = trackers_[player].update(
            population->entities, columns_, record.chunk, 8, 12, std::nullopt,
            [&](vossik_core::ent::EntityId id) { return population->domain_of(id) == domain; });
        static_cast<void>(update);
      }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    drain_outboxes(sim_);
    return us;
  }

 private:
  bool phase_;
  Sim sim_;
  std::vector<vossik_core::ent::EntityId> ids_;
  std::map<identity::PlayerUuid, vossik_core::ent::replicate::Tracker> trackers_;
  vossik_core::ent::replicate::ColumnIndex columns_;
  const vossik_server::ent::Materials materials_{sim_.env->passable, sim_.env->friction};
  std::optional<vossik_server::fluid::Fluidics> dry_{std::in_place};
};

struct EntitiesFigures {
  double phase_us = 0;
  double bare_us = 0;
};

// Microseconds per tick of the phase and of the bare calls: each round steps a fresh pair of
// worlds tick by tick, the two sides taking turns to go first; each tick keeps its best time
// over the rounds, and the figure is the mean of those over the ticks after the first quarter
// (the first tick spawns every mob to every player).
EntitiesFigures entities_us() {
  constexpr int ROUNDS = 5;
  std::vector<double> phase(TICKS, 1e30), bare(TICKS, 1e30);
  for (int round = 0; round < ROUNDS; ++round) {
    EntitiesRun with_phase(true), with_bare(false);
    for (long t = 0; t < TICKS; ++t) {
      const auto i = static_cast<std::size_t>(t);
      if (t % 2 == 0) {
        phase[i] = std::min(phase[i], with_phase.tick(t));
        bare[i] = std::min(bare[i], with_bare.tick(t));
      } else {
        bare[i] = std::min(bare[i], with_bare.tick(t));
        phase[i] = std::min(phase[i], with_phase.tick(t));
      }
    }
  }
  EntitiesFigures f;
  for (long t = TICKS / 4; t < TICKS; ++t) {
    f.phase_us += phase[static_cast<std::size_t>(t)];
    f.bare_us += bare[static_cast<std::size_t>(t)];
  }
  f.phase_us /= static_cast<double>(TICKS - TICKS / 4);
  f.bare_us /= static_cast<double>(TICKS - TICKS / 4);
  return f;
}

void make_resident(Sim& sim) {
  vossik_bench::make_resident(sim, RESIDENT);
  const auto& domains = vossik_bench::RESIDENT_DOMAINS;
  for (std::size_t i = 0; i < SEARCH_PLAYERS; ++i) {
    sim.shared->add_player(uuid_of(i), sim.shared->spawn());
    std::lock_guard lock(sim.shared->player_table()->mutex);
    auto& record = sim.shared->player_table()->records.at(uuid_of(i));
    record.domain = domains[i % 4];
    record.chunk = {static_cast<std::int32_t>((i * 17) % 50), static_cast<std::int32_t>(i % 10),
                    static_cast<std::int32_t>((i * 7) % 10)};
  }
}

struct SearchFigures {
  double search_us = 0;
  double bare_us = 0;
  double floor_us = 0;
};

SearchFigures search() {
  Sim sim;
  make_resident(sim);
  const world::World& world = sim.world();
  // The bare loop's flat copies.
  std::map<std::string, std::vector<coords::ChunkPos>> positions;
  for (const std::string& d : world.resident_domains()) positions[d] = world.resident_positions(d);
  std::map<std::string, std::vector<coords::ChunkPos>> centres;
  for (const auto& c : sim.shared->player_centres()) centres[c.domain].push_back(c.chunk);
  const std::int64_t h = 10, v = 14;
  // The nearness test both loops make, as the search makes it.
  const auto near_any = [&](coords::ChunkPos p, const std::vector<coords::ChunkPos>& near) {
    for (const coords::ChunkPos c : near) {
      const std::int64_t dy = std::int64_t{p.y} - c.y;
      if (dy > v || -dy > v) continue;
      const std::int64_t dx = std::int64_t{p.x} - c.x;
      const std::int64_t dz = std::int64_t{p.z} - c.z;
      if (dx * dx + dz * dz <= h * h) return true;
    }
    return false;
  };
  std::vector<std::pair<std::string, coords::ChunkPos>> far;
  SearchFigures f{1e30, 1e30, 1e30};
  // The floor of the search as the world keeps its chunks: the same nearness loop over each
  // domain's resident hash map in place, and the far positions put in (x, y, z) order, the
  // order the drain must take them in. No queue, no centres copied.
  std::vector<coords::ChunkPos> far_here;
  std::size_t floor_far = 0;
  const auto floor_loop = [&] {
    floor_far = 0;
    for (const auto& [domain, space] : world.spaces()) {
      const auto& near = centres[domain];
      far_here.clear();
      for (const auto& [p, chunk] : space.resident_chunks) {
        if (!near_any(p, near)) far_here.push_back(p);
      }
      std::ranges::sort(far_here, [](coords::ChunkPos a, coords::ChunkPos b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
      });
      floor_far += far_here.size();
    }
  };
  for (int round = 0; round < 3; ++round) {
    f.floor_us = std::min(f.floor_us, microseconds_per_op(SEARCHES, floor_loop));
    f.search_us =
        std::min(f.search_us, microseconds_per_op(SEARCHES, [&] { handle::queue_far_chunks(*sim.env, world); }));
    f.bare_us = std::min(f.bare_us, microseconds_per_op(SEARCHES, [&] {
                           far.clear();
                           for (const auto& [domain, list] : positions) {
                             const auto& near = centres[domain];
                             for (const coords::ChunkPos p : list) {
                               if (!near_any(p, near)) far.emplace_back(domain, p);
                             }
                           }
                         }));
  }
  if (far.size() != sim.env->unload_queue.size() || floor_far != far.size()) {
    std::printf("the search queued %zu chunks, the bare loop %zu\n", sim.env->unload_queue.size(), far.size());
    std::exit(1);
  }
  return f;
}

// The final saves of `sim`, in milliseconds; the calls its set-up made are not counted.
double timed_shutdown_ms(Sim& sim) {
  static_cast<void>(sim.world().calls().take());
  const auto t0 = Clock::now();
  if (!handle::shut_down(*sim.env)) {
    std::printf("the final saves failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double final_saves_ms() {
  Sim sim;
  for (std::int32_t x = 0; x < 16; ++x)
    for (std::int32_t y = 0; y < 16; ++y)
      for (std::int32_t z = 0; z < 16; ++z) {
        const coords::ChunkPos pos{x, y, z};
        if (!sim.world().adopt_generated("overworld", pos, vossik_bench::terrain(pos, static_cast<std::uint64_t>(x)),
                                         {}))
          std::exit(1);
      }
  {
    auto population = sim.env->population->write();
    for (std::size_t i = 0; i < 10'000; ++i) {
      vossik_core::ent::Entity mob;
      mob.transform.chunk = {static_cast<std::int32_t>(i % 500), 40, 0};
      mob.collider = phys::Shape{1.8F, 2.7F};
      mob.source = "b:mob";
      population->entities.spawn(mob);
      population->dirty_chunk("overworld", mob.transform.chunk);
    }
  }
  {
    auto ponds = sim.env->ponds->write();
    auto& wet = ponds->of("overworld");
    for (std::int32_t i = 0; i < 1000; ++i) {
      for (std::int32_t b = 0; b < 64; ++b)
        wet.set(coords::BlockPos{i * 16 + b % 16, -100, b / 16}, vossik_core::fluid::make_state(1, 27));
    }
  }
  return timed_shutdown_ms(sim);
}

// ---- (d) the crowd push

// `n` mobs scattered over a square of side √n × 6 cells, feet on a floor, and 16 players.
std::vector<phys::crowd::Occupant> crowd_of(std::size_t n) {
  std::mt19937 rng(29);
  const float side = std::sqrt(static_cast<float>(n)) * 6.0F;
  std::uniform_real_distribution<float> across(0, side), lift(0, 1);
  std::vector<phys::crowd::Occupant> out;
  for (std::size_t i = 0; i < 16 + n; ++i) {
    const float x = across(rng), z = across(rng);
    phys::crowd::Occupant o;
    o.chunk = {static_cast<std::int32_t>(x / 48), 0, static_cast<std::int32_t>(z / 48)};
    o.offset = {std::fmod(x, 48.0F), 3.0F + lift(rng), std::fmod(z, 48.0F)};
    o.width = 1.8F;
    o.height = i < 16 ? 5.4F : 2.7F;
    o.pushable = true;
    out.push_back(o);
  }
  return out;
}

// The pushes as a walk over every pair makes them, for scale.
std::size_t every_pair(const std::vector<phys::crowd::Occupant>& o) {
  std::size_t touching = 0;
  for (std::size_t i = 0; i < o.size(); ++i)
    for (std::size_t j = i + 1; j < o.size(); ++j) {
      const float dx = 48.0F * static_cast<float>(o[j].chunk.x - o[i].chunk.x) + o[j].offset[0] - o[i].offset[0];
      const float dz = 48.0F * static_cast<float>(o[j].chunk.z - o[i].chunk.z) + o[j].offset[2] - o[i].offset[2];
      if (std::sqrt(dx * dx + dz * dz) < 0.9F * (o[i].width + o[j].width) / 2) ++touching;
    }
  return touching;
}

double crowd_us(const std::vector<phys::crowd::Occupant>& occupants, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    const auto pushes = phys::crowd::separate(occupants);
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (pushes.size() != occupants.size()) std::exit(1);
  }
  return best;
}

// ---- (e) whole ticks at the bound

struct FullTick {
  double tick_ms = 0;
  std::map<std::string, double> phases_ms;
};

// A collider mob somewhere in `chunk` (above its floor), walking a random way.
vossik_core::ent::Entity walking_mob(coords::ChunkPos chunk, std::mt19937& rng) {
  std::uniform_real_distribution<float> local(2, 46), turn(0, 6.2831853F);
  vossik_core::ent::Entity mob;
  mob.transform.chunk = chunk;
  mob.transform.local = {local(rng), 3.0F, local(rng)};
  mob.collider = phys::Shape{1.8F, 2.7F};
  mob.source = "b:mob";
  const float a = turn(rng);
  mob.drive.walk = {std::cos(a), std::sin(a)};
  return mob;
}

// The mean tick and phases over 60 ticks after 10 to warm up; the entity messages of the
// first `players` players are taken after each tick, as their connections would.
FullTick timed_ticks(Sim& sim, std::size_t players) {
  constexpr std::uint64_t WARM = 10, TICKS_AT_BOUND = 60;
  FullTick f;
  for (std::uint64_t n = 1; n <= WARM + TICKS_AT_BOUND; ++n) {
    const auto t0 = Clock::now();
    handle::run_tick(*sim.env, n);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    for (std::size_t i = 0; i < players; ++i) static_cast<void>(sim.shared->take_entity_messages(uuid_of(i)));
    if (n <= WARM) continue;
    f.tick_ms += ms / static_cast<double>(TICKS_AT_BOUND);
    for (const auto& p : sim.env->phases.phases) {
      f.phases_ms[std::string(p.label)] +=
          std::chrono::duration<double, std::milli>(p.duration).count() / static_cast<double>(TICKS_AT_BOUND);
    }
  }
  return f;
}

FullTick full_ticks() {
  Sim sim;
  floor_chunks(sim);
  std::mt19937 rng(31);
  {
    auto population = sim.env->population->write();
    for (std::size_t i = 0; i < vossik_server::ent::MAX_WORLD_ENTITIES; ++i) {
      population->entities.spawn(
          walking_mob({static_cast<std::int32_t>(i % 8), 0, static_cast<std::int32_t>((i / 8) % 8)}, rng));
    }
  }
  for (std::size_t i = 0; i < 16; ++i) {
    sim.shared->add_player(uuid_of(i), sim.shared->spawn());
    std::lock_guard lock(sim.shared->player_table()->mutex);
    auto& record = sim.shared->player_table()->records.at(uuid_of(i));
    record.chunk = {static_cast<std::int32_t>(i % 8), 0, static_cast<std::int32_t>(i / 8)};
    record.position = {24, 3, 24};
  }
  return timed_ticks(sim, 16);
}

// ---- (g) whole ticks at the world's bound, spread over 64 instances

FullTick spread_ticks() {
  constexpr std::size_t INSTANCES = 64;
  Sim sim;
  std::vector<std::string> domains;
  for (std::size_t d = 0; d < INSTANCES; ++d) {
    domains.push_back("b:cells/c" + std::to_string(d));
    for (std::int32_t x = 0; x < 2; ++x)
      for (std::int32_t z = 0; z < 2; ++z) {
        const coords::ChunkPos pos{x, 0, z};
        chunk::Chunk c = chunk::Chunk::uniform(pos, material::AIR);
        for (std::uint32_t bx = 0; bx < 16; ++bx)
          for (std::uint32_t bz = 0; bz < 16; ++bz) c.set_block_local(bx, 0, bz, block::BlockValue(block::Whole{2}));
        if (!sim.world().adopt_generated(domains.back(), pos, std::move(c), {})) std::exit(1);
      }
  }
  static_cast<void>(sim.world().save_dirty_within(std::chrono::seconds{10}));
  std::mt19937 rng(31);
  {
    auto population = sim.env->population->write();
    for (std::size_t i = 0; i < vossik_server::ent::MAX_WORLD_ENTITIES; ++i) {
      const auto id =
          population->entities.spawn(walking_mob({static_cast<std::int32_t>(i % 2), 0, static_cast<std::int32_t>((i / 2) % 2)}, rng));
      population->set_domain(id, domains[(i / 4) % INSTANCES]);
    }
  }
  for (std::size_t i = 0; i < INSTANCES; ++i) {
    sim.shared->add_player(uuid_of(i), sim.shared->spawn());
    std::lock_guard lock(sim.shared->player_table()->mutex);
    auto& record = sim.shared->player_table()->records.at(uuid_of(i));
    record.domain = domains[i];
    record.chunk = {0, 0, 0};
    record.position = {24, 3, 24};
  }
  const FullTick f = timed_ticks(sim, INSTANCES);
  if (sim.env->population->read()->mobs() != vossik_server::ent::MAX_WORLD_ENTITIES) {
    std::fprintf(stderr, "(g) mobs left the world during the run\n");
    std::exit(1);
  }
  return f;
}

// (f) Replication alone: 256 players and 2,000 mobs, every player viewing 4 chunks around and
// 4 up and down, a tenth of the mobs moving each tick. Spread: everyone over 64 × 64 chunks,
// so that a player sees a few dozen entities; gathered: everyone within 8 × 8 chunks, so that
// a player sees them all. Microseconds per tick and entities in view per tick, indexed by
// column as the tick replicates, and walking the whole store per viewer.
struct Replication {
  double us = 0;
  double seen = 0;  // entities in view, summed over the viewers
  double deltas = 0;
  std::vector<double> tick_us;  // each timed tick's microseconds
};

Replication replicate_crowd(std::int32_t area, bool indexed) {
  constexpr std::size_t VIEWERS = 256, CROWD_MOBS = 2000;
  constexpr int WARM = 5, TIMED = 40;
  vossik_core::ent::Entities store;
  std::mt19937 rng(11);
  const auto chunk = [&] {
    return coords::ChunkPos{static_cast<std::int32_t>(rng() % static_cast<unsigned>(area)), 0,
                            static_cast<std::int32_t>(rng() % static_cast<unsigned>(area))};
  };
  std::vector<vossik_core::ent::EntityId> mobs;
  for (std::size_t i = 0; i < CROWD_MOBS; ++i) {
    vossik_core::ent::Entity mob;
    mob.transform.chunk = chunk();
    mob.transform.local = {24, 3, 24};
    mob.source = "b:mob";
    mobs.push_back(store.spawn(mob));
  }
  std::vector<coords::ChunkPos> viewers;
  for (std::size_t i = 0; i < VIEWERS; ++i) {
    vossik_core::ent::Entity body;
    body.transform.chunk = chunk();
    body.source = "player";
    store.spawn(body);
    viewers.push_back(body.transform.chunk);
  }
  std::vector<vossik_core::ent::replicate::Tracker> trackers(VIEWERS);
  vossik_core::ent::replicate::ColumnIndex columns;
  const auto all = [](vossik_core::ent::EntityId) { return true; };
  Replication r;
  for (int t = 0; t < WARM + TIMED; ++t) {
    for (std::size_t i = static_cast<std::size_t>(t % 10); i < mobs.size(); i += 10) {
      store.get_mut(mobs[i])->transform.local[0] = static_cast<float>(8 + (t % 2) * 16);
    }
    const auto t0 = Clock::now();
    std::size_t seen = 0, deltas = 0;
    if (indexed) columns.build(store);
    for (std::size_t v = 0; v < VIEWERS; ++v) {
      const auto update = indexed ? trackers[v].update(store, columns, viewers[v], 4, 4, std::nullopt, all)
                                  : trackers[v].update(store, viewers[v], 4, 4, std::nullopt, all);
      seen += trackers[v].size();
      deltas += update.deltas.size();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (t < WARM) continue;
    r.us += us / TIMED;
    r.tick_us.push_back(us);
    r.seen += static_cast<double>(seen) / TIMED;
    r.deltas += static_cast<double>(deltas) / TIMED;
  }
  return r;
}

// ---- (h) the final saves of a mod's containers at the count quota

double container_saves_ms() {
  Sim sim;
  {
    std::lock_guard lock(sim.env->containers->mutex);
    for (std::uint64_t i = 0; i < vossik_core::inventory::QUOTA_CONTAINERS; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "bench:a-container-at-%011llu", static_cast<unsigned long long>(i));
      if (!sim.env->containers->table.ensure("bench", name, 1).value_or(false)) std::exit(1);
    }
  }
  return timed_shutdown_ms(sim);
}

// (e), (g) and (h), printed.
void whole_ticks() {
  {
    const FullTick f = full_ticks();
    std::printf("(e) whole tick with %zu walking mobs with boxes over 64 chunks and 16 players: %.2f ms per tick\n",
                vossik_server::ent::MAX_WORLD_ENTITIES, f.tick_ms);
    for (const auto& [label, ms] : f.phases_ms) {
      if (ms >= 0.05) std::printf("    %s: %.2f ms\n", label.c_str(), ms);
    }
  }

  {
    const FullTick f = spread_ticks();
    std::printf(
        "(g) whole tick with %zu walking mobs with boxes spread over 64 instances, one player in each: %.2f ms per "
        "tick\n",
        vossik_server::ent::MAX_WORLD_ENTITIES, f.tick_ms);
    for (const auto& [label, ms] : f.phases_ms) {
      if (ms >= 0.05) std::printf("    %s: %.2f ms\n", label.c_str(), ms);
    }
    std::printf("whole tick at the world's bound over 64 instances: %.2f ms (target at most 25)\n", f.tick_ms);
  }
  {
    const double ms = container_saves_ms();
    std::printf("(h) final saves of %llu containers of one slot, one mod's count quota: %.0f ms\n",
                static_cast<unsigned long long>(vossik_core::inventory::QUOTA_CONTAINERS), ms);
    std::printf("shutdown with one mod's containers at the count quota: %.0f ms (target at most 1000)\n", ms);
  }

}

}  // namespace

int main(int argc, char** argv) {
  // `entities_tick_bench g` runs the whole-tick cases (e) and (g) alone.
  if (argc > 1 && std::string(argv[1]) == "g") {
    whole_ticks();
    return 0;
  }
  const bool only_replication = argc > 1 && std::string(argv[1]) == "f";
  {
    // Each case run three times alike; each tick keeps its best time over the runs, and the
    // figure is the mean of those, so a burst of load on a shared machine does not count.
    const auto best = [](std::int32_t area, bool indexed) {
      Replication r = replicate_crowd(area, indexed);
      for (int run = 1; run < 3; ++run) {
        const Replication again = replicate_crowd(area, indexed);
        for (std::size_t t = 0; t < r.tick_us.size(); ++t) r.tick_us[t] = std::min(r.tick_us[t], again.tick_us[t]);
      }
      r.us = 0;
      for (const double us : r.tick_us) r.us += us / static_cast<double>(r.tick_us.size());
      return r;
    };
    const Replication spread = best(64, true);
    const Replication gathered = best(8, true);
    const Replication walked = best(64, false);
    std::printf(
        "(f) replication of 256 players and 2,000 mobs, view 4/4: spread over 64x64 chunks %.1f us per tick "
        "(%.0f in view, %.0f deltas), walking the whole store per viewer %.1f us; gathered in 8x8 chunks "
        "%.1f us (%.0f in view, %.0f deltas)\n",
        spread.us, spread.seen, spread.deltas, walked.us, gathered.us, gathered.seen, gathered.deltas);
    std::printf("replication per entity in view, spread / gathered: %.2f (target at most 2)\n",
                (spread.us / spread.seen) / (gathered.us / gathered.seen));
  }
  if (only_replication) return 0;
  {
    const auto at_bound = crowd_of(vossik_server::ent::MAX_WORLD_ENTITIES);
    const auto sixteenth = crowd_of(vossik_server::ent::MAX_WORLD_ENTITIES / 16);
    const double small = crowd_us(sixteenth, 20);
    const double full = crowd_us(at_bound, 10);
    const auto t0 = Clock::now();
    const std::size_t touching = every_pair(at_bound);
    const double walk = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf(
        "(d) crowd push over %zu mobs and 16 players: %.1f us; over %zu mobs: %.1f us; the pair test alone "
        "over every pair at the bound: %.1f ms (%zu pairs touch)\n",
        vossik_server::ent::MAX_WORLD_ENTITIES, full, vossik_server::ent::MAX_WORLD_ENTITIES / 16, small, walk,
        touching);
    std::printf("crowd push at the bound / at a sixteenth of it: %.2f (target at most 20)\n", full / small);
  }
  whole_ticks();

  const EntitiesFigures e = entities_us();
  const double phase = e.phase_us, bare = e.bare_us;
  std::printf(
      "(a) entities phase, %zu mobs over 64 chunks, %zu players, a tenth walking: %.1f us per tick; "
      "Population::tick and Tracker::update alone: %.1f us per tick\n",
      MOBS, PLAYERS, phase, bare);
  std::printf("entities phase ratio (phase / bare calls): %.3f (target at most 1.15)\n", phase / bare);

  const SearchFigures s = search();
  std::printf(
      "(b) far-chunk search over %zu resident chunks in 4 domains, %zu players: %.1f us; bare loop over flat "
      "copies: %.1f us\n",
      RESIDENT, SEARCH_PLAYERS, s.search_us, s.bare_us);
  std::printf(
      "floor: the same loop over the resident hash maps, far positions ordered: %.1f us (%.3f of the bare "
      "loop); the search is %.3f of its floor\n",
      s.floor_us, s.floor_us / s.bare_us, s.search_us / s.floor_us);
  std::printf("unload search ratio (search / bare loop): %.3f (target at most 1.5)\n", s.search_us / s.bare_us);

  double saves = 1e30;
  for (int round = 0; round < 3; ++round) saves = std::min(saves, final_saves_ms());
  std::printf("(c) final saves of 4096 dirty chunks, 10000 entities in 500 chunks and 1000 wet chunks: %.1f ms\n",
              saves);
  return 0;
}
