// The server's side of the scripts' atmosphere functions. Standing weather (sky modifier,
// precipitation, rainbow, cloud state and grid) is handed to the transport's per-player
// slots, for connected players only; flashes and bolts are queued for the players of the
// effect's domain within reach of its point. Holds nothing but the transport's shared state.
//
// Locks: the player table is taken for the online check or the whole walk of an effect, and
// under it each told player's outbox in turn; the weather kinds' locks are taken alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/atmosphere/access.hpp"
#include "core/proto/server.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::atmosphere {

class Shared final : public vossik_core::atmosphere::Access {
 public:
  explicit Shared(std::shared_ptr<transport::endpoint::Shared> shared) : shared_(std::move(shared)) {}

  bool set_sky_modifier(const vossik_core::identity::PlayerUuid& player,
                        const std::optional<vossik_core::atmosphere::SkyModifier>& value) override;
  // A Flash for the players in reach of the request's position.
  std::uint32_t flash(const vossik_core::atmosphere::FlashRequest& request) override;
  // A Lightning message for the players in reach of the bolt's top, never of where it strikes.
  std::uint32_t lightning(const vossik_core::lightning::LightningRequest& request) override;
  bool set_precipitation(const vossik_core::identity::PlayerUuid& player,
                         const std::optional<vossik_core::atmosphere::Precipitation>& value) override;
  bool set_rainbow(const vossik_core::identity::PlayerUuid& player,
                   const std::optional<vossik_core::atmosphere::Rainbow>& value) override;
  bool set_clouds(const vossik_core::identity::PlayerUuid& player,
                  const std::optional<vossik_core::atmosphere::Clouds>& value) override;
  bool set_cloud_map(const vossik_core::identity::PlayerUuid& player,
                     std::optional<vossik_core::atmosphere::CloudMap> value) override;

  // Queues a copy of `message` for every player in `domain` whose body lies within `radius`
  // blocks of `point` (squared distance in doubles, the edge included), narrowed to `player`
  // when given; answers how many. A player whose outbox overflowed with it is counted.
  std::uint32_t tell_in_reach(std::string_view domain, const std::array<double, 3>& point, float radius,
                              const std::optional<vossik_core::identity::PlayerUuid>& player,
                              const vossik_core::proto::ServerMessage& message);

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

}  // namespace vossik_server::atmosphere
