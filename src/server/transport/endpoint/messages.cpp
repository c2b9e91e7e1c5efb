#include "server/transport/endpoint/messages.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <utility>
#include <variant>

namespace vossik_server::transport::endpoint {

std::uint16_t client_material(const vossik_core::persist::MaterialMap& map, vossik_core::material::MaterialId runtime) {
  if (map.is_identity()) return runtime;
  return map.to_world(runtime).value_or(vossik_core::material::UNKNOWN);
}

std::string outbox_full_text(std::string_view function, std::string_view player, const Offer& offer) {
  return fmt::format(
      "{}: player {}'s outbox holds {} bytes, and this message of {} bytes would pass its limit of {} "
      "bytes; nothing was queued",
      function, player, offer.held, offer.size, MAX_OUTBOX_BYTES);
}

Messages::Messages(vossik_core::persist::MaterialMap material_map) : material_map_(std::move(material_map)) {}

void Messages::send(std::optional<std::string> domain, vossik_core::proto::ServerMessage message) {
  if (auto* changed = std::get_if<vossik_core::proto::server::BlockChanged>(&message)) {
    std::visit([&](auto& edit) { edit.material = client_material(material_map_, edit.material); }, changed->edit);
  }
  // Nobody listening: the item is lost, as it would be for a task that had not started.
  Broadcast item{std::move(domain), std::move(message)};
  if (holds_.load(std::memory_order_acquire) > 0) {
    broadcasts_.send_held(std::move(item));
    held_items_.store(true, std::memory_order_release);
    if (++held_since_wake_ >= BROADCAST_CAPACITY / 4) {
      held_since_wake_ = 0;
      wake_waiting();
    }
  } else {
    broadcasts_.send(std::move(item));
  }
}

void Messages::release_hold() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  held_since_wake_ = 0;
  if (!held_items_.exchange(false, std::memory_order_acq_rel)) return;
  wake_waiting();
}

void Messages::wake_waiting() {
  {
    std::lock_guard lock(waker_mutex_);
    if (waker_) {
      asio::post(*waker_, broadcasts_.waker());
      return;
    }
  }
  broadcasts_.wake();
}

void Messages::wake_through(std::optional<asio::any_io_executor> executor) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(executor);
}

void Messages::broadcast(vossik_core::proto::ServerMessage message) { send(std::nullopt, std::move(message)); }

void Messages::broadcast_in(std::string_view domain, vossik_core::proto::ServerMessage message) {
  send(std::string(domain), std::move(message));
}

bool Messages::kick(const vossik_core::identity::PlayerUuid& player, std::string reason) {
  return kicks_.send(Kick{player, std::move(reason)}) > 0;
}

bool Messages::tell(const vossik_core::identity::PlayerUuid& player, std::string text) {
  std::lock_guard lock(notices_mutex_);
  auto& list = notices_[player];
  if (list.size() >= MAX_NOTICES) return false;
  list.push_back(std::move(text));
  return true;
}

std::vector<std::string> Messages::take_notices(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(notices_mutex_);
  auto node = notices_.extract(player);
  return node ? std::move(node.mapped()) : std::vector<std::string>{};
}

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    std::vector<vossik_core::proto::ServerMessage> messages) {
  return push_entity_messages(player, std::span<vossik_core::proto::ServerMessage>(messages));
}

Offer Messages::offer_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                      std::span<vossik_core::proto::ServerMessage> messages) {
  // Measured before the lock: the connection task takes the outbox under it every turn.
  Offer offer;
  for (const auto& m : messages) offer.size += vossik_core::proto::encoded_size(m);
  std::lock_guard lock(entity_mutex_);
  auto& box = entity_messages_[player];
  offer.held = box.bytes;
  if (box.messages.size() + messages.size() > MAX_ENTITY_MESSAGES) {
    box.messages.clear();
    box.bytes = 0;
    offer.outcome = Offer::Outcome::Emptied;
    return offer;
  }
  if (offer.size > MAX_OUTBOX_BYTES || box.bytes > MAX_OUTBOX_BYTES - offer.size) {
    offer.outcome = Offer::Outcome::Full;
    return offer;
  }
  for (auto& m : messages) box.messages.push_back(std::move(m));
  box.bytes += offer.size;
  return offer;
}

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    std::span<vossik_core::proto::ServerMessage> messages) {
  return offer_entity_messages(player, messages).outcome != Offer::Outcome::Queued;
}

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    vossik_core::proto::ServerMessage message) {
  std::vector<vossik_core::proto::ServerMessage> one;
  one.push_back(std::move(message));
  return push_entity_messages(player, std::move(one));
}

std::vector<vossik_core::proto::ServerMessage> Messages::take_entity_messages(
    const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  auto node = entity_messages_.extract(player);
  return node ? std::move(node.mapped().messages) : std::vector<vossik_core::proto::ServerMessage>{};
}

std::size_t Messages::outbox_bytes(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  return it == entity_messages_.end() ? 0 : it->second.bytes;
}

}  // namespace vossik_server::transport::endpoint
