/*
 * Finds the chunk an edit falls in and turns a frame error into a Protocol disconnect reason
 * carrying its text.
 */
#include "server/transport/endpoint/closing.hpp"

namespace vossik_server::transport::endpoint {

namespace {
// For example, -1 >> 4 is -1 and -17 >> 4 is -2, so negative coordinates round down, not toward
// zero.
vossik_core::coords::ChunkPos block_chunk(const vossik_core::coords::BlockPos& p) {
  // An arithmetic shift: floor division by 16.
  return {p.x >> 4, p.y >> 4, p.z >> 4};
}
}  // namespace

vossik_core::coords::ChunkPos chunk_of(const vossik_core::proto::Edit& edit) {
  namespace e = vossik_core::proto::edit;
  if (const auto* block = std::get_if<e::Block>(&edit)) return block_chunk(block->pos);
  if (const auto* partial = std::get_if<e::Partial>(&edit)) return block_chunk(partial->pos);
  // Anything not a Block or Partial is taken as a Cell, and std::get throws if it is not one.
  return std::get<e::Cell>(edit).pos.chunk();
}

vossik_core::proto::DisconnectReason frame_error_reason(const frame::FrameError& error) {
  return vossik_core::proto::disconnect::Protocol{error.message()};
}

}  // namespace vossik_server::transport::endpoint
