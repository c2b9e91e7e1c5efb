// The fluid saves: what changed in every domain's fluid world since the last save, written
// with the locks released. A save that does not commit marks its chunks changed again.
#include <fmt/format.h>

#include <vector>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/saves.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {

std::vector<fluid::DirtyChunk> take_changed_fluid(TickEnv& env) {
  if (!env.ponds) return {};
  return env.ponds->write()->take_dirty();
}

std::vector<fluid::DirtyChunk> save_changed_fluid(TickEnv& env, world::World& world) {
  std::vector<fluid::DirtyChunk> taken = take_changed_fluid(env);
  auto saved = save_fluid_by_domain(world, taken);
  if (saved) return taken;
  vossik_core::log::error(TARGET, fmt::format("could not save fluid: {}", saved.error().message()));
  mark_fluid_again(env, taken);
  return {};
}

void mark_fluid_again(TickEnv& env, const std::vector<fluid::DirtyChunk>& written) {
  if (written.empty() || !env.ponds) return;
  auto ponds = env.ponds->write();
  for (const fluid::DirtyChunk& d : written) ponds->of(d.domain).mark_dirty(d.pos);
}

}  // namespace vossik_server::handle
