#include "server/transport/endpoint/messages.hpp"

#include "server/transport/endpoint/closing.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace vossik_server::transport::endpoint {

std::uint16_t client_material(const vossik_core::persist::MaterialMap& map, vossik_core::material::MaterialId runtime) {
  if (map.is_identity()) return runtime;
  return map.to_world(runtime).value_or(vossik_core::material::UNKNOWN);
}

Messages::Messages(vossik_core::persist::MaterialMap material_map) : material_map_(std::move(material_map)) {}

std::uint64_t light_digest(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

std::optional<std::vector<BroadcastChunk>> Messages::broadcast_chunks(std::uint64_t from, std::uint64_t count) const {
  std::lock_guard lock(record_mutex_);
  if (from < record_first_) return std::nullopt;
  std::vector<BroadcastChunk> out;
  const std::uint64_t end = std::min<std::uint64_t>(from + count, record_first_ + record_.size());
  for (std::uint64_t seq = from; seq < end; ++seq) {
    if (const auto& about = record_[static_cast<std::size_t>(seq - record_first_)]) out.push_back(*about);
  }
  return out;
}

void Messages::send(std::optional<std::string> domain, vossik_core::proto::ServerMessage message) {
  if (auto* changed = std::get_if<vossik_core::proto::server::BlockChanged>(&message)) {
    std::visit([&](auto& edit) { edit.material = client_material(material_map_, edit.material); }, changed->edit);
  }
  std::optional<BroadcastChunk> about;
  if (const auto* changed = std::get_if<vossik_core::proto::server::BlockChanged>(&message)) {
    about = BroadcastChunk{domain, chunk_of(changed->edit), false, 0};
  } else if (const auto* light = std::get_if<vossik_core::proto::server::ChunkLight>(&message)) {
    about = BroadcastChunk{domain, light->pos, true, light_digest(light->light)};
  }
  std::lock_guard lock(record_mutex_);
  record_.push_back(std::move(about));
  if (record_.size() > BROADCAST_RECORD) {
    record_.pop_front();
    ++record_first_;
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

void Messages::tell(const vossik_core::identity::PlayerUuid& player, std::string text) {
  std::lock_guard lock(notices_mutex_);
  auto& list = notices_[player];
  if (list.size() < MAX_NOTICES) list.push_back(std::move(text));
}

std::vector<std::string> Messages::take_notices(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(notices_mutex_);
  auto node = notices_.extract(player);
  return node ? std::move(node.mapped()) : std::vector<std::string>{};
}

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    std::vector<vossik_core::proto::ServerMessage> messages) {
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
