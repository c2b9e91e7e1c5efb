/*
 * Helpers for the path finder: error names, route rebuilding from predecessor links, the vertical
 * steps a walker may take, and coordinate helpers.
 */
#include "core/path.hpp"

#include <algorithm>
#include <cmath>

#include "core/num.hpp"

namespace vossik_core::path {

std::string_view message(PathError e) {
  switch (e) {
    case PathError::Unreachable: return "unreachable";
    case PathError::Budget: return "budget";
    case PathError::NoWorld: return "no world";
  }
  // Reached only for a value outside the three named errors.
  return "unreachable";
}

// Follows predecessor links back from the goal, then reverses them so the route runs start to
// goal. If a link is missing, the route begins at the last cell reached rather than at start. When
// goal equals start, the route is just {goal}.
Route retrace(const std::unordered_map<BlockPos, BlockPos>& came_from, BlockPos start, BlockPos goal) {
  Route route{goal};
  while (route.back() != start) {
    auto it = came_from.find(route.back());
    if (it == came_from.end()) break;
    route.push_back(it->second);
  }
  std::reverse(route.begin(), route.end());
  return route;
}

// Both limits are clamped to 0..MAX_CLIMB and interleaved by size. For example, step_up 2 and
// max_drop 1 give {0, 1, -1, 2}.
std::vector<std::int32_t> climbs(std::int32_t step_up, std::int32_t max_drop) {
  const std::int32_t up = std::clamp(step_up, 0, MAX_CLIMB);
  const std::int32_t down = std::clamp(max_drop, 0, MAX_CLIMB);
  std::vector<std::int32_t> dys{0};
  for (std::int32_t k = 1; k <= std::max(up, down); ++k) {
    if (k <= up) dys.push_back(k);
    if (k <= down) dys.push_back(-k);
  }
  return dys;
}

namespace detail {

std::optional<std::int32_t> probe_coord(double v) {
  // std::clamp passes NaN through, so NaN is rejected on the next line.
  const float f = static_cast<float>(std::clamp(v, -1e9, 1e9));
  if (std::isnan(v)) return std::nullopt;
  // Floors the coordinate before converting it to a 64-bit integer, so any value outside in_range
  // is refused rather than wrapped.
  const std::int64_t b = num::saturating_cast<std::int64_t>(std::floor(f));
  if (!in_range(b)) return std::nullopt;
  return static_cast<std::int32_t>(b);
}

float frac(float v) {
  // fmod keeps the sign of v, so -0.25 gives -0.25 here and 0.75 after the adjustment.
  float r = std::fmod(v, 1.0f);
  if (r < 0.0f) r += 1.0f;
  return r;
}

}  // namespace detail
}  // namespace vossik_core::path
