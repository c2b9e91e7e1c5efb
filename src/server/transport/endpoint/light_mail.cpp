/*
 * Keeps two indexes in step under one mutex. boxes_ maps each player to its domain, the chunks it
 * holds and its unread payload per chunk. holders_ maps each domain and chunk to the players
 * holding it, so post_light finds its recipients without scanning every player. hold_light and the
 * release calls update both indexes; drop_holder prunes emptied entries, so holders_ only lists
 * chunks that someone holds. post_light writes into the recipients' boxes, and take_light drains a
 * single box.
 */
#include "server/transport/endpoint/light_mail.hpp"

#include <algorithm>

namespace vossik_server::transport::endpoint {

using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;

void LightMail::hold_light(const PlayerUuid& player, std::string_view domain, ChunkPos pos) {
  std::lock_guard lock(mutex_);
  // operator[] creates the box on the first hold with an empty domain. When that first domain
  // differs, release_all_locked runs on an empty box and does nothing.
  auto& box = boxes_[player];
  if (box.domain != domain) {
    release_all_locked(player);
    box.domain = std::string(domain);
  }
  // The held set refuses duplicates, so a player appears at most once in a chunk's holder list and
  // holding twice counts as one hold.
  if (!box.held.insert(pos).second) return;
  holders_[box.domain][pos].push_back(player);
}

void LightMail::release_light(const PlayerUuid& player, ChunkPos pos) {
  std::lock_guard lock(mutex_);
  auto box = boxes_.find(player);
  // An unknown player, or a chunk the player does not hold, changes nothing.
  if (box == boxes_.end() || box->second.held.erase(pos) == 0) return;
  box->second.unread.erase(pos);
  drop_holder(box->second.domain, pos, player);
}

void LightMail::release_all_light(const PlayerUuid& player) {
  std::lock_guard lock(mutex_);
  release_all_locked(player);
  // Unlike a domain switch, which reuses the box, this removes the box itself.
  boxes_.erase(player);
}

// Callers must already hold mutex_. The box stays in place with its domain; only its chunks and
// unread light go.
void LightMail::release_all_locked(const PlayerUuid& player) {
  auto box = boxes_.find(player);
  if (box == boxes_.end()) return;
  for (const ChunkPos& pos : box->second.held) drop_holder(box->second.domain, pos, player);
  box->second.held.clear();
  box->second.unread.clear();
}

void LightMail::drop_holder(const std::string& domain, ChunkPos pos, const PlayerUuid& player) {
  auto in_domain = holders_.find(domain);
  if (in_domain == holders_.end()) return;
  auto chunk = in_domain->second.find(pos);
  if (chunk == in_domain->second.end()) return;
  std::erase(chunk->second, player);
  // Empty vectors and empty domains are erased, so lookups on chunks nobody holds stop early.
  if (chunk->second.empty()) in_domain->second.erase(chunk);
  if (in_domain->second.empty()) holders_.erase(in_domain);
}

std::size_t LightMail::post_light(std::string_view domain, ChunkPos pos,
                                  const std::function<std::vector<std::uint8_t>()>& encode,
                                  const std::optional<PlayerUuid>& except) {
  std::lock_guard lock(mutex_);
  auto in_domain = holders_.find(domain);
  if (in_domain == holders_.end()) return 0;
  auto chunk = in_domain->second.find(pos);
  if (chunk == in_domain->second.end()) return 0;
  LightPayload payload;
  std::size_t posted = 0;
  for (const PlayerUuid& player : chunk->second) {
    if (except && *except == player) continue;
    // The payload is encoded lazily: once, on the first real recipient, and then shared by all
    // recipients.
    if (!payload) payload = std::make_shared<const std::vector<std::uint8_t>>(encode());
    // insert_or_assign replaces any unread older payload, so a box keeps only the latest light per
    // chunk.
    boxes_[player].unread.insert_or_assign(pos, payload);
    ++posted;
  }
  return posted;
}

LightLetters LightMail::take_light(const PlayerUuid& player) {
  LightLetters out;
  std::lock_guard lock(mutex_);
  auto box = boxes_.find(player);
  if (box == boxes_.end() || box->second.unread.empty()) return out;
  out.domain = box->second.domain;
  out.chunks.reserve(box->second.unread.size());
  // The payloads are moved out in the map's ascending chunk order, then the unread map is cleared
  // for the next post.
  for (auto& [pos, payload] : box->second.unread) out.chunks.emplace_back(pos, std::move(payload));
  box->second.unread.clear();
  return out;
}

std::size_t LightMail::light_holders(std::string_view domain, ChunkPos pos) const {
  std::lock_guard lock(mutex_);
  auto in_domain = holders_.find(domain);
  if (in_domain == holders_.end()) return 0;
  auto chunk = in_domain->second.find(pos);
  return chunk == in_domain->second.end() ? 0 : chunk->second.size();
}

}  // namespace vossik_server::transport::endpoint
