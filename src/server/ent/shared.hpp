// The scripts' handle on the population, and the work their calls leave for the tick to do
// after the hooks: dismount notices, domain transfers and hotbar selections.
//
// Each queue is a vector behind its own mutex, held for one push or one swap; a script call
// may push while it holds the entity lock and the player table, so those come first. A queue
// holds at most QUEUE_CAPACITY entries: past that a transfer or a selection is refused, and a
// dismount notice is dropped with one warning per tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/identity.hpp"
#include "core/script/dismount.hpp"
#include "server/ent/population.hpp"

namespace vossik_server::ent {

using vossik_core::script::vm::DismountEvent;

// As many as a player's input queue holds.
inline constexpr std::size_t QUEUE_CAPACITY = 4096;

class Shared {
 public:
  explicit Shared(std::shared_ptr<Locked> population) : population_(std::move(population)) {}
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

 private:
  std::shared_ptr<Locked> population_;
  std::mutex dismounts_mutex_;
  std::vector<DismountEvent> dismounts_;
  bool warned_ = false;  // a notice was dropped since the tick last took the queue
  std::mutex transfers_mutex_;
  std::vector<TransferRequest> transfers_;
  std::mutex selections_mutex_;
  std::vector<std::pair<PlayerUuid, std::uint16_t>> selections_;
};

}  // namespace vossik_server::ent
