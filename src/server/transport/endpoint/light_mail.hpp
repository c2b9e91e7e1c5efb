// Chunk light for the players that hold the chunk, and for nobody else. A connection task
// registers every chunk its window asks for in full before it asks, and releases the chunk
// once the window no longer holds it (neither sent nor in flight); the tick posts a chunk's
// changed light to the players holding it. A served chunk brings its own light with it, so
// the tick posts only what changed afterwards, or around it.
//
// Each player's mail keeps the latest light per chunk: it never holds more than one payload
// for each chunk the player holds, and a newer payload replaces an unread older one. A player
// holds chunks of one domain at a time; registering a chunk of another domain releases the
// old domain's first. Releasing a chunk drops its unread light, so that light posted before a
// chunk was asked for again can never follow the fresh copy, which carries newer light.
// Payloads are shared between the players they are posted to and never changed.
//
// One mutex guards the whole part, held briefly for each call; the tick posts while holding
// the lighting lock, so nothing here may take another lock.
#pragma once

#include "core/coords.hpp"
#include "core/identity.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vossik_server::transport::endpoint {

using LightPayload = std::shared_ptr<const std::vector<std::uint8_t>>;

// What a player's mail held when taken: the domain and the latest light per chunk, ascending.
struct LightLetters {
  std::string domain;
  std::vector<std::pair<vossik_core::coords::ChunkPos, LightPayload>> chunks;
};

class LightMail {
 public:
  // The player now holds (or is about to ask for) the chunk of `domain`.
  void hold_light(const vossik_core::identity::PlayerUuid& player, std::string_view domain,
                  vossik_core::coords::ChunkPos pos);
  // The player no longer holds the chunk; its unread light is dropped.
  void release_light(const vossik_core::identity::PlayerUuid& player, vossik_core::coords::ChunkPos pos);
  // The player holds nothing any more (it left, or its window moved to another domain).
  void release_all_light(const vossik_core::identity::PlayerUuid& player);
  // Posts the chunk's light to every player holding it but `except`; `encode` is called once,
  // and only when somebody is to receive it. Answers how many players it was posted to.
  std::size_t post_light(std::string_view domain, vossik_core::coords::ChunkPos pos,
                         const std::function<std::vector<std::uint8_t>()>& encode,
                         const std::optional<vossik_core::identity::PlayerUuid>& except = std::nullopt);
  // Takes the player's unread light.
  LightLetters take_light(const vossik_core::identity::PlayerUuid& player);
  // How many players hold the chunk.
  [[nodiscard]] std::size_t light_holders(std::string_view domain, vossik_core::coords::ChunkPos pos) const;

 private:
  struct Box {
    std::string domain;
    std::set<vossik_core::coords::ChunkPos> held;
    std::map<vossik_core::coords::ChunkPos, LightPayload> unread;
  };
  using Holders = std::unordered_map<vossik_core::coords::ChunkPos, std::vector<vossik_core::identity::PlayerUuid>>;

  void drop_holder(const std::string& domain, vossik_core::coords::ChunkPos pos,
                   const vossik_core::identity::PlayerUuid& player);
  void release_all_locked(const vossik_core::identity::PlayerUuid& player);

  mutable std::mutex mutex_;
  std::map<std::string, Holders, std::less<>> holders_;
  std::map<vossik_core::identity::PlayerUuid, Box> boxes_;
};

}  // namespace vossik_server::transport::endpoint
