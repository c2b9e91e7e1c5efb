/*
 * Implements the map operations. Reads (sample, range_over, heightmap) share one conversion from
 * world blocks to sample space and clamp indices to the grid, which repeats the edge outside the
 * region. Writers (blur, noise, combine) check their inputs or build new samples before touching
 * the map, then raise version. All float arithmetic keeps a fixed expression order so results
 * match bit for bit across hosts.
 */
#include "core/detgen/map.hpp"

#include <cstddef>
#include <limits>

#include <fmt/format.h>

namespace vossik_core::detgen::map {

namespace {

// World block coordinate to sample space: a wrapping difference, then a true division.
float to_sample_space(std::int32_t v, std::int32_t origin, std::uint32_t scale) {
  // The subtraction is done unsigned so it wraps instead of overflowing. For example, v =
  // INT32_MAX with origin -1 gives INT32_MIN. For the fixture's origin -4 and scale 3, v = 5 gives
  // d = 9 and 3.0f.
  const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(origin));
  return static_cast<float>(d) / static_cast<float>(scale);
}

// An index clamped to 0 .. side - 1.
std::size_t clamp_index(std::int64_t i, std::uint32_t side) {
  // Takes a 64-bit index so that floor + 1 at INT32_MAX cannot overflow. With side 1 every index
  // becomes 0.
  if (i < 0) return 0;
  if (i > static_cast<std::int64_t>(side) - 1) return side - 1;
  return static_cast<std::size_t>(i);
}

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

MapError MapError::side_out_of_range(std::uint32_t s) {
  MapError e(Kind::SideOutOfRange);
  e.side = s;
  return e;
}

MapError MapError::shape_mismatch(std::uint32_t s, std::uint32_t o) {
  MapError e(Kind::ShapeMismatch);
  e.side = s;
  e.other_side = o;
  return e;
}

MapError MapError::blur_too_wide(std::uint32_t r, std::uint32_t s) {
  MapError e(Kind::BlurTooWide);
  e.radius = r;
  e.side = s;
  return e;
}

// Each kind formats only the fields its factory filled in. The trailing return covers a kind value
// outside the enum.
std::string MapError::message() const {
  switch (kind) {
    case Kind::SideOutOfRange: return fmt::format("a map may be 1 to {} samples a side, not {}", MAX_SIDE, side);
    case Kind::ScaleBelowOne: return "a map's scale must be at least one block a sample";
    case Kind::ShapeMismatch:
      return fmt::format("maps must match to combine: {} x {} against {} x {}", side, side, other_side, other_side);
    case Kind::BlurTooWide:
      return fmt::format("a blur radius of {} is wider than a map {} samples across", radius, side);
  }
  return "map error";
}

// The cell is the floor of the sample-space position, and tx and tz are the fractions within it.
// Outside the region both indices of an axis clamp to the same edge sample, so its fraction no
// longer matters and the edge value repeats.
float Map::sample(std::int32_t x, std::int32_t z) const {
  const float fx = to_sample_space(x, origin_x, scale);
  const float fz = to_sample_space(z, origin_z, scale);
  const std::int32_t x0 = noise::floor_i32(fx);
  const std::int32_t z0 = noise::floor_i32(fz);
  const float tx = fx - static_cast<float>(x0);
  const float tz = fz - static_cast<float>(z0);
  const std::size_t c0 = clamp_index(x0, side);
  const std::size_t c1 = clamp_index(static_cast<std::int64_t>(x0) + 1, side);
  const std::size_t r0 = clamp_index(z0, side);
  const std::size_t r1 = clamp_index(static_cast<std::int64_t>(z0) + 1, side);
  const float s00 = samples[r0 * side + c0];
  const float s01 = samples[r0 * side + c1];
  const float s10 = samples[r1 * side + c0];
  const float s11 = samples[r1 * side + c1];
  // The lerp is t * (b - a) + a, first along x and then along z. Rewriting it in another algebraic
  // form changes the rounding, and the known-answer bits would no longer hold.
  const float a = (tx * (s01 - s00)) + s00;
  const float b = (tx * (s11 - s10)) + s10;
  return ((b - a) * tz) + a;
}

// Each pair is ordered first, so the corners may be given either way round.
std::pair<float, float> Map::range_over(std::int32_t x0, std::int32_t x1, std::int32_t z0, std::int32_t z1) const {
  const std::int32_t xl = x0 < x1 ? x0 : x1;
  const std::int32_t xh = x0 < x1 ? x1 : x0;
  const std::int32_t zl = z0 < z1 ? z0 : z1;
  const std::int32_t zh = z0 < z1 ? z1 : z0;
  // The low edge takes the floor cell and the high edge takes floor + 1, because sample can
  // interpolate up to the next sample.
  const std::size_t c_low = clamp_index(noise::floor_i32(to_sample_space(xl, origin_x, scale)), side);
  const std::size_t c_high =
      clamp_index(static_cast<std::int64_t>(noise::floor_i32(to_sample_space(xh, origin_x, scale))) + 1, side);
  const std::size_t r_low = clamp_index(noise::floor_i32(to_sample_space(zl, origin_z, scale)), side);
  const std::size_t r_high =
      clamp_index(static_cast<std::int64_t>(noise::floor_i32(to_sample_space(zh, origin_z, scale))) + 1, side);

  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();
  const auto take = [&](float s) {
    if (s < low) low = s;
    if (s > high) high = s;
  };
  // Wrapped differences can put the low coordinate past the high one in sample space. The result
  // is then the empty pair (+inf, -inf).
  if (c_low > c_high || r_low > r_high) return {low, high};
  // Computed in 64 bits. At side 1024 the count can reach 1024 * 1024.
  const std::uint64_t count = static_cast<std::uint64_t>(c_high - c_low + 1) * (r_high - r_low + 1);
  // Above the limit the whole map is scanned. This is a superset of the box, so the bounds still
  // contain every value that can be read, though they may be wider.
  if (count > RANGE_SCAN_LIMIT) {
    for (float s : samples) take(s);
  } else {
    for (std::size_t r = r_low; r <= r_high; ++r) {
      for (std::size_t c = c_low; c <= c_high; ++c) take(samples[r * side + c]);
    }
  }
  return {low, high};
}

Heights Map::heightmap(std::int32_t cx, std::int32_t cz) const {
  Heights out{};
  // Chunk to block origin, multiplied unsigned so it wraps as the block grid does.
  const auto base_x = static_cast<std::int32_t>(static_cast<std::uint32_t>(cx) * 16u);
  const auto base_z = static_cast<std::int32_t>(static_cast<std::uint32_t>(cz) * 16u);
  for (std::int32_t j = 0; j < 16; ++j) {
    for (std::int32_t i = 0; i < 16; ++i) {
      const float v = sample(wrapping_add(base_x, i), wrapping_add(base_z, j));
      out[static_cast<std::size_t>(i + 16 * j)] = noise::floor_i32(v);
    }
  }
  return out;
}

// Radius 0 returns before anything changes, so version stays as it was. A radius of at least side
// is rejected before any work.
std::expected<void, MapError> Map::blur(std::uint32_t radius) {
  if (radius == 0) return {};
  if (radius >= side) return std::unexpected(MapError::blur_too_wide(radius, side));
  // 2 * radius + 1 is computed in 64 bits before conversion, so it cannot overflow.
  const float d = static_cast<float>(2 * static_cast<std::uint64_t>(radius) + 1);
  const std::size_t n = side;
  const auto r = static_cast<std::int64_t>(radius);
  std::vector<float> h(n * n, 0.0f);
  std::vector<float> v(n * n, 0.0f);
  // Each output sums its window from k = -radius upwards, starting at +0.0; running the k
  // loop outside the i loop keeps that order per sample and lets the adds run in vectors.
  for (std::size_t j = 0; j < n; ++j) {
    const float* src = samples.data() + j * n;
    float* sum = h.data() + j * n;
    for (std::int64_t k = -r; k <= r; ++k) {
      // Clamped indices repeat the edge sample. For a row [0, 3, 6] at radius 1, i = 0 sums 0 + 0
      // + 3 = 3 and divides to 1.
      for (std::size_t i = 0; i < n; ++i) sum[i] += src[clamp_index(static_cast<std::int64_t>(i) + k, side)];
    }
    for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] / d;
  }
  for (std::size_t j = 0; j < n; ++j) {
    float* sum = v.data() + j * n;
    for (std::int64_t k = -r; k <= r; ++k) {
      const float* src = h.data() + clamp_index(static_cast<std::int64_t>(j) + k, side) * n;
      for (std::size_t i = 0; i < n; ++i) sum[i] += src[i];
    }
    for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] / d;
  }
  // Version and samples change only after both passes have finished into scratch buffers.
  version += 1;
  samples = std::move(v);
  return {};
}

void Map::noise(std::uint64_t seed, const noise::FractalOptions& options, float amplitude) {
  std::vector<float> fresh(static_cast<std::size_t>(side) * side, 0.0f);
  const noise::Grid2 grid{side,
                          side,
                          static_cast<float>(origin_x),
                          static_cast<float>(origin_z),
                          static_cast<float>(scale),
                          static_cast<float>(scale)};
  // If fill_2d reports failure, the map and its version are left as they were.
  if (!noise::fill_2d(seed, grid, options, fresh)) return;
  for (float& s : fresh) s = s * amplitude;
  version += 1;
  samples = std::move(fresh);
}

std::expected<void, MapError> Map::combine(const Map& other, CombineOp op) {
  if (side != other.side) return std::unexpected(MapError::shape_mismatch(side, other.side));
  // Raised before the loops, which cannot fail once the sides match.
  version += 1;
  // Under the side * side invariant both sizes are equal. The minimum keeps the loop inside both
  // vectors either way.
  const std::size_t n = samples.size() < other.samples.size() ? samples.size() : other.samples.size();
  float* a = samples.data();
  const float* b = other.samples.data();
  switch (op) {
    case CombineOp::Add:
      for (std::size_t k = 0; k < n; ++k) a[k] = a[k] + b[k];
      break;
    case CombineOp::Mul:
      for (std::size_t k = 0; k < n; ++k) a[k] = a[k] * b[k];
      break;
    case CombineOp::Min:
      // Keeps a when it is smaller or b is NaN, and takes b otherwise. A NaN in a is therefore
      // replaced by b, and of equal values such as 0 and -0 the result is b. Max mirrors this.
      for (std::size_t k = 0; k < n; ++k) a[k] = (a[k] < b[k] || b[k] != b[k]) ? a[k] : b[k];
      break;
    case CombineOp::Max:
      for (std::size_t k = 0; k < n; ++k) a[k] = (a[k] > b[k] || b[k] != b[k]) ? a[k] : b[k];
      break;
  }
  return {};
}

}  // namespace vossik_core::detgen::map
