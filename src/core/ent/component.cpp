#include "core/ent/component.hpp"

#include "core/num.hpp"

namespace vossik_core::ent::component {

namespace {
// One axis: the chunk from a single-precision quotient, the offset in cells from it.
void axis(double v, std::int32_t& chunk, float& local) {
  auto q = static_cast<float>(v * 0.0625);
  std::int32_t c = num::saturating_cast<std::int32_t>(q);
  if (q < static_cast<float>(c) && c > INT32_MIN) c -= 1;
  chunk = c;
  local = static_cast<float>((v - 16.0 * static_cast<double>(c)) * 3.0);
}
}  // namespace

Transform Transform::from_world(double x, double y, double z) {
  Transform t;
  axis(x, t.chunk.x, t.local[0]);
  axis(y, t.chunk.y, t.local[1]);
  axis(z, t.chunk.z, t.local[2]);
  return t;
}

}  // namespace vossik_core::ent::component
