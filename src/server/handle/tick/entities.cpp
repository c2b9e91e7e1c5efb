// The entities phase: the mods steer their own entities, every occupied domain steps its
// entities against its terrain and fluid, the mods hear of the rides that ended, and each
// player's tracker tells its client what changed in view.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "core/log.hpp"
#include "core/proto/server.hpp"
#include "core/proto/split.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/world_steps.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace proto = vossik_core::proto;
using vossik_core::ent::EntityId;
using vossik_core::identity::PlayerUuid;

std::optional<proto::StackDef> wire(transport::endpoint::Shared& shared,
                                    const std::optional<vossik_core::inventory::Stack>& stack) {
  if (!stack) return std::nullopt;
  return shared.wire_stack(*stack);
}

proto::Hands wire_hands(transport::endpoint::Shared& shared, const vossik_core::ent::component::Hands& hands) {
  return proto::Hands{wire(shared, hands.main), wire(shared, hands.off)};
}

void step_owned_entities(TickEnv& env, world::World& world) {
  std::map<std::string, std::vector<EntityId>, std::less<>> owned = env.population->read()->owned_by_mod();
  if (owned.empty()) return;
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> by_mod;
  for (auto& [mod_id, ids] : owned) {
    std::vector<std::uint64_t>& raw = by_mod[mod_id];
    raw.reserve(ids.size());
    for (EntityId id : ids) raw.push_back(id.value);
  }
  vossik_core::script::vm::Failures failures;
  {
    lease::Loan loan(env.lease, world);
    failures = env.source->entity_step(by_mod, 1);
  }
  for (const auto& [mod_id, error] : failures) {
    log::error(TARGET, fmt::format("entity step failed: {}", error.message()), {{"mod_id", mod_id}});
  }
}

void tick_domains(TickEnv& env, const world::World& world) {
  // The entity lock before the fluid lock, as everywhere they are held together.
  auto population = env.population->write();
  const auto ponds = env.ponds->read();
  // The fluid of a domain without a fluid world: nothing, the same every tick.
  static const fluid::Fluidics dry;
  const ent::Materials materials{env.passable, env.friction};
  // Every domain holding entities, in name order, each walking its own ids only.
  for (const auto& [domain, ids] : population->by_domain()) {
    const fluid::Fluidics* wet = ponds->find(domain);
    population->tick(domain, ids, world::resident_map(world, domain), wet != nullptr ? wet : &dry, materials);
  }
}

void deliver_dismounts(TickEnv& env, world::World& world) {
  if (env.entity_access) {
    for (auto& event : env.entity_access->take_dismounts()) env.dismounts.push_back(std::move(event));
  }
  if (env.dismounts.empty()) return;
  vossik_core::script::vm::Failures failures;
  {
    lease::Loan loan(env.lease, world);
    for (const auto& event : env.dismounts) {
      auto outcome = env.source->dismounted(event);
      for (auto& failure : outcome.failures) failures.push_back(std::move(failure));
    }
  }
  for (const auto& [mod_id, error] : failures) {
    log::error(TARGET, fmt::format("mod disabled after an on_dismount failure: {}", error.message()),
               {{"mod_id", mod_id}});
  }
}

// The spawns one update carries at most, in wire bytes (and one more record): a view's full
// resend that would not fit an outbox goes out over several updates.
constexpr std::size_t SPAWN_BYTES_PER_UPDATE = 1024 * 1024;

// The largest an id and a delta encode to.
constexpr std::size_t MOST_ID = 10;
constexpr std::size_t MOST_DELTA = MOST_ID + 3 * 5 + 2 * 12 + 3 + 3;

// Builds one player's entity messages from its tracker's update, in the order added, removed,
// deltas, hands; a list too long for one message goes out as several of its kind. A record too
// large to go out even alone is left out with a warning: it would end the player's connection.
// Spawns past SPAWN_BYTES_PER_UPDATE are left for later updates and put in `withheld`, so that
// a view larger than an outbox holds is sent in parts rather than refused every time.
void append_entity_messages(transport::endpoint::Shared& shared, const PlayerUuid& player, std::uint64_t n,
                            vossik_core::ent::replicate::Update update, std::vector<proto::ServerMessage>& messages,
                            std::vector<EntityId>& withheld) {
  namespace server = proto::server;
  if (!update.spawns.empty()) {
    std::vector<proto::EntityDef> defs;
    defs.reserve(update.spawns.size());
    std::size_t spawned = 0;
    for (const auto& spawn : update.spawns) {
      if (spawned > SPAWN_BYTES_PER_UPDATE) {
        withheld.push_back(spawn.id);
        continue;
      }
      defs.push_back(entity_def(shared, spawn));
      spawned += proto::item_size(defs.back());
    }
    const auto refuse = [&](const proto::EntityDef& def, std::size_t bytes) {
      log::warn(TARGET, "an entity is too large to send in a message; its client is not told of it",
                {{"uuid", player}, {"entity", def.entity}, {"bytes", bytes}, {"limit", proto::MAX_MESSAGE}});
    };
    for (auto& list : proto::split_within(std::move(defs), 1, refuse))
      messages.emplace_back(server::EntitiesAdded{std::move(list)});
  }
  const auto unrefused = [](const auto&, std::size_t) {};  // ids and deltas are never that large
  if (!update.removed.empty()) {
    std::vector<std::uint64_t> ids;
    ids.reserve(update.removed.size());
    for (EntityId id : update.removed) ids.push_back(id.value);
    for (auto& list : proto::split_within(std::move(ids), 1, unrefused, MOST_ID)) {
      messages.emplace_back(server::EntitiesRemoved{std::move(list)});
    }
  }
  if (!update.deltas.empty()) {
    // The tracker answers the deltas as their wire records: the list goes out as it is.
    const std::size_t fixed = 1 + proto::item_size(n);
    for (auto& list : proto::split_within(std::move(update.deltas), fixed, unrefused, MOST_DELTA)) {
      messages.emplace_back(server::EntityDeltas{n, std::move(list)});
    }
  }
  if (!update.armed.empty()) {
    std::vector<proto::EntityHands> hands;
    hands.reserve(update.armed.size());
    for (const auto& a : update.armed) hands.push_back(proto::EntityHands{a.id.value, wire_hands(shared, a.hands)});
    const auto refuse = [&](const proto::EntityHands& h, std::size_t bytes) {
      log::warn(TARGET, "an entity's hands are too large to send in a message; its client is not told of them",
                {{"uuid", player}, {"entity", h.entity}, {"bytes", bytes}, {"limit", proto::MAX_MESSAGE}});
    };
    for (auto& list : proto::split_within(std::move(hands), 1, refuse))
      messages.emplace_back(server::EntityHands{std::move(list)});
  }
}

}  // namespace

std::optional<std::string> body_name(transport::endpoint::Shared& shared, const PlayerUuid& player) {
  if (auto registry = shared.identities.try_lock()) {
    if (auto name = (*registry)->name_of(player)) return name;
  }
  return shared.name_of(player);
}

proto::EntityDef entity_def(transport::endpoint::Shared& shared, const vossik_core::ent::replicate::Spawn& spawn) {
  namespace replicate = vossik_core::ent::replicate;
  proto::EntityDef def;
  def.entity = spawn.id.value;
  def.origin = spawn.transform.chunk;
  def.position = spawn.transform.local;
  def.velocity = spawn.velocity;
  def.yaw = replicate::yaw_byte(spawn.transform.yaw);
  def.pitch = replicate::pitch_byte(spawn.transform.pitch);
  def.anim = spawn.anim;
  def.model = spawn.model;
  if (spawn.collider) def.collider = std::array<float, 2>{spawn.collider->width, spawn.collider->height};
  def.item = wire(shared, spawn.item);
  def.hands = wire_hands(shared, spawn.hands);
  if (spawn.nametag) {
    if (const auto* label = std::get_if<std::string>(&spawn.nametag->value)) {
      def.nametag = *label;
    } else {
      def.nametag = body_name(shared, std::get<PlayerUuid>(spawn.nametag->value));
    }
  }
  def.tint = spawn.tint;
  return def;
}

// The tracker of the session the player's updates go to now. A new session's client holds
// nothing, whatever an earlier one was told; an older session taking over again gets its own
// tracker back, which sends its client the view afresh with a removal of everything it may
// still hold. The trackers of sessions that ended go.
namespace {
using vossik_core::ent::replicate::Tracker;

Tracker& follow(TickEnv::Viewer& viewer, transport::endpoint::PlayerSim& sim) {
  const auto live = [&](std::uint64_t session) {
    return std::find(sim.sessions.begin(), sim.sessions.end(), session) != sim.sessions.end();
  };
  const bool resumed = std::exchange(sim.view_resumed, false);
  if (viewer.session == sim.session) {
    // A newer session came and went between two ticks: the tracker still follows the older
    // one, whose outbox was emptied twice meanwhile.
    if (resumed) viewer.tracker.resumed();
  } else {
    Tracker current = std::move(viewer.tracker);
    if (auto back = viewer.resting.extract(sim.session)) {
      viewer.tracker = std::move(back.mapped());
      viewer.tracker.resumed();
    } else {
      viewer.tracker = Tracker{};
    }
    if (viewer.session != 0 && live(viewer.session)) viewer.resting.insert_or_assign(viewer.session, std::move(current));
    viewer.session = sim.session;
  }
  std::erase_if(viewer.resting, [&](const auto& entry) { return !live(entry.first); });
  return viewer.tracker;
}
}  // namespace

void replicate_entities(TickEnv& env, std::uint64_t n) {
  transport::endpoint::Shared& shared = *env.shared;
  const auto population = env.population->read();
  auto& table = *shared.player_table();
  std::lock_guard lock(table.mutex);
  // One player's messages; the buffer serves every player of the tick.
  std::vector<proto::ServerMessage> messages;
  messages.reserve(4);
  std::vector<EntityId> withheld;
  // Every viewer reads only the columns of its view.
  vossik_core::ent::replicate::ColumnIndex& columns = env.entity_columns;
  columns.build(population->entities);
  // Each slot's domain as a number, worked out once rather than once per viewer: 0 the
  // overworld, then the other domains entities are in, in the order met.
  std::vector<std::string_view> domains{vossik_core::domain::OVERWORLD};
  const auto number_of = [&](std::string_view domain) {
    const auto at = std::find(domains.begin(), domains.end(), domain);
    return static_cast<std::uint32_t>(at - domains.begin());
  };
  std::vector<std::uint32_t>& slot_domains = env.entity_domains;
  slot_domains.assign(population->entities.slots().size(), 0);
  for (const auto& [id, domain] : population->domains) {
    if (population->entities.get(id) == nullptr) continue;
    const std::uint32_t k = number_of(domain);
    if (k == domains.size()) domains.push_back(domain);
    slot_domains[id.slot()] = k;
  }
  for (auto& [player, sim] : table.records) {
    Tracker& tracker = follow(env.trackers[player], sim);
    const transport::endpoint::EntityOutbox outbox = shared.entity_outbox(player);
    tracker.taken(outbox.taken);
    // Messages of an earlier update were dropped with an overflowing outbox: the client lacks
    // them, so the view is sent in full, with every removal it may have lost.
    if (outbox.emptied) tracker.dropped(outbox.taken);
    // The client has not yet taken what waits in its outbox: this update is left to the next
    // one the client has room for, which carries every change since the last one sent (an
    // entity moved twice meanwhile is sent once, where it is then).
    if (outbox.behind) continue;
    std::optional<EntityId> own;
    if (auto body = population->players.find(player); body != population->players.end()) own = body->second;
    // A domain no entity is in numbers past the list: nothing matches it.
    const std::uint32_t domain = number_of(sim.domain);
    auto update =
        tracker.update(population->entities, columns, sim.chunk, shared.view_radius, shared.vertical_view_radius, own,
                       [&](EntityId id) { return slot_domains[id.slot()] == domain; });
    if (update.empty()) continue;

    messages.clear();
    withheld.clear();
    append_entity_messages(shared, player, n, std::move(update), messages, withheld);
    tracker.withhold(withheld);
    const transport::endpoint::Offer offer = shared.offer_entity_messages(player, std::span<proto::ServerMessage>(messages));
    switch (offer.outcome) {
      case transport::endpoint::Offer::Outcome::Queued:
        tracker.queued(messages.size());
        break;
      case transport::endpoint::Offer::Outcome::Gone:
        // A connection of the player that ends now takes its outbox with it; the next starts afresh.
        break;
      case transport::endpoint::Offer::Outcome::Emptied:
        log::warn(TARGET, "entity queue overflowed; resending in full", {{"uuid", player}});
        tracker.dropped(offer.taken);
        (void)shared.take_outbox_emptied(player);
        break;
      default:
        log::warn(TARGET, "entity queue overflowed; resending in full", {{"uuid", player}});
        tracker.resend();
        (void)shared.take_outbox_emptied(player);
        break;
    }
  }
  std::erase_if(env.trackers, [&](const auto& entry) { return !table.records.contains(entry.first); });
}

void run_entities(TickEnv& env, world::World& world, std::uint64_t n) {
  if (env.population) {
    step_owned_entities(env, world);
    tick_domains(env, world);
    deliver_dismounts(env, world);
    replicate_entities(env, n);
  }
  env.phases.mark(phase::ENTITIES);
}

}  // namespace vossik_server::handle
