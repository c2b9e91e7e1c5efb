// The fluid fills of the chunk buffer: a sea below one world height, and a terraced body
// whose level is read once per column.
//
// Both fill around the terrain already in the buffer: a block holds the fluid its cells
// leave room for, and a whole block holds none. The terraced fill reads its fields on a
// plane one column wider than the chunk on every side, at the same points in every chunk,
// so neighbouring chunks agree on every column's top and lay matching lips.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/detgen/buffer.hpp"

namespace vossik_core::detgen::buffer {

namespace {

using density::Density;
using density::Scratch;
using noise::Grid3;

constexpr std::uint32_t PLANE = 18;
constexpr std::size_t COLUMNS = PLANE * PLANE;
// The float nearest 1e-4, and the one nearest 0.9.
constexpr float SMALL_STEP = std::bit_cast<float>(std::uint32_t{0x38D1B717});
constexpr float DAMPING = std::bit_cast<float>(std::uint32_t{0x3F666666});

// Rows 0..n-1 of the chunk lie below world height `top`: n = top - y0 clamped to 0..16,
// taken without overflow.
std::uint32_t rows_below(std::int32_t top, std::int32_t y0) {
  const std::int64_t d = std::int64_t{top} - std::int64_t{y0};
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(d, 0, 16));
}

void wet_block(ChunkBuffer& buffer, std::uint32_t x, std::uint32_t y, std::uint32_t z, fluid::FluidId fluid) {
  const std::uint32_t filled = buffer.filled_cells(x, y, z);
  if (filled >= 27) return;
  buffer.fluid().set(x, y, z, fluid::make_state(fluid, static_cast<std::uint16_t>(27 - filled)));
}

std::expected<float, BufferError> one_sample(const Density& d, std::uint64_t seed, float x, float y, float z) {
  float out = 0.0f;
  Scratch scratch;
  if (auto done = d.evaluate_with(seed, Grid3{1, 1, 1, x, y, z, 1.0f}, std::span<float>(&out, 1), scratch); !done) {
    return std::unexpected(BufferError::density_failed(std::move(done).error()));
  }
  return out;
}

bool reads_height(const Density& d) {
  for (const density::Op& op : d.ops()) {
    if (const auto* a = std::get_if<density::Axis>(&op); a != nullptr && a->axis == 1) return true;
    if (std::holds_alternative<density::Noise>(op)) return true;
  }
  return false;
}

}  // namespace

void ChunkBuffer::fill_fluid_below(std::int32_t level, fluid::FluidId fluid) {
  const std::int32_t y0 = pos_.origin().y;
  const std::uint32_t rows = rows_below(level, y0);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t z = 0; z < 16; ++z) {
      for (std::uint32_t x = 0; x < 16; ++x) wet_block(*this, x, y, z, fluid);
    }
  }
}

std::expected<std::uint32_t, BufferError> ChunkBuffer::fill_fluid_terraced(const Terrace& terrace, std::uint64_t seed) {
  const coords::BlockPos origin = pos_.origin();
  const std::int32_t y0 = origin.y;
  const auto less_one = [](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - 1u); };
  const float ox = static_cast<float>(less_one(origin.x)) + 0.5f;
  const float oz = static_cast<float>(less_one(origin.z)) + 0.5f;
  const Grid3 plane{PLANE, 1, PLANE, ox, 0.5f, oz, 1.0f};
  const Grid3 box{PLANE, 17, PLANE, ox, static_cast<float>(y0), oz, 1.0f};

  const Density& level = *terrace.level;
  // Ordered comparisons: a NaN bound never settles the chunk.
  if (level.bounds(seed, box).high <= static_cast<float>(y0)) return 0u;
  if (terrace.within != nullptr && terrace.within->bounds(seed, plane).high <= 0.0f) {
    const float high = terrace.within->bounds(seed, box).high;
    if (high <= 0.0f) return 0u;
    if (high > 0.0f) return std::unexpected(BufferError::within_reads_height(y0));
  }
  const bool refine = reads_height(level);

  std::vector<float> levels(COLUMNS);
  std::vector<float> within(COLUMNS, 1.0f);
  Scratch scratch;
  if (auto done = level.evaluate_with(seed, plane, levels, scratch); !done) {
    return std::unexpected(BufferError::density_failed(std::move(done).error()));
  }
  if (terrace.within != nullptr) {
    if (auto done = terrace.within->evaluate_with(seed, plane, within, scratch); !done) {
      return std::unexpected(BufferError::density_failed(std::move(done).error()));
    }
  }
  if (refine) {
    for (std::uint32_t k = 0; k < PLANE; ++k) {
      for (std::uint32_t i = 0; i < PLANE; ++i) {
        const std::size_t c = i + PLANE * k;
        const float h0 = levels[c];
        if (!(within[c] > 0.0f || std::isnan(within[c])) || !std::isfinite(h0)) continue;
        const float x = static_cast<float>(i) + ox;
        const float z = static_cast<float>(k) + oz;
        auto h1 = one_sample(level, seed, x, h0, z);
        if (!h1) return std::unexpected(std::move(h1).error());
        auto h2 = one_sample(level, seed, x, *h1, z);
        if (!h2) return std::unexpected(std::move(h2).error());
        const float d1 = *h1 - h0;
        const float d2 = *h2 - *h1;
        const float w = std::fabs(d1) > SMALL_STEP ? d2 / d1 : 0.0f;
        if (std::fabs(w) < DAMPING) {
          const float num = d2 * w;
          const float den = 1.0f - w;
          levels[c] = num / den + *h2;
        } else {
          levels[c] = *h2;
        }
      }
    }
  }

  std::array<std::optional<std::int32_t>, COLUMNS> tops{};
  for (std::size_t c = 0; c < COLUMNS; ++c) {
    if (within[c] > 0.0f && std::isfinite(levels[c])) tops[c] = noise::floor_i32(levels[c]);
  }

  std::uint32_t lips = 0;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::size_t c = (x + 1) + PLANE * (z + 1);
      if (!tops[c]) continue;
      const std::int64_t d = std::int64_t{*tops[c]} - std::int64_t{y0};
      const std::uint32_t n = rows_below(*tops[c], y0);
      for (std::uint32_t y = 0; y < n; ++y) wet_block(*this, x, y, z, terrace.fluid);
      if (!terrace.lip) continue;
      std::optional<std::int32_t> highest;
      for (const std::size_t nb : {c - 1, c + 1, c - PLANE, c + PLANE}) {
        if (tops[nb] && (!highest || *tops[nb] > *highest)) highest = tops[nb];
      }
      if (!highest) continue;
      const std::uint32_t e = rows_below(*highest, y0);
      if (!(std::max<std::int64_t>(d, 0) < std::int64_t{e})) continue;
      for (std::uint32_t y = n; y < e; ++y) {
        if (filled_cells(x, y, z) >= 27) continue;
        set_block(x, y, z, *terrace.lip);
        ++lips;
      }
    }
  }
  return lips;
}

}  // namespace vossik_core::detgen::buffer
