// What the simulation thread, the remote console and the mods' access objects hand to the
// connection tasks, which alone write to connections: messages for every player or for the
// players of one domain, orders to disconnect a player, short notices for one player, and
// each player's outbox of ready messages. Nothing here waits: a full channel overwrites its
// oldest item, and the per-player lists are bounded.
#pragma once

#include "core/identity.hpp"
#include "core/material.hpp"
#include "core/persist/idmap.hpp"
#include "core/proto/server.hpp"
#include "server/sync/broadcast.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vossik_server::transport::endpoint {

inline constexpr std::size_t BROADCAST_CAPACITY = 1024;
inline constexpr std::size_t KICK_CAPACITY = 64;
inline constexpr std::size_t MAX_NOTICES = 16;
inline constexpr std::size_t MAX_ENTITY_MESSAGES = 60;

// One message for every player (no domain) or for the players of one domain.
struct Broadcast {
  std::optional<std::string> domain;
  vossik_core::proto::ServerMessage message;
};

struct Kick {
  vossik_core::identity::PlayerUuid player;
  std::string reason;
};

// The id clients know a runtime material by: the world's stored id (chunk blobs carry those);
// 1 ("engine:unknown") for a material the world has no id for.
[[nodiscard]] std::uint16_t client_material(const vossik_core::persist::MaterialMap& map,
                                            vossik_core::material::MaterialId runtime);

class Messages {
 public:
  explicit Messages(vossik_core::persist::MaterialMap material_map);

  [[nodiscard]] const vossik_core::persist::MaterialMap& material_map() const { return material_map_; }

  void broadcast(vossik_core::proto::ServerMessage message);
  void broadcast_in(std::string_view domain, vossik_core::proto::ServerMessage message);
  // True when a connection task was listening; not whether the player is connected.
  bool kick(const vossik_core::identity::PlayerUuid& player, std::string reason);
  // Receivers for a connection task, made when it starts.
  sync::Broadcast<Broadcast>::Receiver subscribe_broadcasts() { return broadcasts_.subscribe(); }
  sync::Broadcast<Kick>::Receiver subscribe_kicks() { return kicks_.subscribe(); }

  // Queues a notice for the player; false when 16 already wait, and this one is dropped.
  bool tell(const vossik_core::identity::PlayerUuid& player, std::string text);
  std::vector<std::string> take_notices(const vossik_core::identity::PlayerUuid& player);

  // True when the player's outbox overflowed: it was emptied, the new messages included.
  bool push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                            std::vector<vossik_core::proto::ServerMessage> messages);
  // The same, moving the messages out of `messages`; the caller keeps the buffer.
  bool push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                            std::span<vossik_core::proto::ServerMessage> messages);
  bool push_entity_messages(const vossik_core::identity::PlayerUuid& player, vossik_core::proto::ServerMessage message);
  std::vector<vossik_core::proto::ServerMessage> take_entity_messages(const vossik_core::identity::PlayerUuid& player);

 private:
  void send(std::optional<std::string> domain, vossik_core::proto::ServerMessage message);

  vossik_core::persist::MaterialMap material_map_;
  sync::Broadcast<Broadcast> broadcasts_{BROADCAST_CAPACITY};
  sync::Broadcast<Kick> kicks_{KICK_CAPACITY};
  std::mutex notices_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::vector<std::string>> notices_;
  std::mutex entity_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::vector<vossik_core::proto::ServerMessage>> entity_messages_;
};

}  // namespace vossik_server::transport::endpoint
