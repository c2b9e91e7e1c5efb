// What plan stamping needs of the world it writes into: queue whole-block or partial writes
// and merges for the tick, and know which materials are only ever written whole.
#pragma once

#include "server/transport/endpoint/writes.hpp"

#include <string_view>

namespace vossik_server::plans {

// How the edit queue took a write.
enum class QueueAnswer {
  Queued,   // it waits for the tick's edits
  Full,     // the queue had no room; the same write may be offered again later
  Refused,  // the write can never be queued as it stands (and was dropped)
};

class EditQueue {
 public:
  virtual ~EditQueue() = default;
  virtual QueueAnswer queue_seed(std::string_view domain, transport::endpoint::BlockWrite write) = 0;
  virtual QueueAnswer queue_merge(std::string_view domain, vossik_core::coords::BlockPos position,
                                  vossik_core::material::MaterialId material, std::uint32_t mask) = 0;
  // Whether the material is always written as its own shape.
  [[nodiscard]] virtual bool is_whole(vossik_core::material::MaterialId material) const = 0;
};

}  // namespace vossik_server::plans
