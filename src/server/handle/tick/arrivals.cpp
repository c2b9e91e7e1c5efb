// The light phase: every chunk that became resident since the last tick, wherever in the
// tick that happened, has its stored entities brought into the entity store (all of a
// domain's arrivals read in a few queries), in the
// overworld its stored fluid into the fluid world, and its light within a budget per domain.
// The entity and fluid steps skip what their stores hold already, so a chunk the budget put
// back costs only those tests when it comes round again.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/serving.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/light/glowing.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
using vossik_core::coords::ChunkPos;

using vossik_core::domain::OVERWORLD;

// The stored entities of every arrived chunk the store has not taken in, read in one go.
void load_entities(TickEnv& env, world::World& world, const std::string& domain, const std::vector<ChunkPos>& arrived) {
  auto population = env.population->write();
  std::vector<ChunkPos> wanted;
  {
    const auto loaded = population->loaded.find(domain);
    std::set<ChunkPos> seen;
    for (const ChunkPos& pos : arrived) {
      if (loaded != population->loaded.end() && loaded->second.contains(pos)) continue;
      if (seen.insert(pos).second) wanted.push_back(pos);
    }
  }
  if (wanted.empty()) return;
  auto stored = world.calls().timed(world::sqlclock::label::LOAD_ENTITIES,
                                    [&] { return world.db().load_entities_of_chunks_in(domain, wanted); });
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const ChunkPos& pos = wanted[i];
    if (!stored[i]) {
      // Not remembered as loaded: the chunk's next arrival reads it again.
      log::error(TARGET, fmt::format("could not load the entities for a chunk: {}", stored[i].error().message()),
                 {{"domain", vossik_core::script::vm::debug_quote(domain)}, {"pos", pos}});
      continue;
    }
    population->chunk_loaded(domain, pos, std::move(*stored[i]));
  }
}

void load_fluid(TickEnv& env, world::World& world, const std::string& domain, const std::vector<ChunkPos>& arrived) {
  auto ponds = env.ponds->write();
  for (const ChunkPos& pos : arrived) detail::ensure_fluid(*ponds, world, domain, pos);
}

}  // namespace

std::vector<ChunkPos> light_within(std::span<const ChunkPos> arrived, sim::Clock& clock, sim::Duration budget,
                                   const std::function<bool(ChunkPos)>& lit,
                                   const std::function<void(ChunkPos)>& light) {
  std::vector<ChunkPos> put_back;
  const sim::Instant start = clock.now();
  std::int64_t n = 0;
  for (const ChunkPos& pos : arrived) {
    if (lit(pos)) continue;
    if (n > 0) {
      const sim::Duration spent = sim::elapsed(start, clock.now());
      if (spent + spent / n > budget) {
        put_back.push_back(pos);
        continue;
      }
    }
    light(pos);
    ++n;
  }
  return put_back;
}

void run_arrivals(TickEnv& env, world::World& world) {
  sim::Clock& clock = *env.phases.clock;
  for (const std::string& domain : world.resident_domains()) {
    auto space = world.spaces().find(domain);
    if (space == world.spaces().end()) continue;
    std::vector<ChunkPos> arrived = std::exchange(space->second.arrived, {});
    if (arrived.empty()) continue;
    env.phases.count(phase::LIGHT, "arrived", arrived.size());

    const sim::Instant t0 = clock.now();
    load_entities(env, world, domain, arrived);
    env.phases.add_part(phase::LIGHT, "entities", sim::elapsed(t0, clock.now()), true);

    if (domain == OVERWORLD) {
      const sim::Instant t1 = clock.now();
      load_fluid(env, world, domain, arrived);
      env.phases.add_part(phase::LIGHT, "fluid load", sim::elapsed(t1, clock.now()), true);
    }

    auto lights = env.lights->write();
    std::optional<fluid::Locked::ReadGuard> ponds(env.ponds->read());
    static const light::Dry dry;
    const auto* wet = (*ponds)->find(domain);
    const light::Glowing& glowing = wet != nullptr ? static_cast<const light::Glowing&>(*wet) : dry;
    light::Lighting& lighting = lights->of(domain);
    std::set<ChunkPos> changed;
    const sim::Instant t2 = clock.now();
    const std::vector<ChunkPos> put_back = light_within(
        arrived, clock, LIGHT_BUDGET, [&](ChunkPos pos) { return lighting.layer(pos) != nullptr; },
        [&](ChunkPos pos) { changed.merge(lighting.chunk_loaded_with_fluid(domain, world, pos, glowing)); });
    if (!put_back.empty()) {
      auto& again = world::World::space_of(world.spaces(), domain).arrived;
      again.insert(again.end(), put_back.begin(), put_back.end());
    }
    ponds.reset();
    env.phases.add_part(phase::LIGHT, "relight", sim::elapsed(t2, clock.now()), true);

    const sim::Instant t3 = clock.now();
    post_light(*env.shared, domain, lighting, changed);
    env.phases.add_part(phase::LIGHT, "broadcast", sim::elapsed(t3, clock.now()), true);
  }
  env.phases.mark(phase::LIGHT);
}

}  // namespace vossik_server::handle
