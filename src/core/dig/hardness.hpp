// A material's resistance to digging.
#pragma once

namespace vossik_core::dig::hardness {

struct Resistance {
  float hardness = 0.75F;  // seconds to break a full block with a bare hand
  float dominance = 1.0F;  // weight of its cells in a block of several materials
};

}  // namespace vossik_core::dig::hardness
