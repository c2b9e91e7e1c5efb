// The light payload: one chunk's light as sent to clients. Light is never stored and the
// server never reads a payload back, so there is only an encoder.
//
// A chunk whose blocks all hold one value is the byte 0 and that value as u16. Otherwise the
// byte 1 follows with maximal runs of (u16 count, u16 value), little-endian, covering the
// 4096 blocks in index order (at least two runs).
#pragma once

#include <cstdint>
#include <vector>

#include "core/light/layer.hpp"

namespace vossik_core::light::codec {

[[nodiscard]] std::vector<std::uint8_t> encode(const layer::LightLayer& layer);

}  // namespace vossik_core::light::codec
