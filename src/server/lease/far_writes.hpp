// Which chunks the mods' queued world writes will have the tick bring into memory. A write
// into a chunk the world holds neither in memory nor stored has the edits phase generate that
// chunk on the simulation thread before the write lands: work the write's own call never
// sees. So the mod whose write is the first queued into such a chunk pays for producing it
// out of its instruction budget; the first write into a stored chunk not in memory pays the
// look-up of its row. The chunk then counts as paid, and later writes into it, by any mod,
// ride along free until the queued writes have all been applied.
//
// The world is read in the lease's slot, where the tick lends it around the script hooks.
// With no world lent (a leave hook, the shutdown) nothing can be looked up, and a write into
// a chunk not paid for pays for its production.
//
// Simulation thread only: the scripts' block writes and stamps ask, and the edits phase says
// when nothing waits any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/coords.hpp"
#include "server/lease/lease.hpp"

namespace vossik_server::lease {

class FarWrites {
 public:
  // Paid chunks kept at most; past it the record starts afresh, and a chunk may be paid twice.
  static constexpr std::size_t MAX_PAID = 16'384;

  explicit FarWrites(std::shared_ptr<WorldSlot> loan) : loan_(std::move(loan)) {}

  // The instructions a write into `chunk` of `domain` costs its mod beside the write itself:
  // 0 for a chunk in memory, a paid one or a domain without voxels; charges::
  // STORED_CHUNK_LOOKUP for a stored chunk; that and charges::CHUNK_PRODUCTION for any other
  // (the production alone with no world lent).
  std::uint64_t charge(std::string_view domain, ChunkPos chunk);
  // Every queued write has been applied: a paid chunk is resident now, or its writes failed.
  void settled() {
    paid_.clear();
    count_ = 0;
  }
  [[nodiscard]] std::size_t paid() const { return count_; }

 private:
  std::shared_ptr<WorldSlot> loan_;
  std::map<std::string, std::set<ChunkPos>, std::less<>> paid_;
  std::size_t count_ = 0;
};

}  // namespace vossik_server::lease
