#include <fmt/format.h>

#include "core/log.hpp"
#include "core/proto/server.hpp"
#include "server/handle/saves.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {

namespace {
constexpr std::string_view TARGET = "vossik_server::handle";

// What the population marked changed, taken under the entity lock.
std::vector<DirtyEntities> take_changed_entities(TickEnv& env) {
  if (!env.population) return {};
  auto population = env.population->write();
  return population->take_dirty();
}
}  // namespace

void save_changed_entities(TickEnv& env, world::World& world) {
  const std::vector<DirtyEntities> taken = take_changed_entities(env);
  if (taken.empty()) return;
  auto saved = save_entities_by_domain(world, taken);
  if (saved) return;
  vossik_core::log::error(TARGET, fmt::format("could not save entities: {}", saved.error().message()));
  auto population = env.population->write();
  for (const DirtyEntities& d : taken) population->dirty_chunk(d.domain, d.pos);
}

bool save_entities_on_shutdown(TickEnv& env, world::World& world) {
  const std::vector<DirtyEntities> taken = take_changed_entities(env);
  if (taken.empty()) return true;
  auto saved = save_entities_by_domain(world, taken);
  if (saved) return true;
  vossik_core::log::error(TARGET, fmt::format("could not save entities: {}", saved.error().message()));
  return false;
}

void advance_time_of_day(transport::endpoint::Shared& shared, std::uint64_t n) {
  const std::uint32_t length = shared.day_length;
  float fraction = 0;
  if (length > 0) {
    const std::uint64_t next = (shared.day_tick.load(std::memory_order_relaxed) + 1) % length;
    shared.day_tick.store(next, std::memory_order_relaxed);
    fraction = static_cast<float>(next) / static_cast<float>(length);
  }
  if (n % BROADCAST_EVERY == 0) {
    shared.broadcast(vossik_core::proto::ServerMessage{vossik_core::proto::server::TimeOfDay{fraction}});
  }
}

bool save_due(TickEnv& env, std::uint64_t n) {
  if (n % SAVE_EVERY == 0 || env.chunks_left) return true;
  return env.control->save_now.exchange(false);
}

void save_step(TickEnv& env, world::World& world) {
  sim::Phases& phases = env.phases;
  const auto [written, left] = world.save_dirty_within(SAVE_BUDGET);
  env.chunks_left = left > 0;
  phases.count(phase::SAVE_CHUNKS, "written", written);
  phases.count(phase::SAVE_CHUNKS, "left", left);
  phases.mark(phase::SAVE_CHUNKS);

  flush_mod_storage(world, env.storage);
  save_time_of_day(world, *env.shared);
  // Containers are flushed here once they exist.
  phases.mark(phase::SAVE_MOD_STATE);

  save_changed_entities(env, world);
  phases.mark(phase::SAVE_ENTITIES);

  // Changed fluid is written here, and marked again when the write fails, once the fluid
  // step exists.
}

}  // namespace vossik_server::handle
