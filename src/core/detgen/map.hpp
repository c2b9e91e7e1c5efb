// A mod's named square grid of 32-bit float samples over a region of the world's horizontal
// plane: filled with noise, blurred and combined in the world pre-pass, then read by density
// programs and as a chunk's column heights.
//
// Sample (i, j) stands exactly on world block (origin_x + i * scale, origin_z + j * scale);
// reads outside the region repeat the nearest edge. All arithmetic is 32-bit float arithmetic
// in the stated order, one rounding per operation, so every host computes the same map from
// the same calls. An operation either completes or leaves the map (and its version) exactly
// as it was. The invariants (side 1 to 1024, scale at least 1, side * side samples) are
// enforced where maps are made; the operations rely on them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/detgen/noise.hpp"
#include "core/error.hpp"

namespace vossik_core::detgen::map {

// The largest side a map may have.
inline constexpr std::uint32_t MAX_SIDE = 1024;
// range_over scans the whole map instead of a sub-rectangle of more samples than this.
inline constexpr std::uint64_t RANGE_SCAN_LIMIT = 4096;

struct MapError final : ErrorWithSource {
  enum class Kind {
    SideOutOfRange,  // a side outside 1..1024
    ScaleBelowOne,   // a scale of 0
    ShapeMismatch,   // combining maps of different sides
    BlurTooWide,     // a blur radius of at least the side
  };
  Kind kind;
  std::uint32_t side = 0;        // SideOutOfRange, ShapeMismatch (this map), BlurTooWide
  std::uint32_t other_side = 0;  // ShapeMismatch
  std::uint32_t radius = 0;      // BlurTooWide

  explicit MapError(Kind k) : kind(k) {}
  static MapError side_out_of_range(std::uint32_t side);
  static MapError shape_mismatch(std::uint32_t side, std::uint32_t other_side);
  static MapError blur_too_wide(std::uint32_t radius, std::uint32_t side);

  [[nodiscard]] std::string message() const override;
};

// How `combine` joins two samples (the Lua words "add", "mul", "min", "max").
enum class CombineOp { Add, Mul, Min, Max };

// A chunk's 256 column heights, index x + 16 * z.
using Heights = std::array<std::int32_t, 256>;

struct Map {
  std::uint32_t side = 1;      // samples along each axis, 1 to 1024
  std::uint32_t scale = 1;     // world blocks between neighbouring samples, at least 1
  std::int32_t origin_x = 0;   // world block x of sample column 0
  std::int32_t origin_z = 0;   // world block z of sample row 0
  std::vector<float> samples;  // side * side values, index row * side + column
  std::uint64_t version = 0;   // raised by every change

  // Bilinear read at a world block, the edge repeated outside the region.
  [[nodiscard]] float sample(std::int32_t x, std::int32_t z) const;
  // The smallest and largest sample that `sample` can interpolate inside the box of world
  // blocks (each pair in either order), NaN samples skipped; (+inf, -inf) when none is read.
  [[nodiscard]] std::pair<float, float> range_over(std::int32_t x0, std::int32_t x1, std::int32_t z0,
                                                   std::int32_t z1) const;
  // The heights of chunk column (cx, cz): each read rounded down.
  [[nodiscard]] Heights heightmap(std::int32_t cx, std::int32_t cz) const;

  // A separable box blur of `radius` samples with the edge repeated. Radius 0 changes nothing.
  std::expected<void, MapError> blur(std::uint32_t radius);
  // Replaces every sample with 2-D fractal noise at its world position times `amplitude`.
  void noise(std::uint64_t seed, const noise::FractalOptions& options, float amplitude);
  // Joins `other`'s samples into this map's, index by index; only the sides must match.
  std::expected<void, MapError> combine(const Map& other, CombineOp op);
};

}  // namespace vossik_core::detgen::map
