/*
 * Implements the chunk's palette storage. A block's index in the BitArray names a PaletteEntry,
 * and a mixed entry also names a row of the MixedTable; reads follow that path to a BlockView.
 * Writes start in set_block_local, which turns the value into its canonical content. write then
 * finds or fills an entry, moves the block's index to it and frees the old entry when its count
 * drops to zero, which can release a mixed row and trigger repack. to_parts copies the storage out
 * as it is, and from_parts checks stored parts before adopting them and recomputes the cached
 * light masks.
 */
#include "core/chunk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "core/fatal.hpp"
#include "core/light/permeability.hpp"

namespace vossik_core::chunk {

namespace {

using Kind = PaletteEntry::Kind;

// Free palette indices are stored as u16, so an index must stay below 65536.
constexpr std::size_t MAX_PALETTE = 65536;

// A content in the palette's own field layout, for comparing without building variants.
struct Packed {
  Kind kind;
  MaterialId material;
  std::uint32_t data;
};

// A Mixed content packs with material AIR, so two mixed contents differ only by their slot in
// data.
Packed pack(const BlockContent& c) {
  switch (c.index()) {
    case 0: return {Kind::Whole, std::get<block::Whole>(c).material, 0};
    case 1: {
      const auto& p = std::get<block::Partial>(c);
      return {Kind::Partial, p.material, p.mask};
    }
    default: return {Kind::Mixed, material::AIR, std::get<block::MixedSlot>(c).slot};
  }
}

std::uint8_t needed_width(std::size_t entries) {
  // With 0 or 1 entries the width is 0: every block reads index 0 and no index words are kept.
  return entries < 2 ? 0 : bitpack::bit_length(static_cast<std::uint32_t>(entries - 1));
}

}  // namespace

// ---- PaletteEntry ----

PaletteEntry::PaletteEntry(const BlockContent& content, std::uint32_t count, std::uint8_t permeability)
    : count_(count), permeability_(permeability) {
  const Packed p = pack(content);
  kind_ = p.kind;
  material_ = p.material;
  data_ = p.data;
}

BlockContent PaletteEntry::content() const {
  switch (kind_) {
    case Kind::Whole: return block::Whole{material_};
    case Kind::Partial: return block::Partial{material_, data_};
    case Kind::Mixed: break;
  }
  // Only Mixed falls out of the switch; its slot is kept widened in data_.
  return block::MixedSlot{static_cast<std::uint16_t>(data_)};
}

bool PaletteEntry::holds(const BlockContent& content) const {
  const Packed p = pack(content);
  // The same field comparison that write uses, so an entry holds a content exactly when write
  // would reuse it.
  return kind_ == p.kind && material_ == p.material && data_ == p.data;
}

// ---- MixedTable ----

std::uint64_t MixedTable::hash(const Cells& cells) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (MaterialId m : cells) {
    // Both bytes of each id are hashed, so ids above 255 still change the hash.
    h = (h ^ static_cast<std::uint8_t>(m & 0xFF)) * 0x100000001b3ull;
    h = (h ^ static_cast<std::uint8_t>(m >> 8)) * 0x100000001b3ull;
  }
  return h;
}

void MixedTable::index() const {
  // Tables built by repack or insert keep the map current; only from_parts leaves it unbuilt.
  if (indexed_) return;
  std::vector<bool> is_free(rows_.size(), false);
  for (std::uint16_t s : free_) is_free[s] = true;
  for (std::size_t m = 0; m < rows_.size(); ++m) {
    // Free rows are skipped because they keep stale cells that must not be found again.
    if (!is_free[m]) by_hash_[hash(rows_[m])] = static_cast<std::uint16_t>(m);
  }
  indexed_ = true;
}

std::optional<std::uint16_t> MixedTable::find(const Cells& cells) const {
  index();
  const auto it = by_hash_.find(hash(cells));
  if (it == by_hash_.end()) return std::nullopt;
  // The cells are compared as well, so a hash collision yields no slot. A row whose hash another
  // row holds in the map is never found, and insert then stores its cells again.
  if (it->second < rows_.size() && rows_[it->second] == cells) return it->second;
  return std::nullopt;
}

std::uint16_t MixedTable::insert(const Cells& cells) {
  // Identical cells share one row, which is why a Mixed content can be looked up by its slot
  // alone.
  if (auto s = find(cells)) return *s;
  std::uint16_t s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
    if (s >= rows_.size()) fatal(fmt::format("mixed free slot {} is beyond the {} rows", s, rows_.size()));
    rows_[s] = cells;
  } else {
    if (rows_.size() >= MAX_ROWS) fatal("a chunk has 4096 blocks, so it cannot need more mixed slots than that");
    s = static_cast<std::uint16_t>(rows_.size());
    rows_.push_back(cells);
  }
  // Overwrites any other row recorded under the same hash; the newest row wins.
  by_hash_[hash(cells)] = s;
  return s;
}

void MixedTable::release(std::uint16_t s) {
  if (s >= rows_.size()) fatal(fmt::format("mixed slot {} released beyond the {} rows", s, rows_.size()));
  // The map is built first so that erasing from it cannot later be undone by a lazy index() that
  // would re-add the row.
  index();
  const auto it = by_hash_.find(hash(rows_[s]));
  // The row's cells stay in place until insert reuses the slot.
  if (it != by_hash_.end() && it->second == s) by_hash_.erase(it);
  free_.push_back(s);
}

std::size_t MixedTable::heap_bytes() const {
  // A std::map node holds the value and three pointers and a colour, rounded by malloc.
  constexpr std::size_t map_node = 48;
  // The map's share is an estimate of 48 bytes per node; the vectors count their capacity, not
  // their size.
  return rows_.capacity() * sizeof(Cells) + free_.capacity() * sizeof(std::uint16_t) + by_hash_.size() * map_node;
}

// ---- CorruptChunk ----

std::string CorruptChunk::message() const {
  switch (kind) {
    case Kind::EmptyPalette: return "chunk palette is empty";
    case Kind::PaletteTooLarge:
      return fmt::format("chunk palette has {} entries, more than the 4096 blocks that could use them", len);
    case Kind::MixedTableTooLarge:
      return fmt::format("mixed table has {} slots, more than a u16 slot index can address", len);
    case Kind::IndexTooNarrow:
      return fmt::format("index width {} cannot address a palette of {} entries", bits, palette);
    case Kind::Indices: return "packed block indices are malformed";
    case Kind::IndexOutOfRange:
      return fmt::format("block {} indexes palette slot {}, but the palette has {} entries", block, slot, palette);
    case Kind::IndexToFreeSlot:
      return fmt::format("block {} indexes palette slot {}, which has no references", block, slot);
    case Kind::RefcountMismatch:
      return fmt::format("palette slot {} claims {} references but {} blocks use it", slot, stored, counted);
    case Kind::DanglingMixedSlot:
      return fmt::format("palette slot {} references mixed slot {}, which is absent or freed", slot, mixed);
    case Kind::NonCanonicalPartial: return fmt::format("palette slot {} holds a non-canonical Partial", slot);
    case Kind::MixedFreeOutOfRange:
      return fmt::format("mixed free list names slot {}, but the mixed table has {} slots", mixed, len);
    case Kind::MixedFreeRepeated: return fmt::format("mixed free list names slot {} more than once", mixed);
  }
  // Reached only for a kind value outside the enum.
  return "chunk is corrupt";
}

// ---- Chunk: reading ----

void Chunk::broken_palette_index(std::uint32_t k) const {
  fatal(fmt::format("block indexes palette slot {} beyond the palette of {} entries", k, palette_.size()));
}

void Chunk::broken_mixed_slot(std::uint32_t s) {
  fatal(fmt::format("palette entry names mixed slot {} beyond the mixed table", s));
}

Chunk Chunk::uniform(ChunkPos pos, MaterialId material) {
  Chunk c;
  // One entry used by all 4096 blocks, with its light mask computed here.
  c.palette_.emplace_back(block::Whole{material}, static_cast<std::uint32_t>(CHUNK_VOLUME),
                          light::permeability(block::Whole{material}));
  // Width 0 because there is one entry; every block reads index 0.
  c.index_ = bitpack::BitArray(0, CHUNK_VOLUME);
  c.pos_ = pos;
  c.live_ = 1;
  return c;
}

std::optional<BlockView> Chunk::get_block(BlockPos pos) const {
  if (pos.chunk() != pos_) return std::nullopt;
  return get_block_index(pos.local_index());
}

std::optional<MaterialId> Chunk::get_subnode(SubNodePos cell) const {
  if (cell.chunk() != pos_) return std::nullopt;
  // The block's view is found first, then the cell is read through it, so whole and partial blocks
  // give their cells without building a row.
  return get_block_index(cell.block().local_index()).cell(cell.cell_index());
}

bool Chunk::is_all_air() const {
  for (const PaletteEntry& e : palette_) {
    // Free entries are ignored. Canonical contents mean that air in use can only be a whole-air
    // entry.
    if (e.count_ > 0 && !(e.kind_ == Kind::Whole && e.material_ == material::AIR)) return false;
  }
  return true;
}

std::size_t Chunk::heap_bytes() const {
  return palette_.capacity() * sizeof(PaletteEntry) + free_.capacity() * sizeof(std::uint16_t) + index_.heap_bytes() +
         mixed_.heap_bytes();
}

// ---- Chunk: writing ----

std::expected<void, ChunkPos> Chunk::set_subnode(SubNodePos cell, MaterialId material) {
  if (cell.chunk() != pos_) return std::unexpected(pos_);
  const std::uint16_t block = cell.block().local_index();
  const std::uint8_t i = cell.cell_index();
  const BlockView view = get_block_index(block);
  // An unchanged cell leaves the palette and its counts untouched.
  if (view.cell(i) == material) return {};
  Cells cells = view.cells();
  cells[i] = material;
  const auto l = coords::local_xyz(block);
  // Passed as Mixed so that set_block_local turns it back into Whole or Partial when it can. For
  // example, filling the last air cell of a stone partial gives Whole stone.
  set_block_local(l.x, l.y, l.z, block::Mixed{cells});
  return {};
}

void Chunk::set_block_local(std::uint32_t x, std::uint32_t y, std::uint32_t z, const BlockValue& value) {
  const std::uint16_t block = coords::local_index(x, y, z);
  switch (value.index()) {
    case 0: write(block, std::get<block::Whole>(value)); return;
    case 1: {
      const auto& p = std::get<block::Partial>(value);
      // Bits above the 27 cells are dropped before the mask is judged. Partial{5, 0x7FFFFFF}
      // becomes Whole{5}, and an air material or an empty mask becomes whole air.
      const std::uint32_t mask = p.mask & block::FULL_MASK;
      if (p.material == material::AIR || mask == 0) {
        write(block, block::Whole{material::AIR});
      } else if (mask == block::FULL_MASK) {
        write(block, block::Whole{p.material});
      } else {
        write(block, block::Partial{p.material, mask});
      }
      return;
    }
    default: break;
  }
  const Cells& cells = std::get<block::Mixed>(value).cells;
  // Walks the cells with a mask of the cells holding the first non-air material. A second,
  // different material switches to a mixed row at once. For example, stone in cells 0 to 3 and air
  // elsewhere gives Partial{stone, 0xF}.
  MaterialId first = material::AIR;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const MaterialId m = cells[i];
    if (m == material::AIR) continue;
    if (first == material::AIR) {
      first = m;
    } else if (m != first) {
      // Truly mixed: the content names the row holding these cells.
      if (mixed_.is_full() && !mixed_.find(cells)) {
        // Rows no entry uses can only come from stored parts; compacting drops them.
        repack();
      }
      write(block, block::MixedSlot{mixed_.insert(cells)});
      return;
    }
    mask |= 1u << i;
  }
  if (first == material::AIR) {
    write(block, block::Whole{material::AIR});
  } else if (mask == block::FULL_MASK) {
    write(block, block::Whole{first});
  } else {
    write(block, block::Partial{first, mask});
  }
}

// Lets write release a row only once no other entry in use names it.
bool Chunk::mixed_slot_in_use(std::uint16_t s, std::size_t except) const {
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    const PaletteEntry& e = palette_[i];
    if (i != except && e.count_ > 0 && e.kind_ == Kind::Mixed && e.data_ == s) return true;
  }
  return false;
}

void Chunk::write(std::uint16_t block, const BlockContent& content) {
  const Packed want = pack(content);
  std::size_t n = palette_.size();
  // Only entries in use are matched. A free entry may still hold an old content, so that content
  // is stored again in a filled entry rather than revived.
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    PaletteEntry& e = palette_[i];
    if (e.count_ > 0 && e.kind_ == want.kind && e.material_ == want.material && e.data_ == want.data) {
      n = i;
      break;
    }
  }
  if (n < palette_.size()) {
    // Counted before the old index is read; when the block already held this entry, the undo below
    // makes the write a no-op.
    ++palette_[n].count_;
  } else {
    // Fill an entry: the last freed one, else a new one at the end.
    PaletteEntry filled(content, 1, 0);
    // The light mask comes from the entry's view, so a Mixed content's row must already be in the
    // table, as insert has done.
    filled.permeability_ = light::permeability(view_of(filled));
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
      // The freed index most recently pushed is reused first.
      palette_[n] = filled;
    } else {
      n = palette_.size();
      if (n >= MAX_PALETTE) fatal("a chunk has 4096 blocks, so its palette cannot exceed 4096 entries");
      const bool was_empty = palette_.empty();
      palette_.push_back(filled);
      const std::uint8_t width = bitpack::bit_length(static_cast<std::uint32_t>(n));
      // Widens the index when the new index needs more bits. For example, at width 1 a third entry
      // at index 2 needs 2 bits.
      if (!was_empty && width > index_.bits_per_entry()) index_ = index_.resized(width);
    }
    ++live_;
  }

  const std::uint32_t o = index_.get(block);
  if (o == n) {
    --palette_[n].count_;
    return;
  }
  // The old index is checked before the block is moved, so a corrupt index cannot be used to reach
  // an entry.
  if (o >= palette_.size()) broken_palette_index(o);
  index_.set(block, static_cast<std::uint32_t>(n));
  PaletteEntry& old = palette_[o];
  if (old.count_ == 0) fatal(fmt::format("palette slot {} lost a block it had no count for", o));
  if (--old.count_ > 0) return;
  // The entry's count reaches zero here. Its row is released unless another entry in use shares
  // the slot.
  if (old.kind_ == Kind::Mixed && !mixed_slot_in_use(old.slot(), o)) mixed_.release(old.slot());
  free_.push_back(static_cast<std::uint16_t>(o));
  --live_;
  // Narrowing happens only through repack. For example, when the live count drops from 3 to 2, one
  // bit is enough and the index is rebuilt.
  if (needed_width(live_) < index_.bits_per_entry()) repack();
}

// Keeps the entries in use in their old order and renumbers them in remap. Each mixed entry is
// given its own row in a new table whose hash map is filled as it goes, so free rows and stale
// rows disappear.
void Chunk::repack() {
  std::vector<PaletteEntry> kept;
  kept.reserve(live_);
  std::vector<std::uint16_t> remap(palette_.size(), 0);
  MixedTable table;
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    const PaletteEntry& e = palette_[i];
    if (e.count_ == 0) continue;
    remap[i] = static_cast<std::uint16_t>(kept.size());
    PaletteEntry copy = e;
    if (e.kind_ == Kind::Mixed) {
      if (e.data_ >= mixed_.rows_.size()) broken_mixed_slot(e.data_);
      const auto s = static_cast<std::uint16_t>(table.rows_.size());
      table.rows_.push_back(mixed_.rows_[e.data_]);
      table.by_hash_[MixedTable::hash(table.rows_.back())] = s;
      copy.data_ = s;
    }
    kept.push_back(copy);
  }
  const std::size_t k = kept.size();
  if (k == 0) fatal("a chunk has no palette entry in use");
  const std::uint8_t width = needed_width(k);
  if (k >= 2) {
    if (width == index_.bits_per_entry()) {
      // Rewritten in place when the width is unchanged; each block is read before it is written.
      for (std::size_t b = 0; b < CHUNK_VOLUME; ++b) index_.set(b, remap[index_.get(b)]);
    } else {
      bitpack::BitArray fresh(width, CHUNK_VOLUME);
      for (std::size_t b = 0; b < CHUNK_VOLUME; ++b) fresh.set(b, remap[index_.get(b)]);
      index_ = std::move(fresh);
    }
  } else if (index_.bits_per_entry() != 0) {
    // With one entry left, the index goes to width 0 and every block reads entry 0.
    index_ = bitpack::BitArray(0, CHUNK_VOLUME);
  }
  palette_ = std::move(kept);
  free_.clear();
  // Both free lists become empty because every kept entry and row is in use.
  free_.shrink_to_fit();
  mixed_ = std::move(table);
  live_ = static_cast<std::uint32_t>(k);
}

// ---- Parts ----

ChunkParts Chunk::to_parts() const {
  ChunkParts parts;
  parts.palette.reserve(palette_.size());
  // Free entries go out with count 0 and whatever content they last held.
  for (const PaletteEntry& e : palette_) parts.palette.push_back({e.content(), e.count_});
  parts.bits_per_entry = index_.bits_per_entry();
  parts.words.assign(index_.words().begin(), index_.words().end());
  parts.mixed = mixed_.rows_;
  parts.mixed_free = mixed_.free_;
  return parts;
}

std::expected<Chunk, CorruptChunk> Chunk::from_parts(ChunkPos pos, ChunkParts parts) {
  using K = CorruptChunk::Kind;
  const std::size_t n = parts.palette.size();
  if (n == 0) return std::unexpected(CorruptChunk(K::EmptyPalette));
  if (n > CHUNK_VOLUME) {
    CorruptChunk e(K::PaletteTooLarge);
    e.len = n;
    return std::unexpected(e);
  }
  // The check asks for enough width to reach the highest index. A single entry may be stored at
  // any width.
  if (n >= 2 && parts.bits_per_entry < needed_width(n)) {
    CorruptChunk e(K::IndexTooNarrow);
    e.bits = parts.bits_per_entry;
    e.palette = n;
    return std::unexpected(e);
  }
  // The BitArray checks the words itself; its error becomes the cause of Indices.
  auto index = bitpack::BitArray::from_parts(parts.bits_per_entry, CHUNK_VOLUME, std::move(parts.words));
  if (!index) {
    CorruptChunk e(K::Indices);
    e.set_cause(share_error(index.error()));
    return std::unexpected(e);
  }

  // The mixed table: rows and free list adopted as they are, but a free slot must name a row
  // and be listed once, so that reusing it can neither write outside the rows nor hand one
  // row to two contents.
  const std::size_t rows = parts.mixed.size();
  if (rows > MixedTable::MAX_ROWS) {
    CorruptChunk e(K::MixedTableTooLarge);
    e.len = rows;
    return std::unexpected(e);
  }
  // Most stored tables free nothing: then no slot needs looking up.
  std::vector<bool> is_free;
  // When nothing is free, is_free stays empty, and the mixed check below tests emptiness before
  // indexing it.
  if (!parts.mixed_free.empty()) is_free.assign(rows, false);
  for (std::uint16_t s : parts.mixed_free) {
    if (s >= rows) {
      CorruptChunk e(K::MixedFreeOutOfRange);
      e.mixed = s;
      e.len = rows;
      return std::unexpected(e);
    }
    if (is_free[s]) {
      CorruptChunk e(K::MixedFreeRepeated);
      e.mixed = s;
      return std::unexpected(e);
    }
    is_free[s] = true;
  }
  MixedTable table;
  // The hash map is built on the first find, insert or release.
  table.indexed_ = false;

  // The palette in one pass: each entry packed, checked and given its face mask, which is
  // the mask of its filled cells, found without a branch on its kind. The rows are read in
  // place; a slot beyond them reads no cells (it is refused just before).
  static constexpr Cells NO_CELLS{};
  std::vector<PaletteEntry> palette;
  palette.reserve(n);
  std::vector<std::uint16_t> free_entries;
  std::uint32_t live = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& entry = parts.palette[i];
    // Free entries are kept unchecked with a light mask of 0. Their indices, in ascending order,
    // become the free list, so the highest index is reused first.
    PaletteEntry& e = palette.emplace_back(entry.content, entry.count, 0);
    if (entry.count == 0) {
      free_entries.push_back(static_cast<std::uint16_t>(i));
      continue;
    }
    ++live;
    const bool mixed = e.kind_ == Kind::Mixed;
    if (e.kind_ == Kind::Partial) {
      // These forms are refused because set_block_local would store them as Whole: an air
      // material, an empty mask, or a mask of all 27 cells or more.
      if (e.material_ == material::AIR || e.data_ == 0 || e.data_ >= block::FULL_MASK) {
        CorruptChunk err(K::NonCanonicalPartial);
        err.slot = i;
        return std::unexpected(err);
      }
    } else if (mixed) {
      if (e.data_ >= rows || (!is_free.empty() && is_free[e.data_])) {
        CorruptChunk err(K::DanglingMixedSlot);
        err.slot = i;
        err.mixed = static_cast<std::uint16_t>(e.data_);
        return std::unexpected(err);
      }
    }
    // Every entry computes both values and the ternaries pick one. A non-mixed entry reads the
    // empty row, and the check above guarantees that a mixed entry's slot is within the rows.
    const std::uint32_t of_row = light::filled_cells(mixed ? parts.mixed[e.data_] : NO_CELLS);
    const std::uint32_t solid =
        e.material_ == material::AIR ? 0 : (e.kind_ == Kind::Whole ? block::FULL_MASK : e.data_);
    e.permeability_ = light::open_faces(mixed ? of_row : solid);
  }

  // Count the references in one pass over the packed words. Only when that shows a block
  // naming a slot beyond the palette or a free slot are the blocks walked one by one, to
  // name the first such block.
  std::array<std::uint32_t, CHUNK_VOLUME> tally_store;
  // n is at most CHUNK_VOLUME, checked above, so the tally fits in the stack array.
  const std::span<std::uint32_t> tally(tally_store.data(), n);
  std::fill(tally.begin(), tally.end(), 0u);
  bool clean = index->count_into(tally) == 0;
  // Also fails when a free entry (stored count 0) received references.
  for (std::size_t i = 0; i < n && clean; ++i) clean = parts.palette[i].count != 0 || tally[i] == 0;
  if (!clean) {
    for (std::size_t b = 0; b < CHUNK_VOLUME; ++b) {
      const std::uint32_t k = index->get(b);
      if (k >= n) {
        CorruptChunk e(K::IndexOutOfRange);
        e.block = b;
        e.slot = k;
        e.palette = n;
        return std::unexpected(e);
      }
      if (parts.palette[k].count == 0) {
        CorruptChunk e(K::IndexToFreeSlot);
        e.block = b;
        e.slot = k;
        return std::unexpected(e);
      }
    }
    // Reaching this line means the tally and the block walk disagree about the same index.
    fatal("the block count found a bad palette index that the block walk did not");
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Now that every reference is in range, each stored count must equal the tally exactly.
    if (parts.palette[i].count != tally[i]) {
      CorruptChunk e(K::RefcountMismatch);
      e.slot = i;
      e.stored = parts.palette[i].count;
      e.counted = tally[i];
      return std::unexpected(e);
    }
  }

  Chunk c;
  c.pos_ = pos;
  c.live_ = live;
  c.index_ = std::move(*index);
  // Rows and free slots are adopted as they are, so to_parts gives the same parts back.
  table.rows_ = std::move(parts.mixed);
  table.free_ = std::move(parts.mixed_free);
  c.mixed_ = std::move(table);
  c.palette_ = std::move(palette);
  c.free_ = std::move(free_entries);
  return c;
}

}  // namespace vossik_core::chunk
