// The components an entity record is made of.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/coords.hpp"
#include "core/float_text.hpp"
#include "core/identity.hpp"
#include "core/inventory/stack.hpp"

namespace vossik_core::ent::component {

// Where an entity is: a chunk and the centre of its feet in cells from that chunk's lowest
// corner (0 to 48 after any move that rebases it), and where it looks, in radians.
struct Transform {
  coords::ChunkPos chunk{};
  std::array<float, 3> local{0, 0, 0};
  float yaw = 0;
  float pitch = 0;

  // The transform of a world position in blocks, looking ahead.
  static Transform from_world(double x, double y, double z);
  friend bool operator==(const Transform&, const Transform&) = default;
};

struct Health {
  std::uint32_t current = 0;
  std::uint32_t max = 0;
  friend bool operator==(const Health&, const Health&) = default;
};

// The name drawn over an entity: a literal label (index 0) or a player (index 1) whose
// current display name the client shows.
struct Nametag {
  using Value = std::variant<std::string, identity::PlayerUuid>;
  Value value;

  static Nametag text(std::string s) { return Nametag{Value(std::in_place_index<0>, std::move(s))}; }
  static Nametag player(identity::PlayerUuid id) { return Nametag{Value(std::in_place_index<1>, id)}; }
  friend bool operator==(const Nametag&, const Nametag&) = default;
};

// The player an entity belongs to.
struct Owner {
  identity::PlayerUuid player;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// What an entity holds in its main and off hand (player bodies only).
struct Hands {
  std::optional<inventory::Stack> main;
  std::optional<inventory::Stack> off;
  friend bool operator==(const Hands&, const Hands&) = default;
};

// A tint flash eased back out by the server.
struct TintFlash {
  std::uint16_t total = 0;
  std::uint16_t remaining = 0;
  std::array<std::uint8_t, 3> colour{0, 0, 0};
  friend bool operator==(const TintFlash&, const TintFlash&) = default;
};

}  // namespace vossik_core::ent::component

// As log lines show it: Transform { chunk: ChunkPos { x: -1, y: 4, z: 1 }, local: [46.5, 0.0,
// 46.5], yaw: 0.0, pitch: 0.0 }.
template <>
struct fmt::formatter<vossik_core::ent::component::Transform> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vossik_core::ent::component::Transform& t, fmt::format_context& ctx) const {
    using vossik_core::float_text::debug;
    return fmt::format_to(ctx.out(), "Transform {{ chunk: {}, local: [{}, {}, {}], yaw: {}, pitch: {} }}", t.chunk,
                          debug(t.local[0]), debug(t.local[1]), debug(t.local[2]), debug(t.yaw), debug(t.pitch));
  }
};
