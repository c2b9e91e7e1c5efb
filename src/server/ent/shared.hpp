// The scripts' handle on the population and the connected players' bodies (the entity access
// of the script host), and the work their calls leave for the tick to do after the hooks:
// dismount notices, domain transfers and hotbar selections.
//
// Locks: the population before the player table (`despawn`, `mount`), the population before
// the domain registry (`transfer`); a queue's mutex is taken with nothing else held. Nothing
// called under a lock calls back into a script.
//
// Each queue is a vector behind its own mutex, held for one push or one swap; a script call
// may push while it holds the entity lock and the player table, so those come first. A queue
// holds at most QUEUE_CAPACITY entries: past that a transfer or a selection is refused, and a
// dismount notice is dropped with one warning per tick.
//
// A spawn is refused (answers none) once the world holds MAX_WORLD_ENTITIES live entities
// besides players' bodies, whichever domains they are in; the refusal is logged at most once a
// minute per mod, with the number refused since the last line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ent/access.hpp"
#include "core/identity.hpp"
#include "core/script/dismount.hpp"
#include "server/ent/population.hpp"
#include "server/sync/throttle.hpp"
#include "server/transport/endpoint/players.hpp"
#include "server/transport/endpoint/weather.hpp"

namespace vossik_server::ent {

using vossik_core::script::vm::DismountEvent;

// As many as a player's input queue holds.
inline constexpr std::size_t QUEUE_CAPACITY = 4096;

class Shared final : public vossik_core::ent::access::Access {
 public:
  explicit Shared(std::shared_ptr<Locked> population,
                  std::shared_ptr<transport::endpoint::SharedDomains> domains = nullptr,
                  std::shared_ptr<transport::endpoint::PlayerTable> players = nullptr)
      : population_(std::move(population)), domains_(std::move(domains)), players_(std::move(players)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  [[nodiscard]] const std::shared_ptr<Locked>& population() const { return population_; }

  // Queues a notice for the mods' `on_dismount` hooks after the tick's hooks.
  void heard_later(DismountEvent event);
  // Queues a transfer; false when the queue is full.
  [[nodiscard]] bool queue_transfer(TransferRequest request);
  // Queues a hotbar selection; false when the queue is full.
  [[nodiscard]] bool queue_selection(const PlayerUuid& player, std::uint16_t slot);

  // Each hands over its whole queue in arrival order and leaves it empty.
  [[nodiscard]] std::vector<DismountEvent> take_dismounts();
  [[nodiscard]] std::vector<TransferRequest> take_transfers();
  [[nodiscard]] std::vector<std::pair<PlayerUuid, std::uint16_t>> take_selections();

  // ---- the entity access, in slot order
  std::optional<EntityId> spawn(Entity entity) override;
  bool despawn(EntityId id) override;
  [[nodiscard]] std::optional<Entity> get(EntityId id) override;
  bool patch(EntityId id, const vossik_core::ent::access::Patch& patch) override;
  [[nodiscard]] std::optional<EntityId> player(const PlayerUuid& player) override;
  [[nodiscard]] Nearby within(std::array<double, 3> centre, double radius,
                              std::optional<std::string> source) override;
  bool move_player(const PlayerUuid& player, std::array<double, 3> pos) override;
  bool select_slot(const PlayerUuid& player, std::uint16_t slot) override;
  bool shove_player(const PlayerUuid& player, std::array<float, 3> impulse) override;
  bool transfer(EntityId id, std::string domain, std::array<double, 3> pos) override;
  bool set_abilities(const PlayerUuid& player,
                     const std::optional<vossik_core::ent::access::PlayerAbilities>& abilities) override;
  std::uint8_t mount(const PlayerUuid& player, EntityId mount,
                     const vossik_core::ent::mount::SeatOptions& options) override;
  bool dismount(const PlayerUuid& player) override;
  [[nodiscard]] std::optional<EntityId> mounted(const PlayerUuid& player) override;

 private:
  std::shared_ptr<Locked> population_;
  std::shared_ptr<transport::endpoint::SharedDomains> domains_;  // none: no domain is known
  std::shared_ptr<transport::endpoint::PlayerTable> players_;    // none: nobody is connected
  std::mutex dismounts_mutex_;
  std::vector<DismountEvent> dismounts_;
  bool warned_ = false;  // a notice was dropped since the tick last took the queue
  std::mutex transfers_mutex_;
  std::vector<TransferRequest> transfers_;
  std::mutex selections_mutex_;
  std::vector<std::pair<PlayerUuid, std::uint16_t>> selections_;
  // Spawns refused at the bound, per mod, for their warnings. Taken under the entity lock.
  sync::CountingThrottle refusals_{std::chrono::minutes{1}};
};

}  // namespace vossik_server::ent
