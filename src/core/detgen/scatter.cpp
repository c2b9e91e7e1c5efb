// Scatter: schematics placed on the terrain surface of squares of ground aligned to world
// coordinate 0. Every square draws from its own stream whether it holds a structure, where,
// and which, so every chunk that asks about a square gets the same answer and nothing is kept
// between chunks; each chunk writes the part of a structure that falls inside it.
//
// Coordinates are signed 32-bit and wrap; the loops over squares and column heights count in
// 64 bits, so none wraps at a bound. The clearance test (no other surface at most H + 1 above)
// keeps the nearest (ground, open) pair above while the column is scanned down, so it costs
// one pass whatever H is.
#include <algorithm>
#include <limits>
#include <optional>

#include "core/detgen/buffer.hpp"
#include "core/detgen/rng.hpp"
#include "core/num.hpp"

namespace vossik_core::detgen::buffer {

namespace {

using density::Density;
using density::Scratch;
using noise::Grid3;

// Stands in for the name hash in the seeding of the squares' streams.
constexpr std::uint64_t SQUARE_STREAM = 0x4A94C51B5F6A6081ull;

constexpr std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
constexpr std::int32_t add(std::int32_t a, std::int32_t b) { return wrap(std::int64_t{a} + b); }
constexpr std::int32_t sub(std::int32_t a, std::int32_t b) { return wrap(std::int64_t{a} - b); }

// The squares (of side `cell`) whose range of blocks meets lo..hi, by floor division.
struct Range {
  std::int64_t first;
  std::int64_t last;
  [[nodiscard]] std::uint64_t count() const { return last < first ? 0 : static_cast<std::uint64_t>(last - first) + 1; }
};

Range squares(std::int32_t lo, std::int32_t hi, std::uint32_t cell) {
  const std::int64_t c = cell;
  return {num::div_floor<std::int64_t>(lo, c), num::div_floor<std::int64_t>(hi, c)};
}

// The scratch an evaluation over `samples` samples may hold: a stack and memo slots of that
// many floats.
std::size_t scratch_bytes(const Density& d, std::uint64_t samples) {
  return (std::size_t{d.depth()} + d.slots() + 1) * samples * sizeof(float);
}

}  // namespace

std::expected<std::uint64_t, BufferError> ChunkBuffer::scatter(std::uint64_t seed, const ScatterSpec& spec,
                                                               meter::Meter& meter) {
  if (spec.schematics.empty() || spec.cell == 0) return 0;
  std::int32_t reach_x = 0;
  std::int32_t reach_z = 0;
  std::int32_t low = 0;
  std::int32_t high = 0;
  for (const Schematic* s : spec.schematics) {
    reach_x = std::max(reach_x, s->reach_x());
    reach_z = std::max(reach_z, s->reach_z());
    low = std::min(low, s->low());
    high = std::max(high, s->high());
  }

  // The window of surface heights from which a structure can reach this chunk.
  const auto origin = pos_.origin();
  const std::int32_t ylo = add(sub(sub(origin.y, high), 1), spec.sink);
  const std::int32_t n = add(sub(high, low), 16);
  const std::int32_t top = sub(add(ylo, n), 1);
  if (top < ylo || n < 1) return 0;
  // The sampled column: the window and H + 1 heights above it for the clearance test.
  const std::uint64_t samples = static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(high) + 1;
  const std::int64_t last_pair = std::int64_t{n} + high;  // the highest X a pair may sit at

  const Range is = squares(sub(origin.x, reach_x), add(add(origin.x, 15), reach_x), spec.cell);
  const Range ks = squares(sub(origin.z, reach_z), add(add(origin.z, 15), reach_z), spec.cell);
  const std::uint64_t ni = is.count();
  const std::uint64_t nk = ks.count();
  const std::uint64_t total = ni != 0 && nk > std::numeric_limits<std::uint64_t>::max() / ni
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : ni * nk;
  meter.work(total);
  if (total == 0) return 0;

  std::vector<float> column;
  Scratch scratch;
  Scratch stand_scratch;
  std::uint64_t placed = 0;
  const std::uint64_t salted = seed ^ spec.salt;
  const auto count = static_cast<std::uint64_t>(spec.schematics.size());
  const auto cell = static_cast<std::int32_t>(spec.cell);  // the square's side, wrapping as coordinates do
  const ChunkPos chunk = pos_;

  for (std::int64_t k = ks.first; k <= ks.last; ++k) {
    for (std::int64_t i = is.first; i <= is.last; ++i) {
      auto rng = rng::StreamRng::from_hash(salted, wrap(i), 0, wrap(k), SQUARE_STREAM);
      const float u = rng.next_unit();
      const auto ox = static_cast<std::int32_t>(rng.below(spec.cell));
      const auto oz = static_cast<std::int32_t>(rng.below(spec.cell));
      const auto s = static_cast<std::size_t>(rng.below(count));
      if (!(spec.chance > u)) continue;
      const std::int32_t x = add(wrap(std::int64_t{wrap(i)} * cell), ox);
      const std::int32_t z = add(wrap(std::int64_t{wrap(k)} * cell), oz);
      const Schematic& schematic = *spec.schematics[s];
      if (!(add(x, schematic.reach_x()) >= origin.x && sub(x, schematic.reach_x()) < add(origin.x, 16))) continue;
      if (!(add(z, schematic.reach_z()) >= origin.z && sub(z, schematic.reach_z()) < add(origin.z, 16))) continue;

      meter.work(samples);
      meter.evaluation(*spec.depth, samples);
      if (column.empty()) {
        meter.hold(samples * sizeof(float) + scratch_bytes(*spec.depth, samples));
        column.resize(samples);
      }
      const Grid3 grid{
          1,   samples, 1, static_cast<float>(x) + 0.5f, static_cast<float>(ylo) + 0.5f, static_cast<float>(z) + 0.5f,
          1.0f};
      if (auto done = spec.depth->evaluate_with(seed, grid, column, scratch); !done) {
        return std::unexpected(BufferError::density_failed(std::move(done).error()));
      }

      // Down from the top of the sampled column; `above` is the nearest pair over X.
      std::optional<std::int64_t> above;
      for (std::int64_t X = last_pair; X >= 1; --X) {
        const auto at = static_cast<std::size_t>(X);
        if (!(column[at - 1] > 0.0f && column[at] <= 0.0f)) continue;
        const bool clear = !above || *above - X > std::int64_t{high} + 1;
        above = X;
        if (X > n || !clear) continue;
        const std::int32_t surface = wrap(std::int64_t{ylo} + X - 1);
        if (spec.stand != nullptr) {
          float v = 0.0f;
          meter.evaluation(*spec.stand, 1);
          const Grid3 one{
              1,   1, 1, static_cast<float>(x) + 0.5f, static_cast<float>(surface) + 0.5f, static_cast<float>(z) + 0.5f,
              1.0f};
          if (auto done = spec.stand->evaluate_with(seed, one, std::span<float>(&v, 1), stand_scratch); !done) {
            return std::unexpected(BufferError::density_failed(std::move(done).error()));
          }
          if (v <= 0.0f) continue;
        }
        const std::int32_t root_y = sub(add(surface, 1), spec.sink);
        meter.work(schematic.blocks().size());
        bool reached = false;
        for (const StampBlock& b : schematic.blocks()) {
          const std::int32_t wx = add(x, b.dx);
          const std::int32_t wy = add(root_y, b.dy);
          const std::int32_t wz = add(z, b.dz);
          if ((wx >> 4) != chunk.x || (wy >> 4) != chunk.y || (wz >> 4) != chunk.z) continue;
          reached = true;
          const auto lx = static_cast<std::uint32_t>(wx & 15);
          const auto ly = static_cast<std::uint32_t>(wy & 15);
          const auto lz = static_cast<std::uint32_t>(wz & 15);
          if ((b.mask & FULL_MASK) == FULL_MASK) {
            set_block(lx, ly, lz, b.material);
          } else {
            merge_cells(lx, ly, lz, b.material, b.mask);
          }
        }
        if (reached) ++placed;
      }
    }
  }
  return placed;
}

}  // namespace vossik_core::detgen::buffer
