// What scripts ask of the server's atmosphere object: standing weather for one player (a sky
// modifier, precipitation, a rainbow, a cloud state and grid) and two one-off effects for the
// players near a point (a flash, a lightning bolt). The sanitisers clamp a mod's numbers into
// the ranges clients draw; a NaN or infinite number takes its field's default, never a bound.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/atmosphere.hpp"
#include "core/identity.hpp"
#include "core/lightning.hpp"

namespace vossik_core::atmosphere {

// A flash for the players of `domain` within `radius` blocks of `pos`; only the flash
// leaves the server.
struct FlashRequest {
  std::string domain;
  Flash flash;
  std::array<double, 3> pos{};                 // world blocks
  float radius = 256;                          // blocks, 0 to 1024
  std::optional<identity::PlayerUuid> player;  // only this player, when given
};

// The atmosphere operations of the scripting host, in slot order. The per-player operations
// answer whether the player is connected (and store nothing when not); the two effects how
// many players were told.
class Access {
 public:
  virtual ~Access() = default;
  virtual bool set_sky_modifier(const identity::PlayerUuid& player, const std::optional<SkyModifier>& value) = 0;
  virtual std::uint32_t flash(const FlashRequest& request) = 0;
  virtual std::uint32_t lightning(const lightning::LightningRequest& request) = 0;
  virtual bool set_precipitation(const identity::PlayerUuid& player, const std::optional<Precipitation>& value) = 0;
  virtual bool set_rainbow(const identity::PlayerUuid& player, const std::optional<Rainbow>& value) = 0;
  virtual bool set_clouds(const identity::PlayerUuid& player, const std::optional<Clouds>& value) = 0;
  virtual bool set_cloud_map(const identity::PlayerUuid& player, std::optional<CloudMap> value) = 0;
};

// The most cells a cloud grid has on a side.
inline constexpr std::uint8_t MAX_GRID = 16;

// A sky modifier with every field in its range.
[[nodiscard]] SkyModifier sanitise(SkyModifier modifier);
// Precipitation whose burst went through particle::sanitise, with rate, height and easing in range.
[[nodiscard]] Precipitation sanitise_precipitation(Precipitation precipitation);
// A cloud state with its shares in 0..1, a base only when finite and easing at most 2400.
[[nodiscard]] Clouds sanitise_cloud_state(Clouds clouds);
// The grid unchanged, or none when its origin or cell is not usable, its size is outside
// 1..16, or a list does not hold size x size shares (a genus list may be empty).
[[nodiscard]] std::optional<CloudMap> sanitise_cloud_map(CloudMap map);
// One share of a grid cell as a byte: NaN or infinite gives 0, else the nearest of 0..255
// to clamp(x, 0, 1) x 255 (0.5 gives 128).
[[nodiscard]] std::uint8_t share_byte(double share);

}  // namespace vossik_core::atmosphere
