// Domain transfers the mods queued, applied one at a time after the hooks. The entity lock is
// held twice for short spans and never while the hooks run or the destination chunk is made
// resident: the hooks' access objects take it on this same thread.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/num.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/mods_turn.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace vm = vossik_core::script::vm;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;

// Runs one side's hooks; false when they keep the entity where it is.
bool heard(TickEnv& env, std::string_view hook, std::string_view list, const vm::DomainMove& move) {
  const vm::HookOutcome outcome = env.source->domain_hook(hook, list, move);
  for (const auto& [mod_id, error] : outcome.failures) {
    log::error(TARGET, fmt::format("mod disabled after an {} failure: {}", hook, error.message()),
               {{"mod_id", mod_id}});
  }
  return outcome.proceed;
}

}  // namespace

Landing landing_of(const std::array<double, 3>& pos) {
  Landing out;
  std::array<std::int32_t, 3> c{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto q = static_cast<float>(pos[i] * 0.0625);
    c[i] = vossik_core::num::saturating_cast<std::int32_t>(std::floor(q));
    out.local[i] = static_cast<float>((pos[i] - static_cast<double>(c[i]) * 16.0) * 3.0);
  }
  out.chunk = ChunkPos{c[0], c[1], c[2]};
  return out;
}

bool within_world(const ChunkPos& chunk) {
  const auto in = [](std::int32_t v) { return v >= ent::WORLD_MIN_CHUNK && v <= ent::WORLD_MAX_CHUNK; };
  return in(chunk.x) && in(chunk.y) && in(chunk.z);
}

void apply_transfer(TickEnv& env, world::World& world, const ent::TransferRequest& request) {
  std::string from;
  std::optional<PlayerUuid> player;
  {
    const auto population = env.population->read();
    if (population->entities.get(request.entity) == nullptr) return;
    from = std::string(population->domain_of(request.entity));
    for (const auto& [uuid, body] : population->players) {
      if (body == request.entity) {
        player = uuid;
        break;
      }
    }
  }
  if (from == request.domain) return;

  // Refused before the hooks, so that no hook hears of a move that does not happen. A move
  // adds no entity to the world, so the world's entity bound is no reason to refuse one; what
  // the hooks spawn meets that bound at its own spawn.
  const Landing landing = landing_of(request.pos);
  if (!within_world(landing.chunk)) return;

  const vm::DomainMove move{from, request.domain, request.entity.value};
  if (!heard(env, "on_domain_exit", "vossik.domain_exiters", move)) return;
  if (!heard(env, "on_domain_enter", "vossik.domain_enterers", move)) return;

  if (!world.sparse_domains().contains(request.domain)) {
    if (auto resident = world.chunk(request.domain, landing.chunk, *env.source); !resident) {
      log::error(
          TARGET,
          fmt::format("a transfer was abandoned: its destination could not be reached: {}", resident.error().message()),
          {{"domain", request.domain}});
      return;
    }
  }

  {
    auto population = env.population->write();
    // A body a hook despawned meanwhile gets no domain entry.
    if (population->entities.get(request.entity) != nullptr) {
      population->move_to_domain(request.entity, request.domain, landing.chunk, landing.local);
    }
  }

  if (!player) return;
  const auto& table = env.shared->player_table();
  std::lock_guard lock(table->mutex);
  auto it = table->records.find(*player);
  if (it == table->records.end()) return;
  transport::endpoint::PlayerSim& sim = it->second;
  sim.domain = request.domain;
  sim.last_block.reset();
  sim.chunk = landing.chunk;
  sim.position = landing.local;
  sim.velocity = {0, 0, 0};
}

}  // namespace vossik_server::handle
