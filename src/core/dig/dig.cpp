#include "core/dig/dig.hpp"

#include <algorithm>
#include <cmath>

namespace vossik_core::dig {

std::uint32_t ticks_for(float hardness, float speed) {
  const float t = hardness * 20.0F / speed;
  if (!std::isfinite(t) || t <= 1.0F) return 1;
  const double up = std::ceil(static_cast<double>(t));
  return static_cast<std::uint32_t>(std::clamp(up, 1.0, 2147483647.0));
}

std::uint32_t Dig::advance(std::uint32_t c, float h, float s) {
  if (c == 0) {
    ticks = ticks_for(h, s);
    return 0;
  }
  if (cells == 0) cells = c;
  const float hardness = mode == BRUSH_BLOCK ? h * (static_cast<float>(cells) / 27.0F) : h;
  ticks = ticks_for(hardness, s);
  if (crumbled >= cells) return 0;
  if (done < ticks) ++done;
  const std::uint64_t total =
      done < ticks ? std::uint64_t{cells} * done / ticks : std::uint64_t{cells};
  const std::uint64_t now = total > crumbled ? std::min<std::uint64_t>(total - crumbled, cells - crumbled) : 0;
  crumbled += static_cast<std::uint32_t>(now);
  return static_cast<std::uint32_t>(now);
}

bool Dig::retarget(const coords::SubNodePos& t, std::uint8_t m) {
  if (t == target && m == mode) return false;
  if (mode == BRUSH_WHOLE && t.block() == target.block()) return false;
  const bool lost = done != 0;
  target = t;
  mode = m;
  done = 0;
  crumbled = 0;
  cells = 0;
  return lost;
}

}  // namespace vossik_core::dig
