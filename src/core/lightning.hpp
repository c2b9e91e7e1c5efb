// A lightning bolt as clients receive it: each client builds the same path from the seed.
// Also the request a script makes for one, its clamps and the seed the engine picks when the
// script gives none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/compact_fields.hpp"
#include "core/identity.hpp"

namespace vossik_core::lightning {

struct Lightning {
  std::array<double, 3> from{};  // the bolt's top, world blocks
  std::array<double, 3> to{};    // where it strikes
  std::uint64_t seed = 0;
  std::array<float, 3> colour{};  // r, g, b, each 0 to 2
  float width = 0;                // blocks, 0 to 8
  std::uint8_t branches = 0;      // forks, 0 to 8
  std::uint16_t ticks = 0;        // how long it shows, 1 to 200
  VOSSIK_COMPACT_FIELDS(Lightning, from, to, seed, colour, width, branches, ticks);
};

// A bolt for the players of `domain` within `radius` blocks of its top; only the bolt leaves
// the server.
struct LightningRequest {
  std::string domain;
  Lightning bolt;
  float radius = 256;                          // blocks, 0 to 1024
  std::optional<identity::PlayerUuid> player;  // only this player, when given
};

// The farthest a coordinate of a bolt may lie from the origin, and the longest bolt.
inline constexpr double MAX_COORDINATE = 64096;
inline constexpr double MAX_LENGTH = 4096;
// A bolt's colour when a script gives none.
inline constexpr std::array<float, 3> DEFAULT_COLOUR{0.85F, 0.8F, 1.0F};

// The request with its bolt inside the world's bounds and at most MAX_LENGTH long (measured
// from `from`, which stays), and every other number in range.
[[nodiscard]] LightningRequest sanitise_lightning(LightningRequest request);

// The seed the engine picks for the `counter`th unseeded bolt between the coordinates as the
// script gave them (from x, y, z, then to x, y, z): SplitMix64 steps over the counter and the
// coordinates' bit patterns.
[[nodiscard]] std::uint64_t engine_seed(std::uint64_t counter, const std::array<double, 6>& coordinates);

}  // namespace vossik_core::lightning
