/*
 * Lists the chunk positions of a vertical cylinder around a centre and sorts them by a distance
 * key. Positions are made by saturating addition, and each key is computed from the position's
 * offset after clamping; the list is then stable-sorted by distance, vertical offset and
 * coordinates.
 */
#include "core/interest.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace vossik_core::interest {
namespace {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  // Widening to 64 bits keeps the sum exact before clamping; INT32_MAX plus 3 gives INT32_MAX.
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

struct Keyed {
  std::int64_t distance;
  std::int64_t ady;
  coords::ChunkPos pos;
};

}  // namespace

std::vector<coords::ChunkPos> chunks_around(const coords::ChunkPos& centre, std::uint8_t r, std::uint8_t v) {
  const std::int32_t ri = r;
  const std::int32_t vi = v;
  const std::int32_t r2 = ri * ri;
  // Counts the disc's columns for an exact reserve: r = 1 gives 5, so v = 1 reserves 5 × 3 = 15.
  std::size_t disc = 0;
  for (std::int32_t dz = -ri; dz <= ri; ++dz)
    for (std::int32_t dx = -ri; dx <= ri; ++dx)
      if (dx * dx + dz * dz <= r2) ++disc;

  std::vector<Keyed> keyed;
  keyed.reserve(disc * static_cast<std::size_t>(2 * vi + 1));
  for (std::int32_t dy = -vi; dy <= vi; ++dy) {
    for (std::int32_t dz = -ri; dz <= ri; ++dz) {
      for (std::int32_t dx = -ri; dx <= ri; ++dx) {
        if (dx * dx + dz * dz > r2) continue;
        const coords::ChunkPos p{saturating_add(centre.x, dx), saturating_add(centre.y, dy),
                                 saturating_add(centre.z, dz)};
        const std::int64_t kx = std::int64_t{p.x} - centre.x;
        const std::int64_t kz = std::int64_t{p.z} - centre.z;
        std::int64_t ady = std::int64_t{p.y} - centre.y;
        if (ady < 0) ady = -ady;
        // Layers 0, 1 and 2 away give 0, layer 3 gives 4 and layer 4 gives 8; the term is squared
        // like the horizontal parts.
        const std::int64_t vertical = 4 * std::max<std::int64_t>(ady, 2) - 8;
        keyed.push_back({kx * kx + kz * kz + vertical * vertical, ady, p});
      }
    }
  }
  // Ties on distance and vertical offset fall to x, y and z, so only repeated positions compare
  // equal.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.distance, a.ady, a.pos.x, a.pos.y, a.pos.z) <
           std::tie(b.distance, b.ady, b.pos.x, b.pos.y, b.pos.z);
  });
  std::vector<coords::ChunkPos> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.pos);
  return out;
}

}  // namespace vossik_core::interest
