/*
 * Implements seeded simplex noise and its fractal sums in 32-bit floats. Each point is clamped,
 * skewed to find its lattice cell, and the cell's corners contribute a falloff-weighted dot
 * product with a gradient picked by hashing the corner with the seed. Octaves reuse the same noise
 * with a derived seed, a growing frequency and a shrinking weight, then divide by the summed
 * weights. The grid fills check the output length first and then send 3-D work to an AVX2, SSE2 or
 * scalar loop. The bounds code walks every cell a box can touch and bounds each corner's
 * contribution with interval arithmetic.
 */
#include "core/detgen/noise.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/num.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
// Set only on x86-64, where SSE2 is always present, so the vector kernels are built only there.
#define VOSSIK_NOISE_LANES 1
#endif

namespace vossik_core::detgen::noise {

namespace {

// One 2-D gradient; its components are only -1, 0 or 1.
struct Gradient2 {
  float x, y;
};
struct Gradient3 {
  float x, y, z;
};

// Indexed by the low three hash bits, so all eight entries can be chosen.
constexpr std::array<Gradient2, 8> GRAD2 = {{
    {1, 1},
    {-1, 1},
    {1, -1},
    {-1, -1},
    {1, 0},
    {-1, 0},
    {0, 1},
    {0, -1},
}};

// Indexed by the low four hash bits; the last four rows repeat earlier entries so that the table
// has exactly sixteen.
constexpr std::array<Gradient3, 16> GRAD3 = {{
    {1, 1, 0},
    {-1, 1, 0},
    {1, -1, 0},
    {-1, -1, 0},
    {1, 0, 1},
    {-1, 0, 1},
    {1, 0, -1},
    {-1, 0, -1},
    {0, 1, 1},
    {0, -1, 1},
    {0, 1, -1},
    {0, -1, -1},
    {1, 1, 0},
    {0, -1, 1},
    {-1, 1, 0},
    {0, -1, -1},
}};

// One component of the 16 gradients as two bits each, holding the component plus one, so
// that the vector kernel can select it with a shift.
constexpr std::uint32_t pack_gradient(float Gradient3::*component) {
  // Each component is -1, 0 or 1, so adding one gives 0 to 2, which fits in two bits; sixteen
  // entries take all 32 bits. Entry 0 has x = 1, so bits 0 and 1 of the x word hold 2.
  std::uint32_t packed = 0;
  for (std::size_t i = 0; i < GRAD3.size(); ++i) {
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(GRAD3[i].*component) + 1);
    packed |= value << (2 * i);
  }
  return packed;
}
// Built at compile time from GRAD3, so the packed words and the table cannot drift apart.
constexpr std::uint32_t GRAD3_PACKED_X = pack_gradient(&Gradient3::x);
constexpr std::uint32_t GRAD3_PACKED_Y = pack_gradient(&Gradient3::y);
constexpr std::uint32_t GRAD3_PACKED_Z = pack_gradient(&Gradient3::z);

// A NaN fails both comparisons and passes through unchanged.
float clamp_coord(float v) {
  if (v < -INPUT_LIMIT) v = -INPUT_LIMIT;
  if (v > INPUT_LIMIT) v = INPUT_LIMIT;
  return v;
}

// Zero-extends the 32-bit pattern, so -1 becomes 4294967295 rather than all 64 bits set, and both
// the scalar and lane hashes see the same value.
std::uint64_t lattice(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Adds in unsigned arithmetic so that overflow wraps modulo 2^32 instead of being undefined;
// INT32_MAX plus 1 gives INT32_MIN.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Folds high bits down, multiplies, and folds again, so that the low bits used to pick a gradient
// depend on the whole 64-bit product.
std::uint64_t finish_hash(std::uint64_t h) {
  h ^= h >> 29;
  h *= HASH_MIX;
  return h ^ (h >> 32);
}

const Gradient2& gradient_2d(std::uint64_t seed, std::int32_t i, std::int32_t j) {
  const std::uint64_t h = (lattice(i) * HASH_X) ^ (lattice(j) * HASH_Y) ^ seed;
  return GRAD2[finish_hash(h) & 7];
}

const Gradient3& gradient_3d(std::uint64_t seed, std::int32_t i, std::int32_t j, std::int32_t k) {
  const std::uint64_t h = (lattice(i) * HASH_X) ^ (lattice(j) * HASH_Y) ^ (lattice(k) * HASH_Z) ^ seed;
  return GRAD3[finish_hash(h) & 15];
}

// The falloff is t to the fourth power, and the corner adds nothing once the squared distance
// reaches the radius. Returning early also skips the hash.
float corner_2d(std::uint64_t seed, std::int32_t i, std::int32_t j, float x, float y) {
  // The explicit parentheses fix the order of the subtractions, which is the one the lanes repeat.
  const float t = (RADIUS2_2D - x * x) - y * y;
  if (t <= 0.0f) return 0.0f;
  const Gradient2& g = gradient_2d(seed, i, j);
  const float t2 = t * t;
  return (g.x * x + g.y * y) * (t2 * t2);
}

float corner_3d(std::uint64_t seed, std::int32_t i, std::int32_t j, std::int32_t k, float x, float y, float z) {
  const float t = ((RADIUS2_3D - x * x) - y * y) - z * z;
  if (t <= 0.0f) return 0.0f;
  const Gradient3& g = gradient_3d(seed, i, j, k);
  const float t2 = t * t;
  return ((g.x * x + g.y * y) + g.z * z) * (t2 * t2);
}

// The middle corners of a 3-D simplex cell, chosen by the ordering of the offsets.
struct MiddleCorners {
  std::int32_t i1, j1, k1, i2, j2, k2;
};

// Picks the second and third corners of the tetrahedron from the order of the offsets. For
// example, (0.3, 0.2, 0.1) gives (1,0,0) and (1,1,0). Ties resolve with >= in the first branch and
// > in the second, and simplex_3d_bounds mirrors exactly these tie rules.
MiddleCorners middle_corners(float x0, float y0, float z0) {
  if (x0 >= y0) {
    if (y0 >= z0) return {1, 0, 0, 1, 1, 0};
    if (x0 >= z0) return {1, 0, 0, 1, 0, 1};
    return {0, 0, 1, 1, 0, 1};
  }
  if (z0 > y0) return {0, 0, 1, 0, 1, 1};
  if (z0 > x0) return {0, 1, 0, 0, 1, 1};
  return {0, 1, 0, 1, 1, 0};
}

// Octave 0 keeps the seed unchanged, because 0 times the step is 0.
std::uint64_t octave_seed(std::uint64_t seed, std::uint32_t octave) {
  return seed ^ (static_cast<std::uint64_t>(octave) * OCTAVE_SEED_STEP);
}

float fractal_2d(std::uint64_t seed, const FractalOptions& options, float px, float py) {
  const std::uint32_t octaves = effective_octaves(options.octaves);
  float w = 1.0f;
  float f = options.frequency;
  float sum = 0.0f;
  float total = 0.0f;
  for (std::uint32_t k = 0; k < octaves; ++k) {
    const float v = simplex_2d(octave_seed(seed, k), px * f, py * f);
    sum = sum + v * w;
    total = total + w;
    w = w * options.gain;
    f = f * options.lacunarity;
  }
  return sum / total;
}

// The product of the counts, or nothing when it does not fit 64 bits.
std::optional<std::uint64_t> sample_count(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  // The 2-D count uses the default c = 1.
  std::uint64_t ab = 0;
  std::uint64_t abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
  return abc;
}

// The length check of every fill: a count too large for 64 bits can match no slice.
std::expected<void, BufferSizeMismatch> check_length(std::optional<std::uint64_t> needed, std::size_t held) {
  const auto have = static_cast<std::uint64_t>(held);
  // The missing count is reported as the largest 64-bit value. A size_t converted here always fits
  // 64 bits, so the error is always produced.
  if (!needed) return std::unexpected(BufferSizeMismatch(std::numeric_limits<std::uint64_t>::max(), have));
  if (*needed != have) return std::unexpected(BufferSizeMismatch(*needed, have));
  return {};
}

// Runs only when no vector kernel is built. The loops nest z, then y, then x, matching the storage
// order (c * ny + b) * nx + a.
[[maybe_unused]] void fill_3d_scalar(std::uint64_t seed, const Grid3& grid, const FractalOptions& options,
                                     const Stretch* stretch, float* out) {
  std::size_t at = 0;
  for (std::uint64_t c = 0; c < grid.nz; ++c) {
    float pz = static_cast<float>(c) * grid.step + grid.origin_z;
    // The stretch divides the already placed coordinate, after origin and step are applied.
    if (stretch != nullptr) pz = pz / stretch->z;
    for (std::uint64_t b = 0; b < grid.ny; ++b) {
      float py = static_cast<float>(b) * grid.step + grid.origin_y;
      if (stretch != nullptr) py = py / stretch->y;
      for (std::uint64_t a = 0; a < grid.nx; ++a) {
        float px = static_cast<float>(a) * grid.step + grid.origin_x;
        if (stretch != nullptr) px = px / stretch->x;
        out[at++] = detail::fractal_3d_scalar(seed, options, px, py, pz);
      }
    }
  }
}

}  // namespace

#ifdef VOSSIK_NOISE_LANES
namespace sse2 {
// Four float lanes per 16-byte register. The included lane kernel is compiled once with these
// types and once with the AVX2 ones below.
constexpr int N = 4;
typedef float F __attribute__((vector_size(16)));
typedef std::int32_t I __attribute__((vector_size(16)));
typedef std::uint32_t U __attribute__((vector_size(16)));
typedef std::uint64_t W __attribute__((vector_size(16)));
// Multiplies the low 32 bits of each 64-bit lane into a full 64-bit product.
inline __attribute__((always_inline)) W mul32(W a, W b) { return (W)_mm_mul_epu32((__m128i)a, (__m128i)b); }
#include "core/detgen/noise_lanes.inc"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
// Eight float lanes per 32-byte register.
constexpr int N = 8;
typedef float F __attribute__((vector_size(32)));
typedef std::int32_t I __attribute__((vector_size(32)));
typedef std::uint32_t U __attribute__((vector_size(32)));
typedef std::uint64_t W __attribute__((vector_size(32)));
inline __attribute__((always_inline)) W mul32(W a, W b) { return (W)_mm256_mul_epu32((__m256i)a, (__m256i)b); }
#include "core/detgen/noise_lanes.inc"

__attribute__((noinline)) void fill(std::uint64_t seed, const Grid3& grid, const FractalOptions& options,
                                    const Stretch* stretch, float* out) {
  fill_grid(seed, grid, options, stretch, out);
}
}  // namespace avx2
#pragma GCC pop_options

namespace sse2 {
__attribute__((noinline)) void fill(std::uint64_t seed, const Grid3& grid, const FractalOptions& options,
                                    const Stretch* stretch, float* out) {
  fill_grid(seed, grid, options, stretch, out);
}
}  // namespace sse2

namespace {
// Whether this processor (and its operating system) runs AVX2 code; asked once.
bool have_avx2() {
  // The lambda runs once; a function-local static is initialised exactly once even under
  // concurrent first calls.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
}  // namespace
#endif

namespace {
// Chooses AVX2 or SSE2 on each call from the cached processor check. Both paths match the scalar
// reference lane for lane, so the choice does not change the output.
void fill_3d_any(std::uint64_t seed, const Grid3& grid, const FractalOptions& options, const Stretch* stretch,
                 float* out) {
#ifdef VOSSIK_NOISE_LANES
  if (have_avx2()) {
    avx2::fill(seed, grid, options, stretch, out);
  } else {
    sse2::fill(seed, grid, options, stretch, out);
  }
#else
  fill_3d_scalar(seed, grid, options, stretch, out);
#endif
}
}  // namespace

std::int32_t floor_i32(float v) {
  // Truncation toward zero is floor for non-negative values. For -1.5 it gives -1, which lies
  // above -1.5, so it drops to -2. A value saturated to INT32_MIN is left alone, because
  // decrementing it would overflow.
  std::int32_t t = num::saturating_cast<std::int32_t>(v);
  if (static_cast<float>(t) > v && t != std::numeric_limits<std::int32_t>::min()) --t;
  return t;
}

std::string BufferSizeMismatch::message() const {
  return fmt::format("buffer holds {} samples but the region needs {}", held, needed);
}

float simplex_2d(std::uint64_t seed, float x, float y) {
  x = clamp_coord(x);
  y = clamp_coord(y);
  // Skewing the sum onto both axes finds the cell; i and j are the floors of the skewed
  // coordinates.
  const float s = (x + y) * F2;
  const std::int32_t i = floor_i32(x + s);
  const std::int32_t j = floor_i32(y + s);
  // The cell origin is unskewed by the wrapped index sum, so extreme cells still give a defined
  // value.
  const float t = static_cast<float>(wrapping_add(i, j)) * G2;
  const float x0 = x - (static_cast<float>(i) - t);
  const float y0 = y - (static_cast<float>(j) - t);
  // The middle corner steps along x when x0 > y0 and along y otherwise. A tie on x0 == y0 picks
  // (0,1).
  const std::int32_t i1 = x0 > y0 ? 1 : 0;
  const std::int32_t j1 = x0 > y0 ? 0 : 1;
  const float x1 = (x0 - static_cast<float>(i1)) + G2;
  const float y1 = (y0 - static_cast<float>(j1)) + G2;
  // The far corner is always (i+1, j+1).
  const float x2 = (x0 + -1.0f) + G2_TWICE;
  const float y2 = (y0 + -1.0f) + G2_TWICE;
  const float c0 = corner_2d(seed, i, j, x0, y0);
  const float c1 = corner_2d(seed, wrapping_add(i, i1), wrapping_add(j, j1), x1, y1);
  const float c2 = corner_2d(seed, wrapping_add(i, 1), wrapping_add(j, 1), x2, y2);
  return ((c0 + c1) + c2) * SCALE_2D;
}

float simplex_3d(std::uint64_t seed, float x, float y, float z) {
  x = clamp_coord(x);
  y = clamp_coord(y);
  z = clamp_coord(z);
  // The same skew as in 2-D, with one more axis. The four corners are the origin, the two middle
  // corners from middle_corners, and (i+1, j+1, k+1).
  const float s = ((x + y) + z) * F3;
  const std::int32_t i = floor_i32(x + s);
  const std::int32_t j = floor_i32(y + s);
  const std::int32_t k = floor_i32(z + s);
  const float t = static_cast<float>(wrapping_add(wrapping_add(i, j), k)) * G3;
  const float x0 = x - (static_cast<float>(i) - t);
  const float y0 = y - (static_cast<float>(j) - t);
  const float z0 = z - (static_cast<float>(k) - t);
  const MiddleCorners m = middle_corners(x0, y0, z0);
  const float x1 = (x0 - static_cast<float>(m.i1)) + G3;
  const float y1 = (y0 - static_cast<float>(m.j1)) + G3;
  const float z1 = (z0 - static_cast<float>(m.k1)) + G3;
  const float x2 = (x0 - static_cast<float>(m.i2)) + G3_TWICE;
  const float y2 = (y0 - static_cast<float>(m.j2)) + G3_TWICE;
  const float z2 = (z0 - static_cast<float>(m.k2)) + G3_TWICE;
  const float x3 = (x0 + -1.0f) + 0.5f;
  const float y3 = (y0 + -1.0f) + 0.5f;
  const float z3 = (z0 + -1.0f) + 0.5f;
  const float c0 = corner_3d(seed, i, j, k, x0, y0, z0);
  const float c1 = corner_3d(seed, wrapping_add(i, m.i1), wrapping_add(j, m.j1), wrapping_add(k, m.k1), x1, y1, z1);
  const float c2 = corner_3d(seed, wrapping_add(i, m.i2), wrapping_add(j, m.j2), wrapping_add(k, m.k2), x2, y2, z2);
  const float c3 = corner_3d(seed, wrapping_add(i, 1), wrapping_add(j, 1), wrapping_add(k, 1), x3, y3, z3);
  return (((c0 + c1) + c2) + c3) * SCALE_3D;
}

std::expected<void, BufferSizeMismatch> fill_2d(std::uint64_t seed, const Grid2& grid, const FractalOptions& options,
                                                std::span<float> out) {
  // The check runs before any sample is written. Rows advance along z and columns along x, so
  // sample (c, r) lands at r * nx + c.
  VOSSIK_TRY_VOID(check_length(sample_count(grid.nx, grid.nz), out.size()));
  std::size_t at = 0;
  for (std::uint64_t r = 0; r < grid.nz; ++r) {
    const float py = static_cast<float>(r) * grid.step_z + grid.origin_z;
    for (std::uint64_t c = 0; c < grid.nx; ++c) {
      const float px = static_cast<float>(c) * grid.step_x + grid.origin_x;
      out[at++] = fractal_2d(seed, options, px, py);
    }
  }
  return {};
}

std::expected<void, BufferSizeMismatch> fill_3d(std::uint64_t seed, const Grid3& grid, const FractalOptions& options,
                                                std::span<float> out) {
  VOSSIK_TRY_VOID(check_length(sample_count(grid.nx, grid.ny, grid.nz), out.size()));
  // A null stretch means no division, so fill_3d is the stretched fill with every divisor left
  // out.
  fill_3d_any(seed, grid, options, nullptr, out.data());
  return {};
}

std::expected<void, BufferSizeMismatch> fill_3d_stretched(std::uint64_t seed, const Grid3& grid,
                                                          const FractalOptions& options, const Stretch& stretch,
                                                          std::span<float> out) {
  VOSSIK_TRY_VOID(check_length(sample_count(grid.nx, grid.ny, grid.nz), out.size()));
  // The stretch pointer refers to the caller's object and is used only during this call.
  fill_3d_any(seed, grid, options, &stretch, out.data());
  return {};
}

namespace {

// Both ends of one axis, low first, a NaN end ignored, each clamped like a coordinate.
struct Span {
  float low, high;
};

// Accepts either order: (3, -1) becomes {-1, 3}.
Span ordered(Range r) { return {lesser(r.first, r.second), greater(r.first, r.second)}; }

// The range of v * v over [a, b].
Span squared(Span s) {
  // For an interval straddling zero, the square's minimum is 0 and its maximum is the larger
  // magnitude squared. For example, [-3, 2] gives [0, 9].
  if (s.low >= 0.0f) return {s.low * s.low, s.high * s.high};
  if (s.high <= 0.0f) return {s.high * s.high, s.low * s.low};
  const float m = greater(-s.low, s.high);
  return {0.0f, m * m};
}

// The range of g * v over [a, b].
Span scaled(float g, Span s) {
  // A negative g swaps the ends: g = -1 over [1, 2] gives [-2, -1].
  const float a = g * s.low;
  const float b = g * s.high;
  return {lesser(a, b), greater(a, b)};
}

// The relative box of one cell.
struct Box {
  Span x, y, z;
};

// Applies to both ends of each axis the same subtract-then-add that simplex_3d uses for a middle
// corner's offset, for example x1 = (x0 - i1) + G3.
Box shifted(const Box& box, float dx, float dy, float dz, float add) {
  return {{(box.x.low - dx) + add, (box.x.high - dx) + add},
          {(box.y.low - dy) + add, (box.y.high - dy) + add},
          {(box.z.low - dz) + add, (box.z.high - dz) + add}};
}

// The range of one corner's contribution over the relative box (already shifted).
Span corner_bound(std::uint64_t seed, std::int32_t i, std::int32_t j, std::int32_t k, const Box& box) {
  // The falloff is largest at the smallest squared distance and smallest at the largest. If even
  // the nearest point lies outside the radius, the corner contributes exactly 0.
  const Span sx = squared(box.x);
  const Span sy = squared(box.y);
  const Span sz = squared(box.z);
  const float r2_min = (sx.low + sy.low) + sz.low;
  const float t_high = RADIUS2_3D - r2_min;
  if (t_high <= 0.0f) return {0.0f, 0.0f};
  const Gradient3& g = gradient_3d(seed, i, j, k);
  const Span gx = scaled(g.x, box.x);
  const Span gy = scaled(g.y, box.y);
  const Span gz = scaled(g.z, box.z);
  const float dot_low = (gx.low + gy.low) + gz.low;
  const float dot_high = (gx.high + gy.high) + gz.high;
  const float r2_max = (sx.high + sy.high) + sz.high;
  // Clamped at 0 because points beyond the radius contribute 0 and not a negative falloff.
  const float t_low = greater(RADIUS2_3D - r2_max, 0.0f);
  const float low2 = t_low * t_low;
  const float low4 = low2 * low2;
  const float high2 = t_high * t_high;
  const float high4 = high2 * high2;
  // The falloff factor lies in [low4, high4], both non-negative, and the dot product lies in
  // [dot_low, dot_high]. The product's extremes are among these four end products.
  const float p[4] = {low4 * dot_low, low4 * dot_high, dot_low * high4, dot_high * high4};
  Span out{p[0], p[0]};
  for (float v : p) {
    out.low = lesser(out.low, v);
    out.high = greater(out.high, v);
  }
  return out;
}

}  // namespace

std::optional<std::pair<float, float>> simplex_3d_bounds(std::uint64_t seed, Range xr, Range yr, Range zr) {
  Span x = ordered(xr);
  Span y = ordered(yr);
  Span z = ordered(zr);
  for (Span* s : {&x, &y, &z}) {
    // Clamped like the coordinates in simplex_3d, so the cells found match those the noise would
    // use.
    s->low = clamp_coord(s->low);
    s->high = clamp_coord(s->high);
  }
  // The index ranges come from skewing the box's low corner and its high corner.
  const float s_low = ((x.low + y.low) + z.low) * F3;
  const float s_high = ((x.high + y.high) + z.high) * F3;
  const std::int32_t i_low = floor_i32(x.low + s_low);
  const std::int32_t i_high = floor_i32(x.high + s_high);
  const std::int32_t j_low = floor_i32(y.low + s_low);
  const std::int32_t j_high = floor_i32(y.high + s_high);
  const std::int32_t k_low = floor_i32(z.low + s_low);
  const std::int32_t k_high = floor_i32(z.high + s_high);
  if (i_high < i_low || j_high < j_low || k_high < k_low) return std::nullopt;
  // Counts in 64 bits. hi = INT32_MAX with lo = INT32_MIN gives 2^32, which 32 bits cannot hold.
  const auto count = [](std::int32_t lo, std::int32_t hi) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo + 1);
  };
  const std::uint64_t ci = count(i_low, i_high);
  const std::uint64_t cj = count(j_low, j_high);
  const std::uint64_t ck = count(k_low, k_high);
  // Each axis is checked first, so the product is at most 64 cubed, 262144, and cannot overflow.
  // 4×4×4 = 64 passes, while 5×4×4 = 80 returns nothing.
  if (ci > BOUND_CELL_LIMIT || cj > BOUND_CELL_LIMIT || ck > BOUND_CELL_LIMIT || ci * cj * ck > BOUND_CELL_LIMIT)
    return std::nullopt;

  bool any = false;
  float low = 0.0f;
  float high = 0.0f;
  // 64-bit counters let the loop end even when the high index is INT32_MAX.
  for (std::int64_t i = i_low; i <= i_high; ++i) {
    for (std::int64_t j = j_low; j <= j_high; ++j) {
      for (std::int64_t k = k_low; k <= k_high; ++k) {
        const auto ci32 = static_cast<std::int32_t>(i);
        const auto cj32 = static_cast<std::int32_t>(j);
        const auto ck32 = static_cast<std::int32_t>(k);
        // The cell origin is unskewed exactly as in simplex_3d. rel then holds the range of the
        // offsets x0, y0 and z0 over the box.
        const float t = static_cast<float>(wrapping_add(wrapping_add(ci32, cj32), ck32)) * G3;
        const float di = static_cast<float>(ci32) - t;
        const float dj = static_cast<float>(cj32) - t;
        const float dk = static_cast<float>(ck32) - t;
        const Box rel{{x.low - di, x.high - di}, {y.low - dj, y.high - dj}, {z.low - dk, z.high - dk}};
        // The origin corner and the far corner belong to every ordering, so they are bounded once
        // per cell.
        const Span c0 = corner_bound(seed, ci32, cj32, ck32, rel);
        // Corner 3 sits at offset (x0 + (-1)) + 0.5 on every axis.
        const Box rel3{{(rel.x.low + -1.0f) + 0.5f, (rel.x.high + -1.0f) + 0.5f},
                       {(rel.y.low + -1.0f) + 0.5f, (rel.y.high + -1.0f) + 0.5f},
                       {(rel.z.low + -1.0f) + 0.5f, (rel.z.high + -1.0f) + 0.5f}};
        const Span c3 = corner_bound(seed, wrapping_add(ci32, 1), wrapping_add(cj32, 1), wrapping_add(ck32, 1), rel3);
        // Which pairwise orderings of the offsets can hold somewhere in the box.
        const bool x_ge_y = rel.x.high >= rel.y.low;
        const bool y_gt_x = rel.y.high > rel.x.low;
        const bool y_ge_z = rel.y.high >= rel.z.low;
        const bool z_gt_y = rel.z.high > rel.y.low;
        const bool x_ge_z = rel.x.high >= rel.z.low;
        const bool z_gt_x = rel.z.high > rel.x.low;
        // Entry o is the o-th case of middle_corners: x≥y≥z, then x≥z>y, then z>x≥y, then z>y>x,
        // then y≥z>x, then y>x≥z.
        const bool admitted[6] = {
            x_ge_y && y_ge_z, x_ge_y && z_gt_y && x_ge_z, x_ge_y && z_gt_y && z_gt_x,
            y_gt_x && z_gt_y, y_gt_x && y_ge_z && z_gt_x, y_gt_x && y_ge_z && x_ge_z,
        };
        // The six orderings share three first and three second middle corners; each is
        // bounded at most once per cell.
        static constexpr std::int32_t FIRST[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
        static constexpr std::int32_t SECOND[3][3] = {{1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
        static constexpr int FIRST_OF[6] = {0, 0, 1, 1, 2, 2};
        static constexpr int SECOND_OF[6] = {0, 1, 1, 2, 2, 0};
        // Filled on first use, so a middle corner shared by two admitted orderings is bounded only
        // once.
        std::optional<Span> firsts[3];
        std::optional<Span> seconds[3];
        const auto middle = [&](const std::int32_t(&m)[3], float add) {
          return corner_bound(
              seed, wrapping_add(ci32, m[0]), wrapping_add(cj32, m[1]), wrapping_add(ck32, m[2]),
              shifted(rel, static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]), add));
        };
        for (int o = 0; o < 6; ++o) {
          if (!admitted[o]) continue;
          auto& first = firsts[FIRST_OF[o]];
          if (!first) first = middle(FIRST[FIRST_OF[o]], G3);
          auto& second = seconds[SECOND_OF[o]];
          if (!second) second = middle(SECOND[SECOND_OF[o]], G3_TWICE);
          const Span c1 = *first;
          const Span c2 = *second;
          const float lo = ((c1.low + c0.low) + c2.low) + c3.low;
          const float hi = ((c1.high + c0.high) + c2.high) + c3.high;
          if (!any) {
            low = lo;
            high = hi;
            any = true;
          } else {
            low = lesser(low, lo);
            high = greater(high, hi);
          }
          // Once both ends reach the clamp no further cell can change the result.
          if (low * SCALE_3D <= -FALLBACK_BOUND && high * SCALE_3D >= FALLBACK_BOUND) {
            return std::pair{-FALLBACK_BOUND, FALLBACK_BOUND};
          }
        }
      }
    }
  }
  // Returns nothing when no ordering was admitted in any cell. Otherwise the interval is scaled
  // like simplex_3d and clamped to the fallback.
  if (!any) return std::nullopt;
  return std::pair{greater(low * SCALE_3D, -FALLBACK_BOUND), lesser(high * SCALE_3D, FALLBACK_BOUND)};
}

std::pair<float, float> fractal_3d_bounds(std::uint64_t seed, const FractalOptions& options, Range x, Range y,
                                          Range z) {
  const std::uint32_t octaves = effective_octaves(options.octaves);
  float w = 1.0f;
  float f = options.frequency;
  float low_sum = 0.0f;
  float high_sum = 0.0f;
  float total = 0.0f;
  // Reorders the ends after scaling, because a negative frequency reverses them.
  const auto scale = [](Range r, float by) {
    const float a = r.first * by;
    const float b = r.second * by;
    return Range{lesser(a, b), greater(a, b)};
  };
  for (std::uint32_t k = 0; k < octaves; ++k) {
    // A box too large to bound falls back to the widest interval.
    const auto bound = simplex_3d_bounds(octave_seed(seed, k), scale(x, f), scale(y, f), scale(z, f))
                           .value_or(std::pair{-FALLBACK_BOUND, FALLBACK_BOUND});
    if (w < 0.0f) {
      // A negative weight turns the octave's highest value into the sum's lowest.
      low_sum = low_sum + w * bound.second;
      high_sum = high_sum + w * bound.first;
    } else {
      low_sum = low_sum + w * bound.first;
      high_sum = high_sum + w * bound.second;
    }
    total = total + w;
    w = w * options.gain;
    f = f * options.lacunarity;
  }
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Dividing by a negative total swaps which sum is the lower end. The next test also catches a
  // zero or NaN total.
  if (total < 0.0f) return {high_sum / total, low_sum / total};
  if (!(total > 0.0f)) return {-inf, inf};
  // With two octaves, gain 0.5 and each bound [-1, 1], the sums are ±1.5 and the total is 1.5,
  // giving [-1, 1].
  return {low_sum / total, high_sum / total};
}

namespace detail {

// Repeats the octave loop of fractal_2d with simplex_3d, in the same operation order the lane
// kernels follow.
float fractal_3d_scalar(std::uint64_t seed, const FractalOptions& options, float px, float py, float pz) {
  const std::uint32_t octaves = effective_octaves(options.octaves);
  float w = 1.0f;
  float f = options.frequency;
  float sum = 0.0f;
  float total = 0.0f;
  for (std::uint32_t k = 0; k < octaves; ++k) {
    const float v = simplex_3d(octave_seed(seed, k), px * f, py * f, pz * f);
    sum = sum + v * w;
    total = total + w;
    w = w * options.gain;
    f = f * options.lacunarity;
  }
  return sum / total;
}

bool fill_3d_sse2(std::uint64_t seed, const Grid3& grid, const FractalOptions& options, std::span<float> out) {
#ifdef VOSSIK_NOISE_LANES
  // Returns false on a length mismatch as well, and writes nothing in that case.
  if (!check_length(sample_count(grid.nx, grid.ny, grid.nz), out.size())) return false;
  sse2::fill(seed, grid, options, nullptr, out.data());
  return true;
#else
  (void)seed;
  (void)grid;
  (void)options;
  (void)out;
  return false;
#endif
}

bool uses_avx2() {
#ifdef VOSSIK_NOISE_LANES
  return have_avx2();
#else
  return false;
#endif
}

// Lets tests observe how this file's a * b + c rounds.
float multiply_add(float a, float b, float c) { return a * b + c; }

}  // namespace detail

}  // namespace vossik_core::detgen::noise
