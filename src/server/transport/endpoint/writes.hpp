// A mod's write of a material into the world, as the world-edit object and plan stamping
// hand it to the tick through the seeds queue of the shared session state.
#pragma once

#include "core/coords.hpp"
#include "core/material.hpp"

#include <array>
#include <cstdint>
#include <variant>

namespace vossik_server::transport::endpoint {

// The 27-bit mask of every cell of a block.
inline constexpr std::uint32_t FULL_BLOCK_MASK = 134'217'727;

struct BlockWrite {
  // 0: the whole block; 1: one cell; 2: the cells of `mask` in one block.
  std::uint16_t kind = 0;
  vossik_core::material::MaterialId material = 0;
  // Kinds 0 and 2: the block; kind 1: the cell.
  std::array<std::int32_t, 3> position{};
  std::uint32_t mask = 0;  // kind 2 only

  friend bool operator==(const BlockWrite&, const BlockWrite&) = default;
};

namespace seed {
struct Write {
  BlockWrite write;
  friend bool operator==(const Write&, const Write&) = default;
};
// Merge the material's cells given by the mask into the block that is there.
struct Merge {
  vossik_core::material::MaterialId material = 0;
  vossik_core::coords::BlockPos position;
  std::uint32_t mask = 0;
  friend bool operator==(const Merge&, const Merge&) = default;
};
}  // namespace seed

using Seed = std::variant<seed::Write, seed::Merge>;

}  // namespace vossik_server::transport::endpoint
