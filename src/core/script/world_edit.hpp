// How scripts write blocks into the running world. The writes are only queued; the tick
// applies them after the hooks have run.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/coords.hpp"

namespace vossik_core::script::vm {

// The block-writing operations of the scripting host, in slot order. Each answers whether the
// write was queued; `name` is a registered block name and `mask` a 27-bit cell mask.
class WorldEdit {
 public:
  virtual ~WorldEdit() = default;
  virtual bool set_block(std::string_view domain, coords::BlockPos pos, std::string_view name) = 0;
  // Replaces the block with the material in the cells of `mask`.
  virtual bool set_partial(std::string_view domain, coords::BlockPos pos, std::string_view name,
                           std::uint32_t mask) = 0;
  // Adds the material's cells of `mask` to the block that is there.
  virtual bool merge_partial(std::string_view domain, coords::BlockPos pos, std::string_view name,
                             std::uint32_t mask) = 0;
  // The instructions the calling mod pays before a write into `chunk` is queued: 0 for a
  // chunk in memory or one a write queued before paid for; otherwise the look-up of its
  // stored row, and the production of the chunk (charges::CHUNK_PRODUCTION) when it is not
  // stored either. The chunk then counts as paid.
  virtual std::uint64_t write_charge(std::string_view domain, coords::ChunkPos chunk) = 0;
};

}  // namespace vossik_core::script::vm
