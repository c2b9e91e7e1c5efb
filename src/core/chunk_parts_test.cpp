// Rebuilding chunks from stored parts: every refusal, in the order the checks run, and
// damaged parts that must never crash or yield a chunk that breaks on a later write.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/chunk.hpp"
#include "core/chunk_test_support.hpp"

namespace vossik_core::chunk {
namespace {

using block::MixedSlot;
using block::Partial;
using block::Whole;
using testing::broken_invariant;
using Kind = CorruptChunk::Kind;

// Material ids shared by these tests; id 0 is the air entry, as the Whole{0} entries in base and
// the air writes below use it.
constexpr MaterialId STONE = 2, DIRT = 3, GLASS = 4;

// A block of 27 cells that all hold m, which canonical storage keeps as a Whole entry.
Cells cells_of(MaterialId m) {
  Cells c;
  c.fill(m);
  return c;
}

// All cells a except cell 0, which holds b; row(STONE, GLASS) is 26 stone cells and one glass, so
// it can only be stored as a mixed row.
Cells row(MaterialId a, MaterialId b) {
  Cells c = cells_of(a);
  c[0] = b;
  return c;
}

// Words of a 4096-entry index of the given width holding `at(block)`.
std::vector<std::uint64_t> words_for(std::uint8_t width, const std::function<std::uint32_t(std::size_t)>& at) {
  // The packed array is built at the given width and its raw words are copied out, so a test can
  // hand from_parts any index it likes; at width 2 the 4096 entries take 8192 bits, which is 128
  // words.
  bitpack::BitArray a(width, 4096);
  for (std::size_t b = 0; b < 4096; ++b) a.set(b, at(b));
  return {a.words().begin(), a.words().end()};
}

// Three entries in use and one free, two mixed rows of which one is freed:
// block 0 is stone, block 1 mixed row 0, every other block air; entry 3 is free.
ChunkParts base() {
  // Entry counts are 4094 + 1 + 1 + 0 = 4096, one per block, and entry 3's zero count is what
  // makes it free.
  ChunkParts p;
  p.palette = {{Whole{0}, 4094}, {Whole{STONE}, 1}, {MixedSlot{0}, 1}, {Whole{DIRT}, 0}};
  // Two bits address indices 0 to 3, the narrowest width that reaches all four entries.
  p.bits_per_entry = 2;
  // Block 0 points at entry 1 (stone), block 1 at entry 2 (mixed row 0), and all others at entry 0
  // (air).
  p.words = words_for(2, [](std::size_t b) { return b == 0 ? 1u : b == 1 ? 2u : 0u; });
  p.mixed = {row(STONE, GLASS), row(DIRT, GLASS)};
  // Row 1 is listed free while no entry names it; naming it from an entry is what the
  // DanglingMixedSlot case tests.
  p.mixed_free = {1};
  return p;
}

// Untouched base parts are accepted: live counts the three entries in use and not the free one,
// block (1,0,0) is block 1 and reads mixed row 0, and to_parts gives back the same parts, free
// entry and freed row included.
TEST(ChunkParts, BaseIsAccepted) {
  auto c = Chunk::from_parts({1, 2, 3}, base());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(broken_invariant(*c, false), "");
  EXPECT_EQ(c->pos(), ChunkPos(1, 2, 3));
  EXPECT_EQ(c->live(), 3u);
  EXPECT_EQ(c->get_block_local(1, 0, 0).cells(), row(STONE, GLASS));
  EXPECT_EQ(c->to_parts(), base());
}

// Each damage also breaks something that a later check would catch, so the expected kind shows
// which check runs first; the first case, for example, has both an empty palette and a width of
// 40.
TEST(ChunkParts, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(ChunkParts&)> damage;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"empty palette, whatever else",
       [](ChunkParts& p) {
         p.palette.clear();
         p.bits_per_entry = 40;
       },
       Kind::EmptyPalette, "chunk palette is empty"},
      {"palette beyond 4096 before the width",
       [](ChunkParts& p) {
         // 4097 entries also need a width above 2, so getting PaletteTooLarge shows that the
         // palette size is checked before the width.
         p.palette.resize(4097, {Whole{0}, 0});
       },
       Kind::PaletteTooLarge, "chunk palette has 4097 entries, more than the 4096 blocks that could use them"},
      {"width too narrow before the words are looked at",
       [](ChunkParts& p) {
         // One bit addresses only two entries. Three words is also the wrong count, but the width
         // is refused first.
         p.bits_per_entry = 1;
         p.words = {1, 2, 3};
       },
       Kind::IndexTooNarrow, "index width 1 cannot address a palette of 4 entries"},
      {"word count", [](ChunkParts& p) { p.words.pop_back(); }, Kind::Indices, "packed block indices are malformed"},
      {"width above 16",
       [](ChunkParts& p) {
         // 64 × 17 words is exactly 4096 × 17 bits, so the word count is right and only the width
         // limit of 16 rejects it; that limit is reported as Indices, like a bad word count.
         p.bits_per_entry = 17;
         p.words.resize(64 * 17);
       },
       Kind::Indices, "packed block indices are malformed"},
      {"mixed table beyond u16 slots before the palette checks",
       [](ChunkParts& p) {
         // A u16 slot index reaches 0 to 65535, so 65537 rows is one too many. The non-canonical
         // Partial added at slot 1 would fail a palette check, and this case shows the table size
         // is checked first.
         p.mixed.resize(65537);
         p.palette[1].content = Partial{0, 1};
       },
       Kind::MixedTableTooLarge, "mixed table has 65537 slots, more than a u16 slot index can address"},
      {"free mixed slot beyond the rows",
       [](ChunkParts& p) {
         // The table has rows 0 and 1, so slot 2 is out of range even though slot 1 is valid.
         p.mixed_free = {1, 2};
       },
       Kind::MixedFreeOutOfRange, "mixed free list names slot 2, but the mixed table has 2 slots"},
      {"free mixed slot listed twice",
       [](ChunkParts& p) {
         p.mixed_free = {1, 1};
       },
       Kind::MixedFreeRepeated, "mixed free list names slot 1 more than once"},
      {"partial of air",
       [](ChunkParts& p) {
         // Material 0 is air, and a partial of air is stored as Whole air, so this form never
         // occurs in canonical parts.
         p.palette[1].content = Partial{0, 1};
       },
       Kind::NonCanonicalPartial, "palette slot 1 holds a non-canonical Partial"},
      {"partial with an empty mask",
       [](ChunkParts& p) {
         p.palette[1].content = Partial{STONE, 0};
       },
       Kind::NonCanonicalPartial, "palette slot 1 holds a non-canonical Partial"},
      {"partial with a full mask",
       [](ChunkParts& p) {
         // 0x7FFFFFF sets all 27 cell bits, a full block, which canonical form stores as Whole.
         p.palette[1].content = Partial{STONE, 0x7FFFFFF};
       },
       Kind::NonCanonicalPartial, "palette slot 1 holds a non-canonical Partial"},
      {"partial with bits above 26",
       [](ChunkParts& p) {
         // 0x8000001 sets bit 27, above cells 0 to 26, along with cell 0.
         p.palette[1].content = Partial{STONE, 0x8000001};
       },
       Kind::NonCanonicalPartial, "palette slot 1 holds a non-canonical Partial"},
      {"mixed entry naming a freed row", [](ChunkParts& p) { p.palette[2].content = MixedSlot{1}; },
       Kind::DanglingMixedSlot, "palette slot 2 references mixed slot 1, which is absent or freed"},
      {"mixed entry naming an absent row, before the blocks are counted",
       [](ChunkParts& p) {
         // Slot 9 lies beyond the two rows. The wrong count of 7 on entry 0 would fail the
         // refcount check, so getting DanglingMixedSlot shows that check runs earlier.
         p.palette[2].content = MixedSlot{9};
         p.palette[0].count = 7;
       },
       Kind::DanglingMixedSlot, "palette slot 2 references mixed slot 9, which is absent or freed"},
      {"block beyond the palette",
       [](ChunkParts& p) {
         // Dropping entry 3 leaves three entries, still at width 2, so block 5 can index slot 3,
         // which no longer exists.
         p.palette.pop_back();
         p.words = words_for(2, [](std::size_t b) { return b == 0 ? 1u : b == 1 ? 2u : b == 5 ? 3u : 0u; });
       },
       Kind::IndexOutOfRange, "block 5 indexes palette slot 3, but the palette has 3 entries"},
      {"block naming a free entry",
       [](ChunkParts& p) {
         // Entry 3 has count 0. Block 9 also leaves entry 0 with 4093 blocks against a stored
         // 4094, yet IndexToFreeSlot is what gets reported.
         p.words = words_for(2, [](std::size_t b) { return b == 0 ? 1u : b == 1 ? 2u : b == 9 ? 3u : 0u; });
       },
       Kind::IndexToFreeSlot, "block 9 indexes palette slot 3, which has no references"},
      {"stored count differs from the blocks", [](ChunkParts& p) { p.palette[0].count = 4095; }, Kind::RefcountMismatch,
       "palette slot 0 claims 4095 references but 4094 blocks use it"},
  };
  // Every case starts from a fresh base(), so only its own damage is present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkParts p = base();
    c.damage(p);
    auto got = Chunk::from_parts({0, 0, 0}, p);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    // Only Indices refusals carry a cause; each other kind has no source.
    EXPECT_EQ(got.error().source() != nullptr, c.kind == Kind::Indices);
  }
}

TEST(ChunkParts, RefusalFields) {
  ChunkParts p = base();
  // A width-2 index of 4096 entries needs 128 words; 127 is refused, and the bit array's error is
  // chained as the cause.
  p.words.resize(127);
  auto e = Chunk::from_parts({}, p);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(display_chain(e.error()),
            "packed block indices are malformed\n  caused by: expected 128 packed words, found 127");
  const auto* cause = dynamic_cast<const bitpack::BitArrayError*>(e.error().source());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind, bitpack::BitArrayError::Kind::WrongWordCount);

  ChunkParts q = base();
  // The refusal carries the slot, the stored count and the counted number of blocks as separate
  // fields, alongside its message.
  q.palette[0].count = 1;
  auto r = Chunk::from_parts({}, q);
  EXPECT_EQ(r.error().slot, 0u);
  EXPECT_EQ(r.error().stored, 1u);
  EXPECT_EQ(r.error().counted, 4094u);
}

// A single entry covering all 4096 blocks needs width 0 and no words, but its stored count must
// still be exactly 4096.
TEST(ChunkParts, SingleEntryPalettes) {
  ChunkParts p;
  p.palette = {{Whole{STONE}, 4096}};
  auto ok = Chunk::from_parts({}, p);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->index().bits_per_entry(), 0);
  EXPECT_EQ(broken_invariant(*ok), "");

  p.palette[0].count = 4095;
  auto bad = Chunk::from_parts({}, p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "palette slot 0 claims 4095 references but 4096 blocks use it");

  // An over-wide index is allowed, and narrows on the next write that lets it.
  ChunkParts wide;
  wide.palette = {{Whole{STONE}, 4096}};
  wide.bits_per_entry = 1;
  wide.words.assign(64, 0);
  auto w = Chunk::from_parts({}, wide);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->index().bits_per_entry(), 1);
  EXPECT_EQ(broken_invariant(*w, false), "");
  // Dirt adds a second entry, which still fits width 1; writing stone back releases that entry,
  // leaving one in use, and that write narrows the index to 0.
  w->set_block_local(0, 0, 0, Whole{DIRT});
  w->set_block_local(0, 0, 0, Whole{STONE});
  EXPECT_EQ(w->index().bits_per_entry(), 0);
  EXPECT_EQ(broken_invariant(*w), "");
}

// Entries with count 0 are accepted whatever they hold, even a full-mask Partial or mixed slot 500
// in an empty table. from_parts returns them as free entries 1 and 3, and block 7 is the only
// stone block.
TEST(ChunkParts, FreeEntriesAreNotExaminedAndComeBackFree) {
  ChunkParts p;
  p.palette = {{Whole{0}, 4095}, {Partial{STONE, 0x7FFFFFF}, 0}, {Whole{STONE}, 1}, {MixedSlot{500}, 0}};
  p.bits_per_entry = 2;
  p.words = words_for(2, [](std::size_t b) { return b == 7 ? 2u : 0u; });
  auto c = Chunk::from_parts({}, p);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(std::vector<std::uint16_t>(c->free_entries().begin(), c->free_entries().end()),
            (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(broken_invariant(*c, false), "");
  // The highest free entry is reused first.
  c->set_block_local(1, 0, 0, Whole{DIRT});
  EXPECT_EQ(c->palette()[3].content(), BlockContent(Whole{DIRT}));
  EXPECT_EQ(c->palette()[3].permeability(), 0);
  EXPECT_EQ(broken_invariant(*c, false), "");
}

// The rows of a rebuilt table are looked up by their cells on the first write that needs
// them: a row in use is shared, a freed one is not found, and of two equal rows in use the
// later one is named.
TEST(ChunkParts, ARebuiltTableFindsItsRowsOnFirstWrite) {
  auto c = Chunk::from_parts({}, base());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->mixed().find(row(STONE, GLASS)), 0);
  EXPECT_EQ(c->mixed().find(row(DIRT, GLASS)), std::nullopt);  // row 1 is free
  // Writing the cells of row 0 at block 5 reuses entry 2, raising its count from 1 to 2. No row or
  // entry is added, and row 1 stays free.
  c->set_block_local(5, 0, 0, block::Mixed{row(STONE, GLASS)});
  EXPECT_EQ(c->mixed().rows().size(), 2u);
  EXPECT_EQ(c->mixed().free_slots(), std::vector<std::uint16_t>{1});
  EXPECT_EQ(c->palette()[2].count(), 2u);
  EXPECT_EQ(broken_invariant(*c, false), "");

  ChunkParts twins = base();
  // Two entries in use name two identical rows, a state the checks accept.
  twins.palette = {{Whole{0}, 4094}, {MixedSlot{0}, 1}, {MixedSlot{1}, 1}};
  twins.mixed = {row(STONE, GLASS), row(STONE, GLASS)};
  twins.mixed_free.clear();
  auto t = Chunk::from_parts({}, twins);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->mixed().find(row(STONE, GLASS)), 1);
}

// Two entries in use naming one row pass the checks; releasing one must not free the row
// while the other still shows it.
TEST(ChunkParts, TwinEntriesNeverLoseTheirSharedRow) {
  ChunkParts p;
  // Six entries in use, so that losing one leaves the width (and the rows) as they are.
  p.palette = {{Whole{0}, 4091},  {MixedSlot{0}, 1}, {MixedSlot{0}, 1},
               {Whole{STONE}, 1}, {Whole{DIRT}, 1},  {Whole{GLASS}, 1}};
  p.bits_per_entry = 3;
  // Blocks 0 to 4 take entries 1 to 5 and the rest take air, so the counts are 4091 + 5 × 1 =
  // 4096; three bits hold the six entries.
  p.words = words_for(3, [](std::size_t b) { return b < 5 ? static_cast<std::uint32_t>(b + 1) : 0u; });
  p.mixed = {row(STONE, GLASS)};
  auto c = Chunk::from_parts({}, p);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  c->set_block_local(0, 0, 0, Whole{0});  // entry 1 gone; entry 2 still names row 0
  ASSERT_EQ(c->index().bits_per_entry(), 3);
  EXPECT_TRUE(c->mixed().free_slots().empty());
  c->set_block_local(5, 0, 0, block::Mixed{row(DIRT, GLASS)});  // a new row, not row 0
  // Block 1 still uses entry 2 and so row 0. Had releasing entry 1 freed row 0, the new row would
  // have taken slot 0 and this read would show dirt.
  EXPECT_EQ(c->get_block_local(1, 0, 0).cells(), row(STONE, GLASS));
  EXPECT_EQ(c->get_block_local(5, 0, 0).cells(), row(DIRT, GLASS));
  EXPECT_EQ(broken_invariant(*c, false), "");
}

// A stored mixed table can fill every u16 slot with rows no block uses; a new mixed block
// must then compact the table instead of stopping the program.
TEST(ChunkParts, FullMixedTableMakesRoomByRepacking) {
  ChunkParts p;
  // Only slot 70 is in use; the other 65535 rows belong to no block but are not listed as free.
  p.palette = {{Whole{0}, 4095}, {MixedSlot{70}, 1}};
  p.bits_per_entry = 1;
  p.words = words_for(1, [](std::size_t b) { return b == 3 ? 1u : 0u; });
  p.mixed.resize(65536);
  // Row i keeps i in cell 0, so no two of the 65536 rows are equal.
  for (std::size_t i = 0; i < p.mixed.size(); ++i) p.mixed[i] = row(STONE, static_cast<MaterialId>(i));
  auto c = Chunk::from_parts({}, p);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Every u16 slot is taken and none is free, so storing this new mixed block requires the table
  // to be compacted first.
  c->set_block_local(9, 0, 0, block::Mixed{row(DIRT, GLASS)});
  EXPECT_EQ(c->get_block_local(9, 0, 0).cells(), row(DIRT, GLASS));
  EXPECT_EQ(c->get_block_local(3, 0, 0).cells(), row(STONE, 70));
  // After compaction only the row in use and the new row remain, and block 3 still reads its old
  // cells under the new numbering.
  EXPECT_EQ(c->mixed().rows().size(), 2u);
  EXPECT_EQ(broken_invariant(*c), "");
}

// Damaged parts: refused, or a chunk that holds together and keeps taking writes that read
// back as written.
TEST(ChunkParts, DamagedPartsNeverCrash) {
  // A fixed seed makes every round repeat the same way on each run.
  std::mt19937 rng(42);
  // A value in [0, n), taken by modulo.
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // A valid starting point with a bit of everything.
  Chunk src = Chunk::uniform({}, 0);
  for (int i = 0; i < 300; ++i) {
    const auto b = static_cast<std::uint16_t>(pick(4096));
    const auto l = coords::local_xyz(b);
    switch (pick(3)) {
      case 0: src.set_block_local(l.x, l.y, l.z, Whole{static_cast<MaterialId>(pick(6))}); break;
      // Any 27-bit mask over materials 0 to 5, so the source holds partials as well as blocks that
      // normalise to Whole.
      case 1: src.set_block_local(l.x, l.y, l.z, Partial{static_cast<MaterialId>(pick(6)), pick(1u << 27)}); break;
      default: src.set_block_local(l.x, l.y, l.z, block::Mixed{row(STONE, static_cast<MaterialId>(pick(5)))});
    }
  }
  // Air writes over random blocks can release entries and rows, so the parts can include free
  // entries and freed rows.
  for (int i = 0; i < 40; ++i) {
    const auto l = coords::local_xyz(static_cast<std::uint16_t>(pick(4096)));
    src.set_block_local(l.x, l.y, l.z, Whole{0});
  }
  const ChunkParts good = src.to_parts();
  int accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    ChunkParts p = good;
    // One to three damages per round, each chosen from nine kinds below.
    for (int n = 1 + static_cast<int>(pick(3)); n > 0; --n) {
      switch (pick(9)) {
        case 0:
          if (!p.palette.empty()) p.palette.pop_back();
          break;
        case 1: p.palette.push_back({Whole{static_cast<MaterialId>(pick(9))}, pick(3)}); break;
        case 2:
          if (!p.palette.empty()) {
            auto& e = p.palette[pick(static_cast<std::uint32_t>(p.palette.size()))];
            switch (pick(3)) {
              case 0: e.content = Whole{static_cast<MaterialId>(pick(9))}; break;
              case 1:
                e.content =
                    Partial{static_cast<MaterialId>(pick(3)), pick(2) ? static_cast<std::uint32_t>(rng()) : pick(8)};
                break;
              default:
                // The slot ranges up to the table size plus one, so it can name a row that does
                // not exist.
                e.content = MixedSlot{static_cast<std::uint16_t>(pick(static_cast<std::uint32_t>(p.mixed.size()) + 2))};
            }
          }
          break;
        case 3:
          if (!p.palette.empty()) {
            auto& e = p.palette[pick(static_cast<std::uint32_t>(p.palette.size()))];
            // Either nudged by −1, 0 or +1, where −1 on a zero count wraps around as an unsigned
            // value, or replaced by a random 32-bit count.
            e.count = pick(2) ? e.count + pick(3) - 1 : static_cast<std::uint32_t>(rng());
          }
          break;
        // Widths 0 to 19, including the values above the limit of 16.
        case 4: p.bits_per_entry = static_cast<std::uint8_t>(pick(20)); break;
        case 5:
          if (!p.words.empty())
            p.words[pick(static_cast<std::uint32_t>(p.words.size()))] ^= std::uint64_t{1} << pick(64);
          break;
        // Either one word too many, or a multiple of 64 from 0 to 1024, which can be right for
        // some other width.
        case 6: p.words.resize(pick(2) ? p.words.size() + 1 : 64u * pick(17)); break;
        case 7:
          // Slots run up to the table size plus two, so free-list entries can be out of range or
          // repeated.
          p.mixed_free.push_back(static_cast<std::uint16_t>(pick(static_cast<std::uint32_t>(p.mixed.size()) + 3)));
          break;
        default:
          if (!p.mixed.empty()) p.mixed.pop_back();
          break;
      }
    }
    auto c = Chunk::from_parts({0, 0, 0}, p);
    // A refused round must still explain itself with a non-empty message.
    if (!c) {
      EXPECT_FALSE(c.error().message().empty());
      continue;
    }
    ++accepted;
    ASSERT_EQ(broken_invariant(*c, false), "") << round;
    // The model records the accepted chunk's cells, so the writes that follow can be checked
    // against it.
    std::vector<Cells> model(4096);
    for (std::uint16_t b = 0; b < 4096; ++b) model[b] = c->get_block_index(b).cells();
    for (int w = 0; w < 60; ++w) {
      const auto b = static_cast<std::uint16_t>(pick(4096));
      const auto l = coords::local_xyz(b);
      // Whole materials 0 to 3, or mixed rows of two materials that can collapse to Whole or
      // Partial when they match or include air.
      BlockValue v =
          pick(2) ? BlockValue(Whole{static_cast<MaterialId>(pick(4))})
                  : BlockValue(block::Mixed{row(static_cast<MaterialId>(pick(4)), static_cast<MaterialId>(pick(5)))});
      c->set_block_local(l.x, l.y, l.z, v);
      model[b] = v.cells();
    }
    ASSERT_EQ(broken_invariant(*c, false), "") << round;
    for (std::uint16_t b = 0; b < 4096; ++b) ASSERT_EQ(c->get_block_index(b).cells(), model[b]) << round;
  }
  // Over 50 of the 1500 rounds must be accepted, so the write path after a rebuild is actually
  // exercised.
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace vossik_core::chunk
