// A client's copy of the chunks it holds, changed as a client changes it: a block change from
// the server applies its edit to the chunk the edit falls in, if the copy holds that chunk.
#pragma once

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/proto/client.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

namespace vossik_test {

// The chunk `edit` falls in.
inline vossik_core::coords::ChunkPos chunk_of(const vossik_core::proto::Edit& edit) {
  return std::visit(
      [](const auto& e) -> vossik_core::coords::ChunkPos {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, vossik_core::proto::edit::Cell>) {
          return e.pos.chunk();
        } else {
          return {e.pos.x >> 4, e.pos.y >> 4, e.pos.z >> 4};
        }
      },
      edit);
}

// Applies `edit` to `chunk`, which must be the chunk it falls in.
inline void apply_edit(vossik_core::chunk::Chunk& chunk, const vossik_core::proto::Edit& edit) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vossik_core::proto::edit::Cell>) {
          static_cast<void>(chunk.set_subnode(e.pos, e.material));
        } else {
          vossik_core::block::BlockValue value = vossik_core::block::Whole{e.material};
          if constexpr (std::is_same_v<E, vossik_core::proto::edit::Partial>) {
            const std::uint32_t mask = e.mask & vossik_core::block::FULL_MASK;
            if (mask != vossik_core::block::FULL_MASK) value = vossik_core::block::Partial{e.material, mask};
          }
          const auto local = [](std::int32_t v) { return static_cast<std::uint32_t>(v & 15); };
          chunk.set_block_local(local(e.pos.x), local(e.pos.y), local(e.pos.z), value);
        }
      },
      edit);
}

}  // namespace vossik_test
