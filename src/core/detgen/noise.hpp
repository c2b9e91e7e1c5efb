// Seeded 2-D and 3-D simplex noise, fractal sums of it written over whole regular grids, and
// a conservative interval of the 3-D fractal over a box.
//
// Every value is computed in 32-bit floats in one fixed operation order, one rounding per
// operation, so every machine that keeps subnormals gives the same bits. The grid fills
// evaluate several samples at once in vector registers (SSE2, or AVX2 when the processor has
// it); each lane performs the same IEEE operations as the scalar `simplex_3d`, so the lanes
// and the scalar path agree bit for bit. Nothing here allocates; every function is pure and
// may run on any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace vossik_core::detgen::noise {

// Coordinates are clamped to [-INPUT_LIMIT, INPUT_LIMIT] before skewing.
inline constexpr float INPUT_LIMIT = 4194304.0f;
inline constexpr float F2 = std::bit_cast<float>(std::uint32_t{0x3EBB67AE});
inline constexpr float G2 = std::bit_cast<float>(std::uint32_t{0x3E58658C});
inline constexpr float G2_TWICE = std::bit_cast<float>(std::uint32_t{0x3ED8658C});
inline constexpr float F3 = std::bit_cast<float>(std::uint32_t{0x3EAAAAAB});
inline constexpr float G3 = std::bit_cast<float>(std::uint32_t{0x3E2AAAAB});
inline constexpr float G3_TWICE = std::bit_cast<float>(std::uint32_t{0x3EAAAAAB});
inline constexpr float RADIUS2_2D = 0.5f;
inline constexpr float RADIUS2_3D = std::bit_cast<float>(std::uint32_t{0x3F19999A});
inline constexpr float SCALE_2D = 45.0f;
inline constexpr float SCALE_3D = 32.0f;
// Stands in for a 3-D octave whose box is too large to bound; every bound is clamped to it.
inline constexpr float FALLBACK_BOUND = std::bit_cast<float>(std::uint32_t{0x40720419});
inline constexpr std::uint64_t BOUND_CELL_LIMIT = 64;
inline constexpr std::uint64_t HASH_X = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t HASH_Y = 0xC2B2AE3D27D4EB4FULL;
inline constexpr std::uint64_t HASH_Z = 0x165667B19E3779F9ULL;
inline constexpr std::uint64_t HASH_MIX = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t OCTAVE_SEED_STEP = 0x9E3779B97F4A7C15ULL;
// Octave counts above this are treated as this.
inline constexpr std::uint32_t MAX_OCTAVES = 16;

// Settings of one fractal sum. `octaves` 0 counts as 1, above 16 as 16.
struct FractalOptions {
  std::uint32_t octaves = 1;
  float frequency = 1.0f;   // cycles per unit of the grid's coordinates, octave 0
  float lacunarity = 2.0f;  // frequency factor from one octave to the next
  float gain = 0.5f;        // weight factor from one octave to the next

  friend bool operator==(const FractalOptions&, const FractalOptions&) = default;
};

// Sample (c, r) lies at (c * step_x + origin_x, r * step_z + origin_z), stored at r * nx + c.
struct Grid2 {
  std::uint64_t nx = 0;
  std::uint64_t nz = 0;
  float origin_x = 0.0f;
  float origin_z = 0.0f;
  float step_x = 1.0f;
  float step_z = 1.0f;
};

// Sample (a, b, c) lies at origin + (a, b, c) * step, stored at (c * ny + b) * nx + a.
struct Grid3 {
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  std::uint64_t nz = 0;
  float origin_x = 0.0f;
  float origin_y = 0.0f;
  float origin_z = 0.0f;
  float step = 1.0f;
};

// Divisors of the three coordinates before the octaves; each greater than zero.
struct Stretch {
  float x = 1.0f;
  float y = 1.0f;
  float z = 1.0f;
};

// Both ends of one axis of a box, in either order.
using Range = std::pair<float, float>;

// The only error of the fills: the output slice does not hold one value per grid sample.
struct BufferSizeMismatch final : ErrorWithSource {
  std::uint64_t needed = 0;  // the grid's sample count
  std::uint64_t held = 0;    // the slice's length

  BufferSizeMismatch(std::uint64_t needed_, std::uint64_t held_) : needed(needed_), held(held_) {}
  [[nodiscard]] std::string message() const override;
};

// The smaller and the larger of two floats with a NaN operand ignored (NaN only when both are);
// of two equal values, b.
[[nodiscard]] inline float lesser(float a, float b) { return (b != b || a < b) ? a : b; }
[[nodiscard]] inline float greater(float a, float b) { return (b != b || a > b) ? a : b; }

// v rounded down to a signed 32-bit integer: truncated toward zero with saturation (NaN gives
// 0), then one less where the truncation lies above v (saturating).
[[nodiscard]] std::int32_t floor_i32(float v);

// The octave count after the 0 -> 1 and above-16 -> 16 rule.
[[nodiscard]] constexpr std::uint32_t effective_octaves(std::uint32_t octaves) {
  return octaves == 0 ? 1 : (octaves > MAX_OCTAVES ? MAX_OCTAVES : octaves);
}

[[nodiscard]] float simplex_2d(std::uint64_t seed, float x, float y);
[[nodiscard]] float simplex_3d(std::uint64_t seed, float x, float y, float z);

// Fractal sums over a grid. The slice's length is checked first; on a mismatch nothing is
// written, otherwise every element is.
std::expected<void, BufferSizeMismatch> fill_2d(std::uint64_t seed, const Grid2& grid, const FractalOptions& options,
                                                std::span<float> out);
std::expected<void, BufferSizeMismatch> fill_3d(std::uint64_t seed, const Grid3& grid, const FractalOptions& options,
                                                std::span<float> out);
// As fill_3d with each coordinate divided by its stretch before the octaves.
std::expected<void, BufferSizeMismatch> fill_3d_stretched(std::uint64_t seed, const Grid3& grid,
                                                          const FractalOptions& options, const Stretch& stretch,
                                                          std::span<float> out);

// An interval holding simplex_3d at every point of the box, or nothing when the box touches
// more than 64 simplex cells.
[[nodiscard]] std::optional<std::pair<float, float>> simplex_3d_bounds(std::uint64_t seed, Range x, Range y, Range z);
// An interval holding the 3-D fractal sum at every point of the box. Under a negative gain
// each weight is paired with the end that keeps the bound sound; a total weight of 0 gives
// (-inf, +inf).
[[nodiscard]] std::pair<float, float> fractal_3d_bounds(std::uint64_t seed, const FractalOptions& options, Range x,
                                                        Range y, Range z);

namespace detail {
// The fractal sum at one point, through the scalar path: the reference the vector fills
// must match lane for lane.
[[nodiscard]] float fractal_3d_scalar(std::uint64_t seed, const FractalOptions& options, float px, float py, float pz);
// Runs fill_3d through the SSE2 kernel even where AVX2 is available (false when the build
// has no vector kernel), so both kernels can be checked against the scalar path.
[[nodiscard]] bool fill_3d_sse2(std::uint64_t seed, const Grid3& grid, const FractalOptions& options,
                                std::span<float> out);
// True when fill_3d uses the AVX2 kernel on this processor.
[[nodiscard]] bool uses_avx2();
// a * b + c as this translation unit computes it: two roundings, never fused.
[[nodiscard]] float multiply_add(float a, float b, float c);
}  // namespace detail

}  // namespace vossik_core::detgen::noise
