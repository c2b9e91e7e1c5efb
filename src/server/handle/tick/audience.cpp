#include "server/handle/tick/audience.hpp"

#include <algorithm>

namespace vossik_server::handle {

Audience::Audience(const transport::endpoint::Shared& shared) : shared_(shared), centres_(shared.player_centres()) {}

bool Audience::could_hold(std::string_view domain, vossik_core::coords::ChunkPos chunk) const {
  const bool near = std::ranges::any_of(centres_, [&](const transport::endpoint::PlayerPlace& c) {
    if (c.domain != domain) return false;
    const std::int64_t dy = std::int64_t{chunk.y} - c.chunk.y;
    if (dy > AUDIENCE_LAYERS || -dy > AUDIENCE_LAYERS) return false;
    const std::int64_t dx = std::int64_t{chunk.x} - c.chunk.x;
    const std::int64_t dz = std::int64_t{chunk.z} - c.chunk.z;
    return dx * dx + dz * dz <= AUDIENCE_REACH * AUDIENCE_REACH;
  });
  // A window holds what its player asked for until it lets go, even when the player has
  // since moved on (a teleport the window has not yet followed).
  return near || shared_.light_holders(domain, chunk) > 0;
}

}  // namespace vossik_server::handle
