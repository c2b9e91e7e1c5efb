/*
 * Implements the chunk buffer's two storage forms, the moves between them, and the error values
 * the fills return. Block form is indexed through block_index, and cell form through cell_base
 * plus cell_offset. Cell-level writes other than set_block call expand first, which copies each
 * block's id into its 27 cells. fill_all is the only way back to 4,096 ids. to_chunk reads
 * whichever form is current, and a kept corner lattice is reused only when a later fill asks for
 * the same program id and seed.
 */
#include "core/detgen/buffer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vossik_core::detgen::buffer {

BufferError BufferError::heightmap_columns(std::uint64_t found, std::uint64_t expected) {
  BufferError e(Kind::HeightmapColumns);
  e.found = found;
  e.expected = expected;
  return e;
}

BufferError BufferError::within_reads_height(std::int32_t height) {
  BufferError e(Kind::WithinReadsHeight);
  e.height = height;
  return e;
}

BufferError BufferError::density_failed(density::DensityError error) {
  BufferError e(Kind::DensityFailed);
  e.density = std::move(error);
  return e;
}

// Each kind prints only the fields that its factory set.
std::string BufferError::message() const {
  switch (kind) {
    case Kind::DensityFailed: return density ? density->message() : std::string();
    case Kind::HeightmapColumns: return fmt::format("heightmap holds {} columns but a chunk has {}", found, expected);
    case Kind::WithinReadsHeight:
      return fmt::format(
          "fill_fluid_terraced reads `within` on the world plane y = 0.5, and this field answers differently "
          "there than it does over the chunk at y = {} — so it reads height, and the fill would lay nothing "
          "anywhere. Give `within` a field that does not read y.",
          height);
  }
  // Reached only for a kind value outside the enum; it keeps every path returning.
  return {};
}

ChunkBuffer::ChunkBuffer(ChunkPos pos, MaterialId start) : ids_(BLOCKS, start), pos_(pos) {}

void ChunkBuffer::set_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material) {
  if (!is_expanded()) {
    ids_[block_index(x, y, z)] = material;
    return;
  }
  MaterialId* base = ids_.data() + cell_base(x, y, z);
  // row = sy + 3sz selects one x-row of three cells at offset 48·sy + 2304·sz. For example, row 5
  // is sy 2, sz 1, giving 96 + 2304 = 2400.
  for (std::size_t row = 0; row < 9; ++row) {  // row = sy + 3sz
    MaterialId* r = base + 48 * (row % 3) + 2304 * (row / 3);
    r[0] = material;
    r[1] = material;
    r[2] = material;
  }
}

void ChunkBuffer::set_block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z, const block::Cells& cells) {
  expand();
  MaterialId* base = ids_.data() + cell_base(x, y, z);
  for (std::uint8_t i = 0; i < block::Cells{}.size(); ++i) base[cell_offset(i)] = cells[i];
}

bool ChunkBuffer::set_subnode_world(SubNodePos cell, MaterialId material) {
  // The chunk is found through the block, matching how the test derives it. Cells of other chunks
  // return before expand, so the form is kept.
  const ChunkPos chunk = cell.block().chunk();
  if (chunk != pos_) return false;
  // The cell's place in this chunk's grid: c - 48 × chunk, done in 64 bits so no
  // coordinate near the i32 bounds overflows.
  const auto local = [](std::int32_t c, std::int32_t k) {
    // Cell -1 in chunk -1 gives -1 - 48·(-1) = 47, the last cell of that axis.
    return static_cast<std::uint32_t>(std::int64_t{c} - std::int64_t{CELL_SIDE} * k);
  };
  set_cell(local(cell.x, chunk.x), local(cell.y, chunk.y), local(cell.z, chunk.z), material);
  return true;
}

void ChunkBuffer::set_cell(std::uint32_t cx, std::uint32_t cy, std::uint32_t cz, MaterialId material) {
  expand();
  // 2304 is 48², one full z-layer of the cell grid.
  ids_[cx + 48 * cy + 2304 * cz] = material;
}

block::Cells ChunkBuffer::block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
  block::Cells cells{};
  if (!is_expanded()) {
    cells.fill(ids_[block_index(x, y, z)]);
    return cells;
  }
  const MaterialId* base = ids_.data() + cell_base(x, y, z);
  for (std::uint8_t i = 0; i < 27; ++i) cells[i] = base[cell_offset(i)];
  return cells;
}

void ChunkBuffer::merge_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material,
                              std::uint32_t mask) {
  // Bits above 27 are dropped. An empty mask returns before expand, so a write that changes
  // nothing leaves block form intact.
  mask &= FULL_MASK;
  if (mask == 0) return;
  expand();
  MaterialId* base = ids_.data() + cell_base(x, y, z);
  for (std::uint8_t i = 0; i < 27; ++i) {
    if (((mask >> i) & 1u) != 0) base[cell_offset(i)] = material;
  }
}

std::uint32_t ChunkBuffer::filled_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
  if (!is_expanded()) return ids_[block_index(x, y, z)] != material::AIR ? 27 : 0;
  const MaterialId* base = ids_.data() + cell_base(x, y, z);
  std::uint32_t n = 0;
  for (std::uint8_t i = 0; i < 27; ++i) n += base[cell_offset(i)] != material::AIR ? 1 : 0;
  return n;
}

void ChunkBuffer::expand() {
  if (is_expanded()) return;
  // cell_base(x, y, z) is 3x + 144y + 6912z, where 144 = 3·48 and 6912 = 3·2304.
  std::vector<MaterialId> cells(CELLS);
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      const MaterialId* row = ids_.data() + block_index(0, y, z);
      MaterialId* out = cells.data() + cell_base(0, y, z);
      // The three cell rows of this block row at sy = 0 are built once, then copied up.
      for (std::uint32_t x = 0; x < 16; ++x) std::fill_n(out + 3 * x, 3, row[x]);
      for (std::size_t r = 1; r < 9; ++r) std::copy_n(out, 48, out + 48 * (r % 3) + 2304 * (r / 3));
    }
  }
  ids_ = std::move(cells);
}

void ChunkBuffer::fill_all(MaterialId material) {
  if (is_expanded()) {
    // The size goes back to 4,096, so is_expanded turns false.
    std::vector<MaterialId>(BLOCKS, material).swap(ids_);  // gives the cell array back
  } else {
    std::fill(ids_.begin(), ids_.end(), material);
  }
}

chunk::Chunk ChunkBuffer::to_chunk() const {
  if (!is_expanded()) {
    // Block 0's material seeds the uniform chunk, so only the blocks that differ from it need
    // writing.
    const MaterialId first = ids_[0];
    chunk::Chunk out = chunk::Chunk::uniform(pos_, first);
    // Runs of 64 blocks are compared in one vectorisable pass; only a run that holds another
    // material is walked block by block.
    constexpr std::size_t RUN = 64;
    for (std::size_t run = 0; run < BLOCKS; run += RUN) {
      const MaterialId* ids = ids_.data() + run;
      unsigned differs = 0;
      // The xor is zero only for an equal id, so the OR stays zero only when the whole run
      // matches.
      for (std::size_t j = 0; j < RUN; ++j) differs |= static_cast<unsigned>(ids[j] ^ first);
      if (differs == 0) continue;
      for (std::size_t j = 0; j < RUN; ++j) {
        if (ids[j] == first) continue;
        // run + j is the block's local index in x + 16y + 256z order.
        const auto l = coords::local_xyz(static_cast<std::uint16_t>(run + j));
        out.set_block_local(l.x, l.y, l.z, block::Whole{ids[j]});
      }
    }
    return out;
  }
  chunk::Chunk out = chunk::Chunk::uniform(pos_, material::AIR);
  // One value is reused for every block; every cell is overwritten in each pass, so nothing
  // carries over.
  block::Mixed value;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const MaterialId* base = ids_.data() + cell_base(x, y, z);
        for (std::size_t row = 0; row < 9; ++row) {
          const MaterialId* r = base + 48 * (row % 3) + 2304 * (row / 3);
          // 3·row + sx equals sx + 3sy + 9sz, the cell order Mixed expects.
          value.cells[3 * row] = r[0];
          value.cells[3 * row + 1] = r[1];
          value.cells[3 * row + 2] = r[2];
        }
        out.set_block_local(x, y, z, value);
      }
    }
  }
  return out;
}

std::size_t ChunkBuffer::heap_bytes() const {
  // Any fluid that is not dry is counted as a full layer, whatever it holds.
  return ids_.capacity() * sizeof(MaterialId) + (fluid_.is_dry() ? 0 : fluid::layer::BLOCKS * sizeof(fluid::Fluid)) +
         lattice_.values.capacity() * sizeof(float);
}

const std::vector<float>* ChunkBuffer::kept_lattice(const density::Density& d, std::uint64_t seed) const {
  // Empty values mean nothing is kept. The position never changes, so program id and seed are all
  // that need to match.
  if (lattice_.values.empty() || lattice_.program != d.id() || lattice_.seed != seed) return nullptr;
  return &lattice_.values;
}

void ChunkBuffer::keep_lattice(const density::Density& d, std::uint64_t seed, std::vector<float> values) {
  // Replaces any lattice kept before, so only the latest is ever reused.
  lattice_ = Lattice{d.id(), seed, std::move(values)};
}

}  // namespace vossik_core::detgen::buffer
