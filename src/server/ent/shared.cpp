#include "server/ent/shared.hpp"

#include "core/log.hpp"

namespace vossik_server::ent {

namespace {
constexpr std::string_view TARGET = "vossik_server::ent";
}  // namespace

void Shared::heard_later(DismountEvent event) {
  bool warn = false;
  {
    std::lock_guard lock(dismounts_mutex_);
    if (dismounts_.size() < QUEUE_CAPACITY) {
      dismounts_.push_back(std::move(event));
      return;
    }
    warn = !std::exchange(warned_, true);
  }
  if (warn) vossik_core::log::warn(TARGET, "dropped dismount notices past the queue's limit");
}

bool Shared::queue_transfer(TransferRequest request) {
  std::lock_guard lock(transfers_mutex_);
  if (transfers_.size() >= QUEUE_CAPACITY) return false;
  transfers_.push_back(std::move(request));
  return true;
}

bool Shared::queue_selection(const PlayerUuid& player, std::uint16_t slot) {
  std::lock_guard lock(selections_mutex_);
  if (selections_.size() >= QUEUE_CAPACITY) return false;
  selections_.emplace_back(player, slot);
  return true;
}

std::vector<DismountEvent> Shared::take_dismounts() {
  std::lock_guard lock(dismounts_mutex_);
  warned_ = false;
  return std::exchange(dismounts_, {});
}

std::vector<TransferRequest> Shared::take_transfers() {
  std::lock_guard lock(transfers_mutex_);
  return std::exchange(transfers_, {});
}

std::vector<std::pair<PlayerUuid, std::uint16_t>> Shared::take_selections() {
  std::lock_guard lock(selections_mutex_);
  return std::exchange(selections_, {});
}

}  // namespace vossik_server::ent
