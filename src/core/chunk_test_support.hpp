// Test helper: checks every invariant a chunk promises, reporting the first broken one.
#pragma once

#include <set>
#include <unordered_set>
#include <string>

#include <fmt/format.h>

#include "core/chunk.hpp"
#include "core/light/permeability.hpp"

namespace vossik_core::chunk::testing {

// Empty when the chunk holds together; otherwise what is wrong. `from_writes` adds the
// promises of a chunk built only by writes (canonical contents, the narrowest index).
inline std::string broken_invariant(const Chunk& c, bool from_writes = true) {
  const auto palette = c.palette();
  if (palette.empty()) return "empty palette";
  // The number of blocks naming each palette entry, compared below with the count each entry
  // caches.
  std::vector<std::uint32_t> tally(palette.size(), 0);
  for (std::size_t b = 0; b < CHUNK_VOLUME; ++b) {
    const auto k = c.index().get(b);
    // Checked before counting, so a bad index is reported instead of writing past the tally.
    if (k >= palette.size()) return fmt::format("block {} indexes {} beyond the palette", b, k);
    ++tally[k];
  }
  std::uint32_t live = 0;
  std::set<std::uint16_t> free_expected;
  std::unordered_set<std::uint64_t> contents;
  std::set<std::uint16_t> mixed_free(c.mixed().free_slots().begin(), c.mixed().free_slots().end());
  // A set shorter than the list means some slot is listed twice.
  if (mixed_free.size() != c.mixed().free_slots().size()) return "mixed free list repeats a slot";
  for (auto s : mixed_free)
    if (s >= c.mixed().rows().size()) return fmt::format("mixed free slot {} beyond the rows", s);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const PaletteEntry& e = palette[i];
    if (e.count() != tally[i]) return fmt::format("entry {} counts {} but {} blocks use it", i, e.count(), tally[i]);
    // An entry that no block uses must be on the free list; none of its other fields are checked.
    if (e.count() == 0) {
      free_expected.insert(static_cast<std::uint16_t>(i));
      continue;
    }
    ++live;
    // Kind, material and data word are packed into one number, so entries with equal contents give
    // equal keys in `contents`.
    const std::uint64_t key = (std::uint64_t{static_cast<std::uint8_t>(e.kind())} << 48) |
                              (std::uint64_t{e.material()} << 32) | e.mask();  // mask() is the raw data word
    // Stored parts may hold twin entries (the same content twice); writes never make them.
    if (from_writes && !contents.insert(key).second) return fmt::format("entry {} repeats the content of another", i);
    if (e.kind() == PaletteEntry::Kind::Mixed) {
      if (e.slot() >= c.mixed().rows().size()) return fmt::format("entry {} names absent row {}", i, e.slot());
      if (mixed_free.contains(e.slot())) return fmt::format("entry {} names freed row {}", i, e.slot());
      // Looking the row up by its cells must lead back to this very slot.
      if (from_writes && c.mixed().find(c.mixed().rows()[e.slot()]) != e.slot())
        return fmt::format("row {} of entry {} is not found by its cells", e.slot(), i);
    }
    // Rebuilds the block this entry stands for, so that its permeability can be computed afresh
    // and compared with the cached value.
    const block::BlockView view = [&]() -> block::BlockView {
      switch (e.kind()) {
        case PaletteEntry::Kind::Whole: return block::Whole{e.material()};
        case PaletteEntry::Kind::Partial: return block::Partial{e.material(), e.mask()};
        default: return block::MixedView{&c.mixed().rows()[e.slot()]};
      }
    }();
    if (e.permeability() != light::permeability(view)) return fmt::format("entry {} caches a stale permeability", i);
    if (from_writes) {
      // A canonical Partial is neither air nor an empty or full mask; those contents belong in
      // other forms.
      if (e.kind() == PaletteEntry::Kind::Partial &&
          (e.material() == material::AIR || e.mask() == 0 || e.mask() >= block::FULL_MASK))
        return fmt::format("entry {} is a non-canonical Partial", i);
      if (e.kind() == PaletteEntry::Kind::Mixed) {
        std::set<MaterialId> distinct;
        for (auto m : c.mixed().rows()[e.slot()])
          if (m != material::AIR) distinct.insert(m);
        if (distinct.size() < 2) return fmt::format("entry {} is a Mixed of fewer than two materials", i);
      }
    }
  }
  // Two entries in use never share a row.
  std::set<std::uint16_t> rows_in_use;
  for (const auto& e : palette) {
    // Only entries in use count, since freed entries may still name their old rows.
    if (from_writes && e.count() > 0 && e.kind() == PaletteEntry::Kind::Mixed && !rows_in_use.insert(e.slot()).second)
      return fmt::format("two entries share row {}", e.slot());
  }
  if (live != c.live()) return fmt::format("live is {} but {} entries are in use", c.live(), live);
  std::set<std::uint16_t> free_listed(c.free_entries().begin(), c.free_entries().end());
  if (free_listed.size() != c.free_entries().size() || free_listed != free_expected)
    return "free list differs from the entries without blocks";
  const auto width = c.index().bits_per_entry();
  // The bit width for indexes 0..n-1: one entry needs 0 bits, and five need bit_length(4) = 3.
  const auto needs = [](std::size_t n) { return n < 2 ? 0 : bitpack::bit_length(static_cast<std::uint32_t>(n - 1)); };
  if (width < needs(palette.size())) return fmt::format("width {} too narrow for {} entries", width, palette.size());
  // A chunk built by writes keeps its index at the width its live entries need, not the width of
  // the whole palette.
  if (from_writes && width != needs(live))
    return fmt::format("width {} is not the narrowest for {} entries", width, live);
  // The index holds 64 words for each bit of width.
  if (c.index().words().size() != 64u * width) return "index word count does not match its width";
  bool all_air = true;
  for (const auto& e : palette)
    if (e.count() > 0 && !(e.kind() == PaletteEntry::Kind::Whole && e.material() == material::AIR)) all_air = false;
  if (c.is_all_air() != all_air) return "is_all_air is wrong";
  return {};
}

}  // namespace vossik_core::chunk::testing
