#include "core/sky.hpp"

#include "core/num.hpp"

namespace vossik_core::sky {

UniversalPos sample_position(detgen::rng::StreamRng& stream, std::int64_t radius) {
  for (;;) {
    const float x = 2.0F * stream.next_unit() - 1.0F;
    const float y = 2.0F * stream.next_unit() - 1.0F;
    const float z = 2.0F * stream.next_unit() - 1.0F;
    const float length = (x * x + y * y) + z * z;
    if (length > 1.0F) continue;
    const auto r = static_cast<double>(radius);
    return UniversalPos{num::saturating_cast<std::int64_t>(static_cast<double>(x) * r),
                        num::saturating_cast<std::int64_t>(static_cast<double>(y) * r),
                        num::saturating_cast<std::int64_t>(static_cast<double>(z) * r)};
  }
}

UniversalPos world_position_from(const UniversalPos& drawn) {
  return drawn == UniversalPos{} ? WORLD_POSITION_INSTEAD_OF_ORIGIN : drawn;
}

UniversalPos world_position(std::uint64_t seed) {
  detgen::rng::StreamRng stream(seed, 0, 0, 0, WORLD_POSITION_STREAM);
  return world_position_from(sample_position(stream, WORLD_POSITION_RADIUS));
}

}  // namespace vossik_core::sky
