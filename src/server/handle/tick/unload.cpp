// The unload phase: every 20 ticks the resident chunks that no player of their domain is near
// are queued; every tick at most 32 of them leave the world, their entities frozen, their
// fluid and light dropped. A chunk with unsaved block, fluid or entity changes (fluid the
// solver moved included) stays for the periodic save, which writes them in one moment with
// everything else. The entities of the unloaded chunks are written after the locks are
// released; a failed write keeps them in memory for a later save.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/saves.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
using vossik_core::coords::ChunkPos;

std::uint8_t margin(std::uint8_t distance) {
  return static_cast<std::uint8_t>(
      std::min<unsigned>(unsigned{distance} + 2, std::numeric_limits<std::uint8_t>::max()));
}

void save_frozen(TickEnv& env, world::World& world, std::vector<DirtyEntities>& frozen) {
  if (frozen.empty()) return;
  auto saved = save_entities_by_domain(world, frozen);
  if (saved) return;
  log::error(TARGET,
             fmt::format("could not save the mobs of unloaded chunks; keeping them: {}", saved.error().message()));
  auto population = env.population->write();
  for (DirtyEntities& d : frozen) {
    if (d.keep_stored) {
      population->keep_unread(d.domain, d.pos, std::move(d.entities));
      continue;
    }
    population->chunk_loaded(d.domain, d.pos, std::move(d.entities));
    population->dirty_chunk(d.domain, d.pos);
  }
}

}  // namespace

void queue_far_chunks(TickEnv& env, const world::World& world) {
  env.unload_queue.clear();
  const std::int64_t h = margin(env.shared->view_radius);
  const std::int64_t v = margin(env.shared->vertical_view_radius);
  const std::int64_t h2 = h * h;
  const std::vector<transport::endpoint::PlayerPlace> centres = env.shared->player_centres();
  std::vector<ChunkPos> near;
  std::vector<ChunkPos> far;
  for (const auto& [domain, space] : world.spaces()) {
    near.clear();
    far.clear();
    for (const auto& c : centres) {
      if (c.domain == domain) near.push_back(c.chunk);
    }
    // Straight from the resident map: copying and sorting every resident position would cost
    // far more than the nearness test itself.
    for (const auto& [p, chunk] : space.resident_chunks) {
      const bool kept = std::ranges::any_of(near, [&](ChunkPos c) {
        const std::int64_t dy = std::int64_t{p.y} - c.y;
        if (dy > v || -dy > v) return false;
        const std::int64_t dx = std::int64_t{p.x} - c.x;
        const std::int64_t dz = std::int64_t{p.z} - c.z;
        return dx * dx + dz * dz <= h2;
      });
      if (!kept) far.push_back(p);
    }
    // The drain takes a domain's far chunks in position order.
    std::ranges::sort(far, [](ChunkPos a, ChunkPos b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
    for (const ChunkPos p : far) env.unload_queue.emplace_back(domain, p);
  }
}

void unload_some(TickEnv& env, world::World& world) {
  if (env.unload_queue.empty()) return;
  std::vector<DirtyEntities> frozen;
  {
    // Entities, light, fluid: the order of every phase that holds them together (see
    // TickEnv); released in reverse as the scope ends.
    auto population = env.population->write();
    auto lights = env.lights->write();
    auto ponds = env.ponds->write();
    std::size_t unloaded = 0;
    while (!env.unload_queue.empty() && unloaded < UNLOAD_PER_TICK) {
      auto [domain, pos] = std::move(env.unload_queue.front());
      env.unload_queue.pop_front();
      if (const fluid::Fluidics* wet = ponds->find(domain);
          wet != nullptr && (wet->dirty().contains(pos) || wet->moved().contains(pos)))
        continue;
      // Entity changes wait for the periodic save like block and fluid changes, so that they
      // reach the file together with the inventories and blocks they came with, the chunk an
      // entity left included; so do those of a chunk whose stored rows were never read, which
      // the save brings in first.
      const bool read = population->is_loaded(domain, pos);
      if (population->is_dirty(domain, pos)) continue;
      if (!world.unload(domain, pos)) continue;
      if (auto entities = population->freeze(domain, pos)) {
        if (!read) {
          // Stored rows that could not be read stay; what stands there now is added to them.
          log::warn(TARGET, "keeping the unread stored entities of an unloaded chunk beside its live ones",
                    {{"domain", domain}, {"pos", pos}, {"entities", entities->size()}});
        }
        frozen.push_back({domain, pos, std::move(*entities), !read});
      }
      // Nothing moved since the last save (checked above): the stored layer holds it all.
      static_cast<void>(ponds->unload(domain, pos));
      if (light::Lighting* lit = lights->find(domain)) lit->unload(pos);
      ++unloaded;
    }
  }
  save_frozen(env, world, frozen);
}

void run_unload(TickEnv& env, world::World& world, std::uint64_t n) {
  if (n % UNLOAD_SEARCH_EVERY == 0) queue_far_chunks(env, world);
  if (env.population && env.ponds && env.lights) unload_some(env, world);
  env.phases.mark(phase::UNLOAD);
}

}  // namespace vossik_server::handle
