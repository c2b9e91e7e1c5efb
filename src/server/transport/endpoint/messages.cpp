#include "server/transport/endpoint/messages.hpp"

#include <utility>
#include <variant>

namespace vossik_server::transport::endpoint {

std::uint16_t client_material(const vossik_core::persist::MaterialMap& map, vossik_core::material::MaterialId runtime) {
  if (map.is_identity()) return runtime;
  return map.to_world(runtime).value_or(vossik_core::material::UNKNOWN);
}

Messages::Messages(vossik_core::persist::MaterialMap material_map) : material_map_(std::move(material_map)) {}

void Messages::send(std::optional<std::string> domain, vossik_core::proto::ServerMessage message) {
  if (auto* changed = std::get_if<vossik_core::proto::server::BlockChanged>(&message)) {
    std::visit([&](auto& edit) { edit.material = client_material(material_map_, edit.material); }, changed->edit);
  }
  // Nobody listening: the item is lost, as it would be for a task that had not started.
  broadcasts_.send(Broadcast{std::move(domain), std::move(message)});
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

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    std::span<vossik_core::proto::ServerMessage> messages) {
  std::lock_guard lock(entity_mutex_);
  auto& list = entity_messages_[player];
  if (list.size() + messages.size() > MAX_ENTITY_MESSAGES) {
    list.clear();
    return true;
  }
  for (auto& m : messages) list.push_back(std::move(m));
  return false;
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
  return node ? std::move(node.mapped()) : std::vector<vossik_core::proto::ServerMessage>{};
}

}  // namespace vossik_server::transport::endpoint
