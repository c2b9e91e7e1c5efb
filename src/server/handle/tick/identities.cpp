/*
 * Writes the identity registry's pending changes to the world database, returning early when the
 * registry is locked elsewhere or has nothing dirty. The flush is timed under the identities label
 * even when it fails, and a failure is only logged, so a later call tries again.
 */
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/session/store.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {

void flush_identities(world::World& world, transport::endpoint::Shared& shared) {
  auto registry = shared.identities.try_lock();
  if (!registry) return;  // a connection task or the console holds it: a later tick writes
  if ((*registry)->dirty().empty() && (*registry)->dirty_names().empty()) return;

  const auto start = world::sqlclock::Clock::now();
  auto flushed = vossik_core::session::store::flush(world.db(), **registry);
  world.calls().record(world::sqlclock::label::IDENTITIES, start, world::sqlclock::CallLog::since(start));
  if (!flushed) {
    vossik_core::log::error("vossik_server::handle",
                            fmt::format("could not persist identity changes: {}", flushed.error().message()));
  }
}

}  // namespace vossik_server::handle
