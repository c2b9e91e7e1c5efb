// Who could be holding a chunk when the tick tells of a change to it. A mod may write
// thousands of blocks a tick into chunks far from every player; told through the shared
// broadcast stream, those changes would crowd out what the players do need and make every
// connection fall behind (and start its window over). A change is told only when some player
// of its domain could hold the chunk: in full (sent or on its way), or as a summary of its
// horizon. A chunk nobody holds is served later as it then stands, with the change in it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/coords.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::handle {

// The farthest a window or its horizon reaches from its player's chunk, with a margin of two
// chunks for a player whose window has not yet followed it.
inline constexpr std::int64_t AUDIENCE_REACH = 32 + 2;
inline constexpr std::int64_t AUDIENCE_LAYERS = 16 + 2;

class Audience {
 public:
  // The players' places as they stand now; read once for the many changes of a phase.
  explicit Audience(const transport::endpoint::Shared& shared);

  // Whether a player of `domain` could hold `chunk`: it lies within the reach of a player's
  // chunk, or some window holds it in full.
  [[nodiscard]] bool could_hold(std::string_view domain, vossik_core::coords::ChunkPos chunk) const;

 private:
  const transport::endpoint::Shared& shared_;
  std::vector<transport::endpoint::PlayerPlace> centres_;
};

}  // namespace vossik_server::handle
