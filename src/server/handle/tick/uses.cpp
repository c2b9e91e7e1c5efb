// The placing phase's uses: the place control pressed with nothing to place, answered one at
// a time in the order they came. The crosshair is cast against the entities under the entity
// lock, which is let go before any hook runs; an entity hit goes to the mods' entity-use
// handlers, and a use no entity handler takes goes on to the block (or to nothing). The
// engine changes nothing for a use: when no mod takes it, the player hears what the engine
// makes of the hand.
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "server/handle/tick/acts.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/world/solid.hpp"

namespace vossik_server::handle {
namespace {

namespace endpoint = transport::endpoint;
namespace vm = vossik_core::script::vm;
using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::material::AIR;

constexpr std::string_view NOTHING_SELECTED = "nothing selected to build with";

// The entity under the player's crosshair, nearer than any solid cell within reach.
std::optional<vossik_core::sight::Looked::Entity> entity_aimed(TickEnv& env, world::World& world,
                                                               const PlayerUuid& player, const std::string& domain) {
  const auto aim = env.shared->player_aim(player);
  if (!aim) return std::nullopt;
  lease::Viewer viewer;
  viewer.domain = domain;
  viewer.chunk = aim->chunk;
  viewer.feet = aim->feet;
  viewer.eye = aim->eye;
  viewer.angles = endpoint::unpack_look(aim->look);
  viewer.who = player;
  std::optional<vossik_core::sight::Looked> looked;
  {
    auto population = env.population->read();
    looked = lease::aim(world::resident_map(world, domain), &*population, viewer);
  }
  if (!looked) return std::nullopt;
  if (auto* entity = std::get_if<vossik_core::sight::Looked::Entity>(&looked->value)) return std::move(*entity);
  return std::nullopt;
}

// What a taken use says: the reason word for word, nothing for an empty one, else the
// fallback notice.
void answer(TickEnv& env, const PlayerUuid& player, const vm::HookOutcome& outcome,
            const std::optional<std::string_view>& fallback) {
  if (!outcome.proceed && outcome.reason) return acts::tell_reason(env, player, outcome.reason);
  if (fallback) env.shared->tell(player, std::string(*fallback));
}

void use_one(TickEnv& env, world::World& world, const endpoint::QueuedUse& use) {
  endpoint::Shared& shared = *env.shared;
  const PlayerUuid& player = use.player;
  if (!acts::has_body(env, player, "use")) return;
  const std::string domain = shared.player_domain(player);
  std::optional<Stack> held = shared.hands_of(player).first;
  std::optional<std::string_view> fallback;
  if (!held) {
    fallback = NOTHING_SELECTED;
  } else if (shared.inventory_tables().item_materials.contains(held->material)) {
    fallback = acts::NOT_BUILDABLE;
  }

  if (auto entity = entity_aimed(env, world, player, domain)) {
    vm::HookOutcome outcome;
    {
      lease::Loan loan(env.lease, world);
      outcome = env.source->use_entity(vm::UseEntityEvent{player, entity->entity, entity->owner, held});
    }
    acts::log_failures("on_use_entity", outcome.failures, true);
    if (!outcome.proceed) return answer(env, player, outcome, fallback);
  }

  vm::UseEvent event{player, domain, std::nullopt, held};
  if (use.target) {
    const auto cell = *use.target;
    if (!acts::in_reach(shared.player_eye(player), cell)) return (void)shared.tell(player, std::string(acts::TOO_FAR));
    const auto material = acts::cell_material(env, world, domain, cell);
    if (material == AIR) {
      if (fallback) shared.tell(player, std::string(*fallback));
      return;
    }
    event.cell = vm::UsedCell{cell.x, cell.y, cell.z, material};
  }
  vm::HookOutcome outcome;
  {
    lease::Loan loan(env.lease, world);
    outcome = env.source->use_block(event);
  }
  acts::log_failures("on_use", outcome.failures, true);
  answer(env, player, outcome, fallback);
}

}  // namespace

void run_uses(TickEnv& env, world::World& world) {
  for (const auto& use : env.shared->drain_uses()) use_one(env, world, use);
}

}  // namespace vossik_server::handle
