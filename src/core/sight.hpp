// What scripts may ask of the running world's terrain while the tick lends it: whether one
// point sees another, the block at a position, the surface of a column, and what a player's
// crosshair is on.
//
// `frame` turns two world points into a ray in the frame of the chunk holding the first, so
// that the cell ray works on small coordinates. `Access` is the script host's view of the
// lent world; the server implements it over the world lease, and every query answers "no
// world" while nothing is lent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/coords.hpp"
#include "core/ent/id.hpp"
#include "core/identity.hpp"
#include "core/material.hpp"

namespace vossik_core::sight {

// Two points at most this far apart, squared, in blocks, make a frame.
inline constexpr double MAX_FRAME_DISTANCE_SQ = 4096.0;

// A ray from `start` to `end`, in cells from the corner of `origin`.
struct SightFrame {
  coords::ChunkPos origin;
  std::array<float, 3> start{};
  std::array<float, 3> end{};
  friend bool operator==(const SightFrame&, const SightFrame&) = default;
};

// A double as the nearest f32; beyond the f32 range the infinity of its sign, NaN stays NaN.
[[nodiscard]] float to_f32(double v);

// The frame of two world points in blocks; none when a coordinate is not finite or the
// points are more than 64 blocks apart.
[[nodiscard]] std::optional<SightFrame> frame(const std::array<double, 3>& from, const std::array<double, 3>& to);

// What a crosshair is on: a cell of a block that is not air, or an entity.
struct Looked {
  struct Block {
    std::string domain;
    coords::SubNodePos cell;             // world cells
    std::array<std::int32_t, 3> face{};  // outward normal of the face the ray entered
    material::MaterialId material = material::AIR;
    friend bool operator==(const Block&, const Block&) = default;
  };
  struct Entity {
    std::string domain;
    ent::EntityId entity;
    std::optional<identity::PlayerUuid> owner;
    friend bool operator==(const Entity&, const Entity&) = default;
  };
  std::variant<Block, Entity> value;
  friend bool operator==(const Looked&, const Looked&) = default;
};

// `looking_at`'s answer with the number of entities the crosshair examined, which the caller
// charges to the script that asked.
struct Sighting {
  std::optional<Looked> looked;
  std::uint64_t examined = 0;
};

// The occupancy of a whole block that is not air.
inline constexpr std::uint32_t FULL = 0x7FFFFFF;

// A block as `block_at` reads it.
struct Single {
  material::MaterialId material = material::AIR;
  std::uint32_t occupancy = 0;  // FULL, 0 for air, or a partial block's mask
  friend bool operator==(const Single&, const Single&) = default;
};
struct Mixed {
  std::array<material::MaterialId, 27> cells{};  // in cell order x + 3y + 9z
  friend bool operator==(const Mixed&, const Mixed&) = default;
};
// The domain has no resident space, or the block's chunk is not resident.
struct NotLoaded {
  friend bool operator==(const NotLoaded&, const NotLoaded&) = default;
};
struct NoWorld {
  friend bool operator==(const NoWorld&, const NoWorld&) = default;
};
using Reading = std::variant<Single, Mixed, NotLoaded, NoWorld>;

// The top of a column as `surface_at` finds it. A fluid surface has material air, occupancy
// 0 and its fluid state.
struct Surface {
  std::int32_t y = 0;
  material::MaterialId material = material::AIR;
  std::uint32_t occupancy = 0;
  std::optional<std::uint16_t> fluid;
  friend bool operator==(const Surface&, const Surface&) = default;
};

enum class LineOfSight : std::uint8_t { Clear, Blocked, NoWorld };

// The world reads of the script host, in slot order. Points are world blocks.
class Access {
 public:
  virtual ~Access() = default;
  [[nodiscard]] virtual LineOfSight line_of_sight(std::string_view domain, const std::array<double, 3>& from,
                                                  const std::array<double, 3>& to) = 0;
  [[nodiscard]] virtual Reading block_at(std::string_view domain, coords::BlockPos block) = 0;
  // The first row from `from` down over `depth` rows (at most 256) that is not empty.
  [[nodiscard]] virtual std::optional<Surface> surface_at(std::string_view domain, std::int32_t x, std::int32_t z,
                                                          std::int32_t from, std::uint32_t depth, bool skip_passable,
                                                          bool skip_fluid) = 0;
  [[nodiscard]] virtual Sighting looking_at(const identity::PlayerUuid& player) = 0;
  // The player's domain and unit view direction.
  [[nodiscard]] virtual std::optional<std::pair<std::string, std::array<float, 3>>> gaze(
      const identity::PlayerUuid& player) = 0;
};

}  // namespace vossik_core::sight
