// What plan stamping needs of the world it writes into: queue whole-block or partial writes
// and merges for the tick, and know which materials are only ever written whole.
#pragma once

#include "server/transport/endpoint/writes.hpp"

#include <string_view>

namespace vossik_server::plans {

class EditQueue {
 public:
  virtual ~EditQueue() = default;
  // False when the write was refused (and dropped).
  virtual bool queue_seed(std::string_view domain, transport::endpoint::BlockWrite write) = 0;
  virtual bool queue_merge(std::string_view domain, vossik_core::coords::BlockPos position,
                           vossik_core::material::MaterialId material, std::uint32_t mask) = 0;
  // Whether the material is always written as its own shape.
  [[nodiscard]] virtual bool is_whole(vossik_core::material::MaterialId material) const = 0;
};

}  // namespace vossik_server::plans
