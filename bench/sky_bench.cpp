// Sky geometry. Prints, in one run:
// - star_in_view over the 2048-star catalogue against a bare loop over the same stars that
//   computes the same f64 d², √d² and three divisions per star and sums the directions, with
//   the ratio on a line of its own;
// - star_catalog of one seed, on its own.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/sky.hpp"
#include "timing.hpp"

namespace {

using namespace vossik_core::sky;

volatile double sink = 0;
volatile std::uint32_t id_sink = 0;

// The floor star_in_view cannot go below: per star the wrapping differences, d², one square
// root and three divisions, the directions summed so none is optimised away.
double bare_directions(const std::vector<StarRecord>& stars, const UniversalPos& origin) {
  double sx = 0, sy = 0, sz = 0;
  for (const StarRecord& s : stars) {
    const auto dx = static_cast<double>(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(s.position.x) - static_cast<std::uint64_t>(origin.x)));
    const auto dy = static_cast<double>(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(s.position.y) - static_cast<std::uint64_t>(origin.y)));
    const auto dz = static_cast<double>(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(s.position.z) - static_cast<std::uint64_t>(origin.z)));
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    const double d = std::sqrt(d2);
    sx += dx / d;
    sy += dy / d;
    sz += dz / d;
  }
  return sx + sy + sz;
}

}  // namespace

int main() {
  constexpr long VIEW_OPS = 20'000;
  constexpr long CATALOG_OPS = 200;
  const std::vector<StarRecord> stars = star_catalog(0x0123456789ABCDEFULL);
  const UniversalPos origin = world_position(0x0123456789ABCDEFULL);
  const std::array<float, 3> gaze{0.3F, 0.8F, -0.5F};

  // Interleaved, so that a change of clock speed touches both alike.
  double bare_ns = 0, view_ns = 0;
  constexpr int ROUNDS = 5;
  for (int round = 0; round < ROUNDS; ++round) {
    bare_ns += nanoseconds_per_op(VIEW_OPS / ROUNDS, [&] { sink = sink + bare_directions(stars, origin); });
    view_ns += nanoseconds_per_op(VIEW_OPS / ROUNDS, [&] {
      const auto seen = star_in_view(stars, origin, gaze, 0.3F);
      id_sink = id_sink + (seen ? seen->id : 0);
    });
  }
  bare_ns /= ROUNDS;
  view_ns /= ROUNDS;
  const double catalog_us = microseconds_per_op(CATALOG_OPS, [&] {
    const auto built = star_catalog(0x0123456789ABCDEFULL);
    id_sink = id_sink + built.back().id;
  });

  std::printf("bare directions over %zu stars: %.1f us\n", stars.size(), bare_ns / 1000.0);
  std::printf("star_in_view over %zu stars: %.1f us\n", stars.size(), view_ns / 1000.0);
  std::printf("star_in_view against the bare directions: %.2fx (target at most 2)\n", view_ns / bare_ns);
  std::printf("star_catalog of one seed: %.1f us\n", catalog_us);
  return 0;
}
