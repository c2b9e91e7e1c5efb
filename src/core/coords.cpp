/*
 * Writes and reads all three position types in one shared wire form: x, y and z as three
 * consecutive i32 values through the compact writer and reader. Decoding stops at the first field
 * that fails and returns that field's error, so a position is never built from partial input.
 */
#include "core/coords.hpp"

namespace vossik_core::coords {

namespace {
template <class Pos>
compact::Result<Pos> decode_xyz(compact::Reader& r) {
  auto x = r.i32();
  if (!x) return std::unexpected(x.error());
  auto y = r.i32();
  if (!y) return std::unexpected(y.error());
  auto z = r.i32();
  if (!z) return std::unexpected(z.error());
  return Pos{*x, *y, *z};
}
}  // namespace

void ChunkPos::encode(compact::Writer& w) const {
  w.i32(x);
  w.i32(y);
  w.i32(z);
}
compact::Result<ChunkPos> ChunkPos::decode(compact::Reader& r) { return decode_xyz<ChunkPos>(r); }

void BlockPos::encode(compact::Writer& w) const {
  w.i32(x);
  w.i32(y);
  w.i32(z);
}
compact::Result<BlockPos> BlockPos::decode(compact::Reader& r) { return decode_xyz<BlockPos>(r); }

void SubNodePos::encode(compact::Writer& w) const {
  w.i32(x);
  w.i32(y);
  w.i32(z);
}
compact::Result<SubNodePos> SubNodePos::decode(compact::Reader& r) { return decode_xyz<SubNodePos>(r); }

}  // namespace vossik_core::coords
