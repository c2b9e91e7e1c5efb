// The player hooks phase: the players' punches, action presses, setting answers, chat lines
// and dialog events of the last tick, each handed to the mods through one hook run, with the
// engine's own share: a punch's reach and stamp, a chat line's broadcast or refusal. Each
// punch lends the world for its own hook; the rest share one lending.
#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/lease/lease.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace vm = vossik_core::script::vm;
namespace endpoint = transport::endpoint;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;

constexpr std::string_view REFUSED_CHAT = "a mod refused that message";

void log_hook_failures(const vm::Failures& failures, std::string_view hook) {
  for (const auto& [mod_id, error] : failures) {
    log::error(TARGET, fmt::format("mod disabled after an {} failure: {}", hook, error.message()),
               {{"mod_id", mod_id}});
  }
}

void punch(TickEnv& env, world::World& world, const endpoint::QueuedPunch& queued, std::uint64_t n) {
  const vossik_core::ent::EntityId target{queued.entity};
  std::optional<PlayerUuid> owner;
  ChunkPos target_chunk;
  std::array<float, 3> target_local{};
  {
    const auto population = env.population->read();
    const vossik_core::ent::Entity* entity = population->entities.get(target);
    if (entity == nullptr) return;
    if (entity->owner) owner = entity->owner->player;
    target_chunk = entity->transform.chunk;
    target_local = entity->transform.local;
  }
  const auto& table = env.shared->player_table();
  ChunkPos attacker_chunk;
  std::array<float, 3> attacker_local{};
  {
    std::lock_guard lock(table->mutex);
    auto it = table->records.find(queued.player);
    if (it == table->records.end()) return;
    attacker_chunk = it->second.chunk;
    attacker_local = it->second.position;
  }
  if (!punch_reaches(attacker_chunk, attacker_local, target_chunk, target_local)) {
    log::debug(TARGET, "a punch was thrown from further away than an arm reaches",
               {{"actor", queued.player.short_hex()}});
    return;
  }
  {
    std::lock_guard lock(table->mutex);
    if (auto it = table->records.find(queued.player); it != table->records.end()) it->second.punch_stamp = n;
  }
  vm::HookOutcome outcome;
  {
    lease::Loan loan(env.lease, world);
    outcome = env.source->punch(vm::PunchEvent{queued.player, target, owner});
  }
  // A veto changes nothing here: the stamp stays.
  log_hook_failures(outcome.failures, "on_punch");
}

void chat(TickEnv& env, endpoint::QueuedChat line) {
  const vm::HookOutcome outcome = env.source->chat(vm::ChatEvent{line.player, line.text});
  log_hook_failures(outcome.failures, "on_chat");
  namespace server = vossik_core::proto::server;
  if (outcome.proceed) {
    env.shared->broadcast(vossik_core::proto::ServerMessage{server::Chat{line.player, std::move(line.text)}});
    return;
  }
  // A refusal is never silent: the speaker hears the reason, or the fixed line.
  std::string text = outcome.reason ? *outcome.reason : std::string(REFUSED_CHAT);
  static_cast<void>(env.shared->push_entity_messages(
      line.player, vossik_core::proto::ServerMessage{server::Chat{std::nullopt, std::move(text)}}));
}

}  // namespace

bool punch_reaches(const ChunkPos& attacker_chunk, const std::array<float, 3>& attacker_local,
                   const ChunkPos& target_chunk, const std::array<float, 3>& target_local) {
  const auto axis = [](std::int32_t a, std::int32_t t, float al, float tl) {
    const auto chunks = static_cast<float>(std::int64_t{a} - std::int64_t{t});
    return chunks * 48.0F + (al - tl);
  };
  const float dx = axis(attacker_chunk.x, target_chunk.x, attacker_local[0], target_local[0]);
  const float dy = axis(attacker_chunk.y, target_chunk.y, attacker_local[1], target_local[1]);
  const float dz = axis(attacker_chunk.z, target_chunk.z, attacker_local[2], target_local[2]);
  return !(dx * dx + dy * dy + dz * dz > PUNCH_REACH_SQUARED);
}

void run_player_hooks(TickEnv& env, world::World& world, std::uint64_t n) {
  endpoint::Shared& shared = *env.shared;
  {
    // Every connection waiting is woken once for all the chat lines of the tick.
    const auto held = shared.hold_broadcasts();
    for (const endpoint::QueuedPunch& queued : shared.drain_punches()) punch(env, world, queued, n);
    lease::Loan loan(env.lease, world);
    for (const endpoint::QueuedAction& action : shared.drain_actions()) {
      log_hook_failures(env.source->action(vm::ActionEvent{action.player, action.id, action.pressed}).failures,
                        "on_action");
    }
    for (const endpoint::QueuedSetting& answer : shared.drain_settings()) {
      env.source->set_player_setting(answer.player, answer.id, answer.value);
    }
    for (endpoint::QueuedChat& line : shared.drain_chat()) chat(env, std::move(line));
    run_dialog_events(env, shared.drain_dialog_events());
  }
  env.phases.mark(phase::PLAYER_HOOKS);
}

}  // namespace vossik_server::handle
