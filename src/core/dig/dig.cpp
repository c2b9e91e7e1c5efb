#include "core/dig/dig.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

#include "core/detgen/rng.hpp"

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
  const std::uint64_t total = done < ticks ? std::uint64_t{cells} * done / ticks : std::uint64_t{cells};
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

namespace {

// The hash of the stream name "dig:crumble", worked out once.
constexpr std::uint64_t CRUMBLE_STREAM = detgen::rng::name_hash("dig:crumble");

// Each cell's coordinate along x, y and z.
constexpr std::array<std::array<std::uint8_t, 27>, 3> ALONG = [] {
  std::array<std::array<std::uint8_t, 27>, 3> out{};
  for (std::uint8_t i = 0; i < 27; ++i) {
    const auto c = coords::cell_xyz(i);
    out[0][i] = c.x;
    out[1][i] = c.y;
    out[2][i] = c.z;
  }
  return out;
}();

}  // namespace

std::array<std::uint8_t, 27> crumble_order(std::uint64_t seed, coords::BlockPos block, std::array<double, 3> look) {
  std::array<std::uint8_t, 27> cells{};
  std::iota(cells.begin(), cells.end(), std::uint8_t{0});
  auto rng = detgen::rng::StreamRng::from_hash(seed, block.x, block.y, block.z, CRUMBLE_STREAM);
  rng.shuffle(std::span<std::uint8_t>(cells));

  const double ax = std::fabs(look[0]);
  const double ay = std::fabs(look[1]);
  const double az = std::fabs(look[2]);
  const std::size_t axis = az > ax && az > ay ? 2 : ay >= ax ? 1 : 0;
  const bool positive = look[axis] >= 0.0;
  // A stable sort by layer, the layer nearest the digger first: the coordinate k along the
  // axis sorts as 2 - k when the digger is on the positive side, else as k. Every layer holds
  // nine cells, so layer n fills places 9n to 9n + 8 in the shuffled order.
  std::array<std::uint8_t, 3> next{0, 9, 18};
  std::array<std::uint8_t, 27> out{};
  for (std::uint8_t cell : cells) {
    const std::uint8_t k = ALONG[axis][cell];
    out[next[positive ? 2 - k : k]++] = cell;
  }
  return out;
}

}  // namespace vossik_core::dig
