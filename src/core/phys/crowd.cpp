#include "core/phys/crowd.hpp"

#include <cmath>
#include <cstdint>

#include "core/num.hpp"

namespace vossik_core::phys::crowd {

namespace {
// 48 × (b - a) in cells, the chunk difference wrapped to 32 bits first.
float chunk_cells(std::int32_t a, std::int32_t b) {
  const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a));
  return 48.0f * static_cast<float>(diff);
}
}  // namespace

std::vector<std::array<float, 3>> separate(std::span<const Occupant> occupants) {
  std::vector<std::array<float, 3>> pushes(occupants.size(), {0, 0, 0});
  const float tiny = 1.0f / 8388608.0f;  // 2^-23
  for (std::size_t i = 0; i < occupants.size(); ++i) {
    const Occupant& a = occupants[i];
    for (std::size_t j = i + 1; j < occupants.size(); ++j) {
      const Occupant& b = occupants[j];
      if (!a.pushable && !b.pushable) continue;
      const float m = 0.9f * (a.width + b.width) / 2;
      const float dx = chunk_cells(a.chunk.x, b.chunk.x) + b.offset[0] - a.offset[0];
      const float dz = chunk_cells(a.chunk.z, b.chunk.z) + b.offset[2] - a.offset[2];
      float d = std::sqrt(dx * dx + dz * dz);
      float ux = 1, uz = 0;
      if (d <= tiny) {
        d = 0;
      } else {
        ux = dx / d;
        uz = dz / d;
      }
      if (!(d < m)) continue;
      const float ya = chunk_cells(0, a.chunk.y) + a.offset[1];
      const float yb = chunk_cells(0, b.chunk.y) + b.offset[1];
      if (!(ya + a.height > yb && yb + b.height > ya)) continue;
      const float push = num::fmin(PAIR_PUSH, PAIR_PUSH * (m - d) / m);
      if (a.pushable) {
        pushes[i][0] -= push * ux;
        pushes[i][2] -= push * uz;
      }
      if (b.pushable) {
        pushes[j][0] += push * ux;
        pushes[j][2] += push * uz;
      }
    }
  }
  for (auto& p : pushes) {
    const float len = std::sqrt(p[0] * p[0] + p[2] * p[2]);
    if (len > MAX_PUSH) {
      p[0] = p[0] / len * MAX_PUSH;
      p[2] = p[2] / len * MAX_PUSH;
    }
  }
  return pushes;
}

}  // namespace vossik_core::phys::crowd
