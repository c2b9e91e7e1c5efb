// The first half of the players phase: bodies standing inside each other are pushed apart,
// then every player's body takes its tick (or drives its mount), and the chunks the bodies met
// while they were not resident are read back from the world database once each.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/num.hpp"
#include "core/phys/body.hpp"
#include "core/phys/crowd.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/players.hpp"
#include "server/world/solid.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace endpoint = transport::endpoint;
namespace phys = vossik_core::phys;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::ent::EntityId;
using vossik_core::identity::PlayerUuid;

// A chunk a body touched while it was not resident.
struct MetChunk {
  // Together with chunk, this keys the once-per-chunk reload in reload_met. The player only names,
  // in the log, the first body that met the chunk.
  std::string domain;
  PlayerUuid player;
  ChunkPos chunk;
};

// A multiplier as the tuning takes it: a finite value within its range, else 1.
float multiplier(float value, float most) { return std::isfinite(value) ? std::clamp(value, 0.0F, most) : 1.0F; }

// Turns a rebased body position into a world block. A chunk is 16 blocks of 3 units each, so the
// offset divided by 3 and floored picks the block within the chunk. Example: chunk x 0 with offset
// 30.5 gives floor(10.17) = 10; chunk x 1 with offset 24 gives 16 + 8 = 24.
BlockPos block_of_body(const endpoint::PlayerSim& sim) {
  const auto axis = [](std::int32_t chunk, float offset) {
    const auto cell = vossik_core::num::saturating_cast<std::int32_t>(std::floor(offset / 3.0F));
    return static_cast<std::int32_t>(16 * chunk + cell);
  };
  return {axis(sim.chunk.x, sim.position[0]), axis(sim.chunk.y, sim.position[1]), axis(sim.chunk.z, sim.position[2])};
}

// Counts resident chunks over every domain. Only trace rows use it, and it walks all spaces once
// for each traced player.
std::uint64_t resident_chunks(const world::World& world) {
  std::uint64_t n = 0;
  for (const auto& [domain, space] : world.spaces()) n += space.resident_chunks.size();
  return n;
}

// One player's tick; lists the chunks its view met absent.
void move_player(TickEnv& env, const world::World& world, ent::Population& population, const fluid::Ponds& ponds,
                 const fluid::Fluidics& dry, const PlayerUuid& player, endpoint::PlayerSim& sim, std::uint64_t n,
                 std::vector<MetChunk>& met) {
  // Operator status matters only through allowed, where it enables flight if the abilities permit
  // operator flight.
  const Allowed allow = allowed(sim.abilities, env.shared->operators().contains(player));
  // Consumes this tick's input. asked keeps the raw request for the trace row; intent holds the
  // permitted one.
  const phys::Intent asked = sim.inputs.take(n);
  phys::Intent intent = asked;
  intent.fly = allow.fly && asked.fly;
  // A sprint that is not allowed becomes a plain walk, so the step matches a walker's exactly.
  // Other gaits pass through unchanged.
  if (asked.gait == phys::Gait::Sprint && !allow.sprint) intent.gait = phys::Gait::Walk;

  const world::ChunkMap* chunks = world::resident_map(world, sim.domain);
  const fluid::Fluidics* found = ponds.find(sim.domain);
  // A domain with no ponds gets the empty dry fluidics supplied by the caller, so wet is never
  // null.
  const fluid::Fluidics* wet = found != nullptr ? found : &dry;
  // Taken before riding or stepping, because the fall sums, the landing check and the trace row
  // all compare against it.
  const phys::BodyState before = sim.body();

  const ent::Materials materials{env.passable, env.friction};
  mount::RideOutcome rode = mount::ride(population, player, sim, intent, chunks, wet, materials);
  if (auto* ended = std::get_if<mount::Ended>(&rode)) env.dismounts.push_back(std::move(ended->event));
  // Every outcome other than Idle counts as riding, including Ended. A body whose ride ended this
  // tick therefore takes no step of its own this tick.
  const bool riding = !std::holds_alternative<mount::Idle>(rode);

  const ChunkPos origin = sim.chunk;
  // Built around the chunk the body started in. It records which absent chunks the step or the
  // submersion query touched.
  const world::BodyView view = world::body_view(chunks, wet, env.passable, env.friction, origin);
  // Cleared every tick, so a landing is reported only on the tick it happens and reads 0
  // afterwards.
  sim.landing_fall = 0;
  if (riding) {
    // A rider accumulates no fall, so a mid-air dismount starts counting afresh.
    sim.fallen = 0;
  } else {
    sim.set_body(
        phys::step_shaped(view, before, intent, allow.tuning, phys::PLAYER_SHAPE.width, phys::PLAYER_SHAPE.height));
    if (intent.fly) {
      sim.fallen = 0;
    } else {
      // Positive when the body went down this tick.
      const float drop = before.pos[1] - sim.position[1];
      if (!sim.on_ground()) {
        // Only downward movement while airborne adds to the fall; rising during a jump does not
        // reduce it.
        if (drop > 0) sim.fallen += drop;
      } else {
        // Reported only on the first grounded tick: this tick's drop plus the airborne total, at 3
        // units per block. Example: falling 12 units onto the floor gives 12 / 3 = 4.
        if (!before.on_ground) sim.landing_fall = (std::fmax(drop, 0.0F) + sim.fallen) / 3.0F;
        sim.fallen = 0;
      }
    }
  }
  // Measured for every body, riders included, from the player box at the position after the step.
  sim.submersion = phys::swim::submersion(
      view, phys::Aabb::of_body(sim.position, phys::PLAYER_SHAPE.width, phys::PLAYER_SHAPE.height));
  sim.motion_state = motion_state(sim, riding, intent.gait, n);
  if (view.touched_absent()) {
    // Each body lists each absent chunk it met, so two bodies meeting one chunk add two entries;
    // reload_met reduces them.
    for (const ChunkPos c : view.absent()) met.push_back({sim.domain, player, c});
  }
  // Riders and untraced ticks produce no row. The row holds the position before rebasing.
  if (!riding && env.trace) {
    trace::TraceSample row;
    row.tick = n;
    row.chunks_cached = resident_chunks(world);
    row.before = before;
    row.after = sim.body();
    row.origin = origin;
    row.walk_x = asked.walk[0];
    row.walk_z = asked.walk[1];
    row.jump = asked.jump;
    row.touched_absent = view.touched_absent();
    env.trace->tick(row);
  }
  // A body rebased outside the world keeps its unrebased chunk and position, has its velocity
  // zeroed, and lists no block move.
  if (!rebase(sim)) return;
  const BlockPos block = block_of_body(sim);
  // last_block starts empty, so the first tick lists a move from nothing to the current block.
  // After that, only a change of block is listed.
  if (sim.last_block != block) {
    env.block_moves.push_back({sim.domain, sim.last_block, player, block});
    sim.last_block = block;
  }
}

// Reloads each (domain, chunk) once per call, in met order. The string_view keys point into met,
// which outlives the set. The first entry for a chunk supplies the player named in the log.
void reload_met(world::World& world, const std::vector<MetChunk>& met) {
  std::set<std::pair<std::string_view, ChunkPos>> seen;
  for (const MetChunk& m : met) {
    if (!seen.emplace(m.domain, m.chunk).second) continue;
    auto loaded = world.load_stored(m.domain, m.chunk);
    const std::string who = m.player.short_hex();
    // A true value means stored voxels came back into memory. A false value means the database
    // held nothing for that chunk.
    if (loaded && *loaded) {
      log::info(TARGET, "a body met a chunk that had left memory; reloaded it",
                {{"player", who}, {"domain", m.domain}, {"pos", m.chunk}});
    } else if (loaded) {
      log::debug(TARGET, "a body met a chunk the world has never generated",
                 {{"player", who}, {"domain", m.domain}, {"pos", m.chunk}});
    } else if (loaded.error().kind != vossik_core::persist::WorldError::Kind::NoVoxels) {
      log::warn(TARGET, fmt::format("could not reload a chunk a body met: {}", loaded.error().message()),
                {{"player", who}, {"domain", m.domain}, {"pos", m.chunk}});
    }
  }
}

}  // namespace

// Without an abilities record, the defaults apply with operator flight switched on. A record
// replaces those defaults entirely, including its own operator_fly.
Allowed allowed(const std::optional<endpoint::Abilities>& abilities, bool op) {
  endpoint::Abilities a;
  a.operator_fly = true;
  if (abilities) a = *abilities;
  Allowed out;
  // Speed is limited to [0, 16] and gravity to [0, 4]. A NaN or infinite multiplier counts as 1,
  // and a negative one as 0.
  out.tuning = phys::MoveTuning{}.scaled(multiplier(a.speed, 16), multiplier(a.gravity, 4));
  // An operator flies only when operator_fly is set; a plain fly grant needs no operator.
  out.fly = a.fly || (op && a.operator_fly);
  out.sprint = a.sprint;
  return out;
}

// Returns for the first rule that holds, in this order: digging, riding, a recent punch, sneaking,
// then horizontal speed. The values returned are 0, 1, 2, 3 or 5.
std::uint8_t motion_state(const endpoint::PlayerSim& sim, bool rode, phys::Gait mode, std::uint64_t n) {
  // A punch stamped after tick n counts as 0 ticks ago instead of wrapping around.
  const std::uint64_t since_punch = n >= sim.punch_stamp ? n - sim.punch_stamp : 0;
  if (sim.dig) return 3;
  // A rider shows only the punch state (within 7 ticks) or 0; gait and speed never change a
  // rider's state.
  if (rode) return since_punch <= 7 ? 3 : 0;
  if (since_punch < 8) return 3;
  if (mode == phys::Gait::Sneak) return 5;
  const float v2 = sim.velocity[0] * sim.velocity[0] + sim.velocity[2] * sim.velocity[2];
  // Squared horizontal speed, with y ignored. Example: vx 0.064 gives 0.004096, below this bound,
  // so 0; vx 0.0646 gives 0.00417, so 1; vx = vz = 0.5 gives 0.5, above the next bound, so 2.
  if (v2 < 0.0041602505F) return 0;
  if (v2 > 0.41602504F) return 2;
  return 1;
}

// Moves whole 48-unit chunks from the offset into the chunk, leaving the offset in [0, 48).
// Example: 48.5 becomes 0.5 in chunk +1, and -0.5 becomes 47.5 in chunk -1. Chunk and position are
// written only after every axis passes, so a false return leaves both untouched.
bool rebase(endpoint::PlayerSim& sim) {
  std::array<std::int64_t, 3> chunk{};
  std::array<float, 3> offset{};
  const std::array<std::int32_t, 3> from{sim.chunk.x, sim.chunk.y, sim.chunk.z};
  for (std::size_t a = 0; a < 3; ++a) {
    // Far beyond the world's range either way; keeps the sum below from overflowing.
    constexpr std::int64_t FAR = std::int64_t{1} << 40;
    // The saturating cast turns a huge offset into an int64 limit, and the clamp cuts it to FAR. A
    // body at 1e30 therefore lands outside the world instead of overflowing.
    const std::int64_t k =
        std::clamp(vossik_core::num::saturating_cast<std::int64_t>(std::floor(sim.position[a] / 48.0F)), -FAR, FAR);
    chunk[a] = from[a] + k;
    offset[a] = sim.position[a] - 48.0F * static_cast<float>(k);
    if (chunk[a] < ent::WORLD_MIN_CHUNK || chunk[a] > ent::WORLD_MAX_CHUNK) {
      sim.velocity = {0, 0, 0};
      return false;
    }
  }
  sim.chunk = ChunkPos{static_cast<std::int32_t>(chunk[0]), static_cast<std::int32_t>(chunk[1]),
                       static_cast<std::int32_t>(chunk[2])};
  sim.position = offset;
  return true;
}

void separate_crowd(TickEnv& env) {
  // Players first, in table order, then entities with colliders in slot order, each with its
  // domain: domains share no space, so each domain's bodies are pushed apart among themselves,
  // in that same order, and the pushes within a domain are those of a world of that domain
  // alone.
  std::vector<phys::crowd::Occupant> occupants;
  std::vector<std::string> domains;
  std::vector<PlayerUuid> players;
  std::vector<EntityId> entities;
  const auto& table = env.shared->player_table();
  {
    std::lock_guard lock(table->mutex);
    for (const auto& [player, sim] : table->records) {
      if (sim.riding) continue;
      players.push_back(player);
      occupants.push_back({sim.chunk, sim.position, endpoint::BODY_HEIGHT, 2 * endpoint::BODY_HALF_WIDTH, true});
      domains.push_back(sim.domain);
    }
  }
  {
    auto population = env.population->read();
    for (const EntityId id : population->entities.ids()) {
      // Entities listed in bodies are left out of the crowd.
      if (population->bodies.contains(id)) continue;
      const vossik_core::ent::Entity* e = population->entities.get(id);
      if (e == nullptr || !e->collider) continue;
      entities.push_back(id);
      occupants.push_back({e->transform.chunk, e->transform.local, e->collider->height, e->collider->width, true});
      domains.emplace_back(population->domain_of(id));
    }
  }
  // Index i of pushes matches occupants: first the players in gathering order, then entity i at
  // players.size() + i.
  const std::vector<std::array<float, 3>> pushes = separate_by_domain(occupants, domains);
  {
    std::lock_guard lock(table->mutex);
    for (std::size_t i = 0; i < players.size(); ++i) {
      auto it = table->records.find(players[i]);
      // The table lock was released after gathering, so a player removed in the meantime is
      // skipped here.
      if (it == table->records.end()) continue;
      // Only x and z are applied. The push adds to velocity, which the following step turns into
      // motion.
      it->second.velocity[0] += pushes[i][0];
      it->second.velocity[2] += pushes[i][2];
    }
  }
  const std::size_t first = players.size();
  const bool any = std::any_of(pushes.begin() + static_cast<std::ptrdiff_t>(first), pushes.end(),
                               [](const auto& p) { return p[0] != 0 || p[2] != 0; });
  // The population write lock is taken only when some entity gets a nonzero push.
  if (!any) return;
  auto population = env.population->write();
  for (std::size_t i = 0; i < entities.size(); ++i) {
    vossik_core::ent::Entity* e = population->entities.get_mut(entities[i]);
    if (e == nullptr) continue;
    e->velocity[0] += pushes[first + i][0];
    e->velocity[2] += pushes[first + i][2];
  }
}

// Groups bodies by domain and separates each group on its own. Index order is kept within a group,
// so results map back by position. When all domains are equal, the whole list goes to separate in
// a single call.
std::vector<std::array<float, 3>> separate_by_domain(std::span<const phys::crowd::Occupant> occupants,
                                                     std::span<const std::string> domains) {
  if (std::all_of(domains.begin(), domains.end(), [&](const std::string& d) { return d == domains.front(); })) {
    return phys::crowd::separate(occupants);
  }
  std::map<std::string_view, std::vector<std::size_t>> groups;
  // Keys are views into domains, which outlives the map.
  for (std::size_t i = 0; i < domains.size(); ++i) groups[domains[i]].push_back(i);
  std::vector<std::array<float, 3>> pushes(occupants.size(), {0, 0, 0});
  std::vector<phys::crowd::Occupant> group;
  for (const auto& [domain, members] : groups) {
    if (members.size() < 2) continue;  // a body alone is pushed by nothing
    group.clear();
    for (const std::size_t i : members) group.push_back(occupants[i]);
    const std::vector<std::array<float, 3>> pushed = phys::crowd::separate(group);
    // Scatters the group's pushes back to the original indices. A body alone in its domain keeps
    // the zero push.
    for (std::size_t k = 0; k < members.size(); ++k) pushes[members[k]] = pushed[k];
  }
  return pushes;
}

void move_players(TickEnv& env, world::World& world, std::uint64_t n) {
  // The per-tick lists are cleared so they hold only this tick's block moves and dismounts. Crowd
  // pushes then enter velocities before any body steps.
  env.block_moves.clear();
  env.dismounts.clear();
  separate_crowd(env);

  std::vector<MetChunk> met;
  {
    // Locks are taken in the order population, player table, ponds, and held across every player's
    // step. Database reloads run only after all of them are released.
    auto population = env.population->write();
    population->driven.clear();
    const auto& table = env.shared->player_table();
    std::lock_guard lock(table->mutex);
    auto ponds = env.ponds->read();
    const fluid::Fluidics dry;
    for (auto& [player, sim] : table->records) move_player(env, world, *population, *ponds, dry, player, sim, n, met);
  }
  reload_met(world, met);
}

void run_players(TickEnv& env, world::World& world, std::uint64_t n) {
  // Movement runs before joins and leaves are synced.
  move_players(env, world, n);
  sync_joins_and_leaves(env, world);
}

}  // namespace vossik_server::handle
