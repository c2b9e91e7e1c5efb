// A chunk: 16 × 16 × 16 blocks at one ChunkPos, each of 27 cells.
//
// Each distinct block content is stored once, in a palette with reference counts; per block
// the chunk keeps only the palette index, in a BitArray whose width follows the palette size
// (a chunk of one content has width 0 and no index words). Blocks that hold two or more
// different non-air materials keep their 27 cells in the mixed table, found again by hash.
// Every block and cell write goes through `set_block_local`, which normalises the value,
// keeps the counts, reuses freed entries and rows, and narrows the index when it can.
//
// A chunk is a plain value owned by one thread at a time. Stored parts only become a chunk
// through `from_parts`, which checks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bitpack.hpp"
#include "core/block.hpp"
#include "core/coords.hpp"
#include "core/error.hpp"
#include "core/material.hpp"

namespace vossik_core::chunk {

using block::BlockContent;
using block::BlockValue;
using block::BlockView;
using block::Cells;
using coords::BlockPos;
using coords::ChunkPos;
using coords::SubNodePos;
using material::MaterialId;

// One palette slot: a block content, how many blocks use it (0 = free) and the content's
// cached light face mask. Held in 12 bytes; `content()` rebuilds the variant.
class PaletteEntry {
 public:
  enum class Kind : std::uint8_t { Whole = 0, Partial = 1, Mixed = 2 };

  PaletteEntry() = default;
  PaletteEntry(const BlockContent& content, std::uint32_t count, std::uint8_t permeability);

  [[nodiscard]] BlockContent content() const;
  [[nodiscard]] std::uint32_t count() const { return count_; }
  [[nodiscard]] std::uint8_t permeability() const { return permeability_; }
  [[nodiscard]] Kind kind() const { return kind_; }
  // The material of a whole or partial entry.
  [[nodiscard]] MaterialId material() const { return material_; }
  // The mask of a partial entry.
  [[nodiscard]] std::uint32_t mask() const { return data_; }
  // The mixed-table slot of a mixed entry.
  [[nodiscard]] std::uint16_t slot() const { return static_cast<std::uint16_t>(data_); }
  // True when this entry holds exactly `content`.
  [[nodiscard]] bool holds(const BlockContent& content) const;

 private:
  friend class Chunk;
  std::uint32_t data_ = 0;  // Partial: mask; Mixed: slot; Whole: 0
  std::uint32_t count_ = 0;
  MaterialId material_ = material::AIR;
  Kind kind_ = Kind::Whole;
  std::uint8_t permeability_ = 0;
};

// The 27-cell rows of a chunk's mixed blocks. A slot is a u16 index into the rows; freed
// slots are reused last-in first-out and keep their old cells until then.
class MixedTable {
 public:
  // FNV-1a 64 over the 54 bytes of the row: each id in cell order, low byte first.
  [[nodiscard]] static std::uint64_t hash(const Cells& cells);

  // The slot holding exactly these cells, or none.
  [[nodiscard]] std::optional<std::uint16_t> find(const Cells& cells) const;
  // The slot holding these cells, made if needed (a freed slot first).
  std::uint16_t insert(const Cells& cells);
  // Frees slot `s`: forgets its hash when the hash still names it and lists it as free.
  void release(std::uint16_t s);

  [[nodiscard]] const std::vector<Cells>& rows() const { return rows_; }
  [[nodiscard]] const std::vector<std::uint16_t>& free_slots() const { return free_; }
  // True when no free slot is left and the rows fill every u16 slot number.
  [[nodiscard]] bool is_full() const { return free_.empty() && rows_.size() >= MAX_ROWS; }
  [[nodiscard]] std::size_t heap_bytes() const;

  static constexpr std::size_t MAX_ROWS = 65536;

 private:
  friend class Chunk;
  // Maps the hash of every row not free to its slot (a later row replaces an earlier one of
  // the same hash), when a table rebuilt from stored parts is first searched or changed:
  // most chunks that are read are never edited.
  void index() const;

  std::vector<Cells> rows_;
  std::vector<std::uint16_t> free_;
  // Filled by `index`, from `find` too: like every other part of a chunk, a table is used
  // by one thread at a time.
  mutable std::map<std::uint64_t, std::uint16_t> by_hash_;
  mutable bool indexed_ = true;
};

// A chunk as it leaves memory and comes back: everything but what `from_parts` recomputes
// (palette free list, live count, mixed hash map, cached permeability).
struct ChunkParts {
  struct Entry {
    BlockContent content;
    std::uint32_t count = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // Every palette entry in palette order, free ones (count 0) included.
  std::vector<Entry> palette;
  std::uint8_t bits_per_entry = 0;
  // The index words, 64 × bits_per_entry of them.
  std::vector<std::uint64_t> words;
  // Every mixed row in slot order, freed rows included.
  std::vector<Cells> mixed;
  // The mixed table's free slots, in the table's own order.
  std::vector<std::uint16_t> mixed_free;

  friend bool operator==(const ChunkParts&, const ChunkParts&) = default;
};

// Why stored parts cannot be a chunk.
struct CorruptChunk final : ErrorWithSource {
  enum class Kind {
    EmptyPalette,
    PaletteTooLarge,      // len
    MixedTableTooLarge,   // len
    IndexTooNarrow,       // bits, palette
    Indices,              // the BitArrayError is the source
    IndexOutOfRange,      // block, slot, palette
    IndexToFreeSlot,      // block, slot
    RefcountMismatch,     // slot, stored, counted
    DanglingMixedSlot,    // slot, mixed
    NonCanonicalPartial,  // slot
    MixedFreeOutOfRange,  // mixed, len: a free mixed slot beyond the rows
    MixedFreeRepeated,    // mixed: a mixed slot listed as free twice
  };
  Kind kind;
  std::size_t len = 0;
  std::uint8_t bits = 0;
  std::size_t palette = 0;
  std::size_t block = 0;
  std::size_t slot = 0;
  std::uint32_t stored = 0;
  std::uint32_t counted = 0;
  std::uint16_t mixed = 0;

  explicit CorruptChunk(Kind k) : kind(k) {}
  [[nodiscard]] std::string message() const override;
};

class Chunk {
 public:
  // A chunk whose 4096 blocks are Whole(material).
  static Chunk uniform(ChunkPos pos, MaterialId material);

  // Rebuilds a chunk from stored parts, checking every invariant stored data could break.
  static std::expected<Chunk, CorruptChunk> from_parts(ChunkPos pos, ChunkParts parts);
  // The parts as they are: nothing compacted, free entries and freed rows included.
  [[nodiscard]] ChunkParts to_parts() const;

  [[nodiscard]] ChunkPos pos() const { return pos_; }

  // The block at a world position, or none when it lies in another chunk.
  [[nodiscard]] std::optional<BlockView> get_block(BlockPos pos) const;
  // The block at local coordinates (each 0 to 15). A mixed view borrows the chunk's row
  // until the chunk next changes.
  [[nodiscard]] BlockView get_block_local(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    return view_of(entry_at(coords::local_index(x, y, z)));
  }
  // The block at a local block index (x + 16y + 256z).
  [[nodiscard]] BlockView get_block_index(std::uint16_t index) const { return view_of(entry_at(index)); }
  // The 27 cell materials of a block.
  [[nodiscard]] Cells block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    return get_block_local(x, y, z).cells();
  }
  // The material of a world cell, or none when it lies in another chunk.
  [[nodiscard]] std::optional<MaterialId> get_subnode(SubNodePos cell) const;
  // The cached light face mask of a block.
  [[nodiscard]] std::uint8_t permeability_local(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    return entry_at(coords::local_index(x, y, z)).permeability_;
  }
  // True when every block is whole air.
  [[nodiscard]] bool is_all_air() const;

  // Writes a block; it then holds the value in canonical form.
  void set_block_local(std::uint32_t x, std::uint32_t y, std::uint32_t z, const BlockValue& value);
  // Writes one world cell. Fails, changing nothing, with this chunk's position when the cell
  // lies in another chunk.
  std::expected<void, ChunkPos> set_subnode(SubNodePos cell, MaterialId material);
  // Compacts palette, mixed table and index to the entries in use.
  void repack();

  [[nodiscard]] std::span<const PaletteEntry> palette() const { return palette_; }
  // Palette indices of the free entries, reused last first.
  [[nodiscard]] std::span<const std::uint16_t> free_entries() const { return free_; }
  // Per block, in local index order, its palette index.
  [[nodiscard]] const bitpack::BitArray& index() const { return index_; }
  [[nodiscard]] const MixedTable& mixed() const { return mixed_; }
  // The number of palette entries in use.
  [[nodiscard]] std::uint32_t live() const { return live_; }
  // Heap bytes held by the chunk (not counting the Chunk object itself).
  [[nodiscard]] std::size_t heap_bytes() const;

 private:
  Chunk() = default;

  [[nodiscard]] const PaletteEntry& entry_at(std::uint16_t block) const {
    const std::uint32_t k = index_.get(block);
    const PaletteEntry* e = palette_.data() + k;
    if (e >= palette_.data() + palette_.size()) [[unlikely]]
      broken_palette_index(k);
    return *e;
  }
  [[nodiscard]] BlockView view_of(const PaletteEntry& e) const {
    switch (e.kind_) {
      case PaletteEntry::Kind::Whole: return block::Whole{e.material_};
      case PaletteEntry::Kind::Partial: return block::Partial{e.material_, e.data_};
      case PaletteEntry::Kind::Mixed: break;
    }
    if (e.data_ >= mixed_.rows_.size()) [[unlikely]]
      broken_mixed_slot(e.data_);
    return block::MixedView{&mixed_.rows_[e.data_]};
  }
  [[noreturn]] void broken_palette_index(std::uint32_t k) const;
  [[noreturn]] static void broken_mixed_slot(std::uint32_t s);

  // Writes `content` (already canonical; a Mixed one already holds its row) at `block`.
  void write(std::uint16_t block, const BlockContent& content);
  // True when an entry in use other than `except` names mixed slot `s`.
  [[nodiscard]] bool mixed_slot_in_use(std::uint16_t s, std::size_t except) const;

  std::vector<PaletteEntry> palette_;
  std::vector<std::uint16_t> free_;
  bitpack::BitArray index_;
  MixedTable mixed_;
  ChunkPos pos_;
  std::uint32_t live_ = 0;
};

}  // namespace vossik_core::chunk
