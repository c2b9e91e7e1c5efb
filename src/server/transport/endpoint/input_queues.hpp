// The queues through which players' requests and mods' block writes reach the tick. Each
// kind of request has its own bounded first-in-first-out queue with its own lock, held for
// one append or one drain only; a full queue refuses the entry (false) and drops it, so no
// client can grow memory without bound. The tick drains every queue whole once per tick.
// Mods' writes of whole materials are checked here: such a material is only ever written as
// its own shape, and any other write of it is refused with a warning.
#pragma once

#include "core/coords.hpp"
#include "core/identity.hpp"
#include "core/material.hpp"
#include "core/proto/client.hpp"
#include "core/proto/records.hpp"
#include "server/plans.hpp"
#include "server/sync/queue.hpp"
#include "server/transport/endpoint/writes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vossik_server::transport::endpoint {

using vossik_core::identity::PlayerUuid;
using vossik_core::material::MaterialId;

inline constexpr std::size_t INPUT_QUEUE_CAPACITY = 4096;

// Whole materials and the mask of the shape each is always written as.
using WholeMaterials = std::unordered_map<MaterialId, std::uint32_t>;

// One placement asked for by a client: its Place message and who sent it.
struct PlacementRequest {
  std::optional<std::string> detail;
  std::vector<std::uint16_t> cells;
  PlayerUuid player;
  vossik_core::coords::SubNodePos target;
  MaterialId material = 0;
  std::uint32_t shape = 0;
  std::array<std::uint8_t, 3> orientation{};
};

struct QueuedEdit {
  PlayerUuid player;
  vossik_core::proto::Edit edit;
};
struct QueuedPunch {
  PlayerUuid player;
  std::uint64_t entity = 0;
};
struct QueuedUse {
  PlayerUuid player;
  std::optional<vossik_core::coords::SubNodePos> target;
};
struct QueuedAction {
  PlayerUuid player;
  std::string id;
  bool pressed = false;
};
struct QueuedSetting {
  PlayerUuid player;
  std::string id;
  std::uint32_t value = 0;
};
struct QueuedChat {
  PlayerUuid player;
  std::string text;
};
struct QueuedDialogEvent {
  PlayerUuid player;
  std::string dialog;
  vossik_core::proto::DialogEvent event;
};
struct QueuedSeed {
  std::string domain;
  Seed seed;
};

class InputQueues : public plans::EditQueue {
 public:
  InputQueues(std::vector<vossik_core::proto::ActionDef> action_defs, WholeMaterials whole_materials);

  [[nodiscard]] const std::vector<vossik_core::proto::ActionDef>& action_defs() const { return action_defs_; }
  [[nodiscard]] const WholeMaterials& whole_materials() const { return whole_materials_; }

  // Each answers true when the entry was queued, false when it was refused and dropped.
  bool queue_edit(const PlayerUuid& player, vossik_core::proto::Edit edit);
  bool queue_punch(const PlayerUuid& player, std::uint64_t entity);
  bool queue_use(const PlayerUuid& player, std::optional<vossik_core::coords::SubNodePos> target);
  // An action id no mod registered is refused.
  bool queue_action(const PlayerUuid& player, std::string id, bool pressed);
  bool queue_setting(const PlayerUuid& player, std::string id, std::uint32_t value);
  bool queue_chat(const PlayerUuid& player, std::string text);
  bool queue_dialog_event(const PlayerUuid& player, std::string dialog, vossik_core::proto::DialogEvent event);
  bool queue_placement(PlacementRequest request);
  // Full when the seeds queue has no room; Refused, with a WARN, for a whole material written
  // as one cell, as a mask other than its shape, or merged.
  plans::QueueAnswer queue_seed(std::string_view domain, BlockWrite write) override;
  plans::QueueAnswer queue_merge(std::string_view domain, vossik_core::coords::BlockPos position, MaterialId material,
                                 std::uint32_t mask) override;
  [[nodiscard]] bool is_whole(MaterialId material) const override;

  // Every queued entry, oldest first; the queue is left empty.
  std::vector<QueuedEdit> drain_edits() { return edits_.drain(); }
  std::vector<QueuedPunch> drain_punches() { return punches_.drain(); }
  std::vector<QueuedUse> drain_uses() { return uses_.drain(); }
  std::vector<QueuedAction> drain_actions() { return actions_.drain(); }
  std::vector<QueuedSetting> drain_settings() { return settings_.drain(); }
  std::vector<QueuedChat> drain_chat() { return chat_.drain(); }
  std::vector<QueuedDialogEvent> drain_dialog_events() { return dialog_events_.drain(); }
  std::vector<QueuedSeed> drain_seeds() { return seeds_.drain(); }
  // Seeds a drain took and the tick did not reach, back at the front in their order.
  void put_back_seeds(std::vector<QueuedSeed> seeds) { seeds_.put_back(std::move(seeds)); }
  [[nodiscard]] std::size_t seeds_waiting() const { return seeds_.size(); }
  std::vector<PlacementRequest> drain_placements() { return placements_.drain(); }

 private:
  std::vector<vossik_core::proto::ActionDef> action_defs_;
  WholeMaterials whole_materials_;

  sync::BoundedQueue<QueuedEdit> edits_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<QueuedPunch> punches_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<QueuedUse> uses_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<QueuedAction> actions_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<QueuedSetting> settings_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<QueuedChat> chat_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<QueuedDialogEvent> dialog_events_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<QueuedSeed> seeds_{INPUT_QUEUE_CAPACITY};
  sync::BoundedQueue<PlacementRequest> placements_{INPUT_QUEUE_CAPACITY};
};

}  // namespace vossik_server::transport::endpoint
