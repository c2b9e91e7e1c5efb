// Plans: boxes of blocks a mod captured from the world to build again elsewhere. Materials
// are kept by name, so a plan outlives changes to the world's material ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/coords.hpp"

namespace vossik_core::detgen::buffer {
struct StampBlock;
}

namespace vossik_core::plan {

// One block's entry: its index in the box, x + size_x * (y + size_y * z); the position of
// its material's name in the plan's names; its 27-bit cell mask.
struct PlanCell {
  std::uint32_t index = 0;
  std::uint16_t material = 0;
  std::uint32_t mask = 0;
  friend bool operator==(const PlanCell&, const PlanCell&) = default;
};

struct Plan {
  std::array<std::uint16_t, 3> size{0, 0, 0};  // the box size in blocks, x, y, z
  std::vector<std::string> names;              // material names, each once, in first-use order
  std::vector<PlanCell> cells;                 // one entry per block and material it holds
  friend bool operator==(const Plan&, const Plan&) = default;
};

// What scripts reach of plans through the host's plan access slot; the server implements it.
class Access {
 public:
  virtual ~Access() = default;
  // Queues a schematic's blocks (offsets from `origin`, already turned) to be written into
  // `domain` over later ticks; answers whether the stamp was queued (false when the queue is
  // full).
  virtual bool stamp_schematic(std::string_view domain, coords::BlockPos origin,
                               std::vector<detgen::buffer::StampBlock> blocks) = 0;
};

}  // namespace vossik_core::plan
