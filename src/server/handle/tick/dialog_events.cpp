// The dialog events: each goes to the one mod that opened its dialog, and the engine does the
// inventory work around it against its own inventory: a slot click, the stack dropped from
// the cursor (given back unless the mod took it), the tidying when a screen closes. An event
// for a dialog the server does not know is dropped without a word.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/script/dialog_event.hpp"
#include "server/containers/containers.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/mods_turn.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace vm = vossik_core::script::vm;
namespace endpoint = transport::endpoint;
namespace de = vossik_core::proto::dialog_event;
using vossik_core::identity::PlayerUuid;

// What a drop lifts off the cursor, as Slots::take_held counts it: the whole stack, one
// whole item, or one unit.
std::uint8_t drop_amount(vossik_core::proto::SlotClick click) {
  using vossik_core::proto::SlotClick;
  switch (click) {
    case SlotClick::Right: return 1;
    case SlotClick::ShiftRight: return 2;
    case SlotClick::Left:
    case SlotClick::ShiftLeft: break;
  }
  return 0;
}

void push_views(endpoint::Shared& shared, const PlayerUuid& player) {
  std::vector<vossik_core::proto::ServerMessage> messages;
  for (auto& view : shared.view_updates(player)) messages.emplace_back(std::move(view));
  // Refused for the outbox's bytes, they go with the next inventory the client is sent.
  if (!messages.empty() && shared.push_entity_messages(player, std::move(messages))) {
    shared.mark_inventory_dirty(player);
  }
}

// Wire material ids to runtime ones: 0 stays 0, an id the world cannot name becomes 1.
void to_runtime(const vossik_core::persist::MaterialMap& map, std::vector<std::uint16_t>& cells) {
  if (map.is_identity()) return;
  for (std::uint16_t& id : cells) {
    if (id == 0) continue;
    const auto runtime = map.to_runtime(id);
    id = runtime ? *runtime : std::uint16_t{1};
  }
}

std::optional<std::string> open_container(TickEnv& env, const PlayerUuid& player) {
  if (!env.containers) return std::nullopt;
  std::lock_guard lock(env.containers->mutex);
  auto held = env.containers->table.held_by(player);
  if (held.empty()) return std::nullopt;
  return std::move(held.front());
}

}  // namespace

void run_dialog_events(TickEnv& env, std::vector<endpoint::QueuedDialogEvent> events) {
  endpoint::Shared& shared = *env.shared;
  for (endpoint::QueuedDialogEvent& queued : events) {
    const PlayerUuid player = queued.player;
    if (auto* chiselled = std::get_if<de::Chiselled>(&queued.event))
      to_runtime(shared.material_map(), chiselled->cells);
    if (!env.screens) continue;
    std::optional<std::string> owner = env.screens->owner_of(player, queued.dialog);
    if (!owner) continue;
    const std::optional<std::string> open = open_container(env, player);

    std::optional<vossik_core::inventory::Stack> dropped;
    if (const auto* clicked = std::get_if<de::Clicked>(&queued.event)) {
      if (shared.click_slot(player, clicked->view, clicked->index, static_cast<std::uint8_t>(clicked->click), open)) {
        push_views(shared, player);
      }
    } else if (const auto* drop = std::get_if<de::Dropped>(&queued.event)) {
      dropped = shared.take_held(player, drop_amount(drop->click));
      if (!dropped) continue;  // nothing on the cursor: no hook
    } else if (std::holds_alternative<de::Closed>(queued.event)) {
      if (env.containers) static_cast<void>(containers::close_held(*env.containers, shared, player));
      if (shared.return_held(player)) push_views(shared, player);
    }

    const bool closed = std::holds_alternative<de::Closed>(queued.event);
    vm::DialogEvent event{*owner, queued.dialog, dropped, std::move(queued.event), player};
    const vm::HookOutcome outcome = env.source->dialog_event(event);
    for (const auto& [mod_id, error] : outcome.failures) {
      log::error(TARGET, fmt::format("mod disabled after an on_dialog_event failure: {}", error.message()),
                 {{"mod_id", mod_id}});
    }
    if (dropped) {
      // A stack the mod did not take goes back to the player.
      if (!outcome.taken) shared.untake_held(player, std::move(*dropped));
      push_views(shared, player);
    }
    if (closed) static_cast<void>(env.screens->close(player.to_hex(), queued.dialog));
  }
}

}  // namespace vossik_server::handle
