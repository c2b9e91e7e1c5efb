/*
 * Tests the entity record format, the migration of older record layouts, and how WorldDb stores
 * and loads entity rows. The record tests encode and decode entities directly, including cut-short
 * input, a bad variant index and an oversized length. The EntityRows fixture opens a fresh world
 * file in a temporary directory before each test, with two material names registered. Its raw_row
 * helper writes rows with any version and bytes, bypassing encoding. The row tests then check
 * batch replacement, rollback, version handling, item translation, borrowing in stored(), and that
 * a multi-chunk read answers each chunk exactly as a single-chunk read would.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "core/persist/entities.hpp"
#include "core/persist/migrate_entity.hpp"
#include "core/persist/open.hpp"
#include "core/persist/records_test_support.hpp"
#include "core/persist/test_support.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {
namespace {

using ent::Entity;
using testing::Bytes;

// The worked example: chunk (0, 4, -1), local (24, 0, 24), still, speed 1, model "m:cow",
// source "m", nothing else.
const Bytes EXAMPLE{0x00, 0x08, 0x01, 0x00, 0x00, 0xc0, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0,
                    0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x01, 0x05,
                    0x6d, 0x3a, 0x63, 0x6f, 0x77, 0x00, 0x00, 0x00, 0x00, 0x01, 0x6d, 0x00};

// The entity that EXAMPLE encodes; every field not set here keeps its default.
Entity cow() {
  Entity e;
  e.transform.chunk = {0, 4, -1};
  e.transform.local = {24, 0, 24};
  e.model = "m:cow";
  e.source = "m";
  return e;
}

identity::PlayerUuid uuid(std::uint8_t b) {
  identity::PlayerUuid id;
  id.bytes.fill(b);
  return id;
}

// An entity with every stored field set, its item in runtime ids of the translating map.
Entity everything() {
  Entity e = cow();
  e.transform.yaw = 1.5f;
  e.transform.pitch = -0.25f;
  e.velocity = {0.5f, -1, 0};
  e.speed = 2;
  e.collider = phys::Shape{1.8f, 5.4f};
  inventory::Cells cells{};
  cells[0] = 2;
  cells[26] = 3;
  e.item = inventory::Stack::of_cells(cells, 2);
  e.item->detail = "d";
  e.health = ent::component::Health{10, 20};
  e.nametag = ent::component::Nametag::player(uuid(7));
  e.owner = ent::component::Owner{uuid(9)};
  e.data = Bytes{1, 2, 3};
  return e;
}

// Checks the encoding byte for byte against EXAMPLE, and that decoding EXAMPLE gives cow() back.
TEST(EntityRecord, TheWorkedExampleIs54Bytes) {
  EXPECT_EQ(entities::encode(cow()), EXAMPLE);
  auto back = entities::decode(EXAMPLE);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cow());

  // A record with small chunk coordinates and nothing optional: 39 + 6 + source + 1 bytes.
  Entity bare;
  bare.transform.chunk = {-64, 63, 0};
  bare.source = "engine:player";
  // The source term is 1 + 13, 13 being the length of "engine:player".
  EXPECT_EQ(entities::encode(bare).size(), 39u + 6u + 1u + 13u + 1u);
}

// Every strict prefix, from empty to one byte short, must fail to decode; a trailing extra byte
// must not change the result.
TEST(EntityRecord, EveryFieldRoundTripsAndEveryCutShortRecordFails) {
  Entity e = everything();
  e.nametag = ent::component::Nametag::text("Bessie");
  auto bytes = entities::encode(e);
  EXPECT_EQ(*entities::decode(bytes), e);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(entities::decode(std::span(bytes).first(n))) << n;
  }
  bytes.push_back(0xAB);  // bytes after the record are ignored
  EXPECT_EQ(*entities::decode(bytes), e);
}

TEST(EntityRecord, RefusesABadNametagVariantAndCountsBeyondTheInput) {
  Entity e = cow();
  e.nametag = ent::component::Nametag::text("x");
  auto bytes = entities::encode(e);
  // From the end: data tag, "m", owner tag, "x", then the nametag's variant index.
  auto at = bytes.size() - 7;
  ASSERT_EQ(bytes[at], 0x00);
  // The text variant sits at index 0; 2 is an index the decoder must refuse as UnknownVariant.
  bytes[at] = 0x02;
  auto bad = entities::decode(bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, compact::DecodeError::Kind::UnknownVariant);

  // A data length far beyond the input is refused without allocating it.
  Bytes huge = entities::encode(cow());
  // The last byte of cow's record is switched to 1, and nine length bytes follow with no data
  // after them, so decoding must fail.
  huge.back() = 0x01;
  Bytes length{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  huge.insert(huge.end(), length.begin(), length.end());
  EXPECT_FALSE(entities::decode(huge));
}

// Writers of the older layouts, for records no build writes any more.
Bytes v1_record(const Entity& e) {
  compact::Writer w;
  e.transform.chunk.encode(w);
  for (float f : e.transform.local) w.f32(f);
  w.f32(e.transform.yaw);
  w.f32(e.transform.pitch);
  for (float f : e.velocity) w.f32(f);
  w.option(false);  // collider
  w.option(true);
  w.str(*e.model);
  w.option(true);
  w.u32(5);
  w.u32(6);
  w.option(false);  // nametag
  w.option(false);  // owner
  w.str(e.source);
  w.option(false);
  return std::move(w).take();
}

// The migration test feeds these same bytes as both version 2 and version 3.
Bytes v2_record_with_item(const Entity& e) {
  compact::Writer w;
  e.transform.chunk.encode(w);
  for (float f : e.transform.local) w.f32(f);
  w.f32(e.transform.yaw);
  w.f32(e.transform.pitch);
  for (float f : e.velocity) w.f32(f);
  w.f32(3);
  w.option(false);
  w.option(false);
  w.option(true);  // item: world material 2, 27 units, no shape, a detail
  w.u16(2);
  w.u32(27);
  w.option(false);
  w.option(true);
  w.str("x");
  w.option(false);
  w.option(false);
  w.option(false);
  w.str(e.source);
  w.option(false);
  return std::move(w).take();
}

// Version 1 gains speed 1 and no item. Versions 2 and 3 keep speed 3, and their item keeps world
// material id 2 until a load translates it.
TEST(EntityMigration, OlderVersionsDecodeIntoTheCurrentEntity) {
  auto v1 = migrate::migrate_entity(1, v1_record(cow()));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->speed, 1.0f);
  EXPECT_FALSE(v1->item);
  EXPECT_EQ(v1->model, "m:cow");
  EXPECT_EQ(v1->health, (ent::component::Health{5, 6}));

  for (std::uint8_t v : {std::uint8_t{2}, std::uint8_t{3}}) {
    auto e = migrate::migrate_entity(v, v2_record_with_item(cow()));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->speed, 3.0f);
    ASSERT_TRUE(e->item);
    EXPECT_EQ(e->item->material, 2);  // still a world id
    EXPECT_FALSE(e->item->cells);
    EXPECT_EQ(e->item->detail, "x");
  }

  auto v1_bytes = v1_record(cow());
  auto short_v1 = migrate::migrate_entity(1, std::span(v1_bytes).first(10));
  ASSERT_FALSE(short_v1);
  EXPECT_EQ(short_v1.error().message(), "a blob does not decode as format version 1");
  auto v0 = migrate::migrate_entity(0, v1_bytes);
  ASSERT_FALSE(v0);
  EXPECT_EQ(v0.error().message(), "no migration step from format version 0");
}

class EntityRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before opening, these names take the runtime ids that everything() puts in its
    // item cells.
    registry_names();
    auto opened = open_world_file(dir.path(), registry);
    ASSERT_TRUE(opened) << display_chain(opened.error());
    db.emplace(std::move(*opened));
  }
  void registry_names() {
    for (const char* n : {"m:stone", "m:dirt"}) ASSERT_TRUE(registry.register_name(n));
  }
  // Inserts directly, skipping encoding and the version check, so tests can store any version and
  // any bytes in domain 'overworld'.
  void raw_row(coords::ChunkPos c, std::int64_t version, const Bytes& data) {
    auto s = db->connection().prepare(
        "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) VALUES ('overworld', ?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(s->bind_all(c.x, c.y, c.z, version, data));
    ASSERT_TRUE(s->execute());
  }
  // Returns an empty string when the load unexpectedly succeeds, so the caller's comparison fails
  // visibly.
  std::string load_error(coords::ChunkPos c) {
    auto r = db->load_chunk_entities_in("overworld", c);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  }
  testing::TempDir dir;
  material::Registry registry;
  std::optional<WorldDb> db;
};

TEST_F(EntityRows, BatchesReplaceEachChunkAndLoadInInsertOrder) {
  coords::ChunkPos a{0, 4, -1}, b{1, 0, 0};
  EXPECT_TRUE(db->load_chunk_entities_in("overworld", a)->empty());
  Entity first = cow(), second = cow(), third = everything();
  second.source = "second";
  // everything() uses runtime ids 2 and 3; here they are m:stone and m:dirt.
  std::vector<ChunkEntities> batch{{a, {first, second}}, {b, {third}}, {a, {second, first, third}}};
  ASSERT_TRUE(db->save_chunk_entities_batch_in("overworld", batch));
  EXPECT_EQ(*db->load_chunk_entities_in("overworld", a), (std::vector<Entity>{second, first, third}));
  EXPECT_EQ(*db->load_chunk_entities_in("overworld", b), std::vector<Entity>{third});
  EXPECT_TRUE(db->load_chunk_entities_in("moon", a)->empty());

  // Saving a with an empty list clears a and leaves b's row alone.
  ASSERT_TRUE(db->save_chunk_entities_batch_in("overworld", std::vector<ChunkEntities>{{a, {}}}));
  EXPECT_TRUE(db->load_chunk_entities_in("overworld", a)->empty());
  EXPECT_EQ(db->load_chunk_entities_in("overworld", b)->size(), 1u);
}

TEST_F(EntityRows, AnEntityThatCannotBeNamedOnDiskWritesNothing) {
  coords::ChunkPos a{0, 0, 0}, b{2, 0, 0};
  ASSERT_TRUE(db->save_chunk_entities_batch_in("overworld", std::vector<ChunkEntities>{{a, {cow()}}}));
  Entity unnamed = cow();
  // Runtime material 900 was never reconciled, so translating this stack fails.
  unnamed.item = inventory::Stack{900, 27, std::nullopt, std::nullopt, std::nullopt};
  // The empty list for a comes first, yet a keeps its row, because the failure is found while
  // encoding, before any write.
  auto r = db->save_chunk_entities_batch_in("overworld", std::vector<ChunkEntities>{{a, {}}, {b, {cow(), unnamed}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "entity in chunk (2, 0, 0) in domain `overworld`: the stack it is cannot be named on disk: "
            "runtime material id 900 was never reconciled against this world");
  EXPECT_EQ(db->load_chunk_entities_in("overworld", a)->size(), 1u);  // untouched
}

TEST_F(EntityRows, AStatementFailureRollsTheWholeBatchBack) {
  coords::ChunkPos a{0, 0, 0}, b{99, 0, 0};
  ASSERT_TRUE(db->save_chunk_entities_batch_in("overworld", std::vector<ChunkEntities>{{a, {cow()}}}));
  // The trigger aborts only inserts at chunk_x 99, so the batch fails after a's rows were already
  // replaced within the transaction.
  ASSERT_TRUE(
      db->connection().execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON entities WHEN NEW.chunk_x = 99 "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Entity other = cow();
  other.source = "other";
  auto r = db->save_chunk_entities_batch_in("overworld", std::vector<ChunkEntities>{{a, {other, other}}, {b, {cow()}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WorldError::Kind::Sql);
  EXPECT_EQ(*db->load_chunk_entities_in("overworld", a), std::vector<Entity>{cow()});
  // Nothing was left open: the next batch commits.
  EXPECT_TRUE(db->save_chunk_entities_batch_in("overworld", std::vector<ChunkEntities>{{a, {other}}}));
}

TEST_F(EntityRows, RowsOfOtherVersionsAreMigratedOrRefused) {
  coords::ChunkPos c{5, 5, 5};
  // Rows of versions 1 and 3 in the same chunk both migrate, and load in insert order.
  raw_row(c, 1, v1_record(cow()));
  raw_row(c, 3, v2_record_with_item(cow()));
  auto loaded = db->load_chunk_entities_in("overworld", c);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].speed, 1.0f);
  ASSERT_TRUE((*loaded)[1].item);
  EXPECT_EQ((*loaded)[1].item->material, 2);  // this world numbers like this run

  struct Case {
    std::int64_t version;
    Bytes data;
    std::string reason;
  } cases[] = {
      {0, EXAMPLE, "no migration step from format version 0"},
      {5, EXAMPLE, "no migration step from format version 5"},
      {256, EXAMPLE, "stored in format version 256, this build writes 4"},
      {-1, EXAMPLE, "stored in format version -1, this build writes 4"},
      {1, Bytes(EXAMPLE.begin(), EXAMPLE.begin() + 5), "a blob does not decode as format version 1"},
      {4, Bytes(EXAMPLE.begin(), EXAMPLE.begin() + 40), "unexpected end of input"},
  };
  coords::ChunkPos d{6, 6, 6};
  for (const auto& k : cases) {
    ASSERT_TRUE(db->connection().execute_batch("DELETE FROM entities WHERE chunk_x = 6"));
    raw_row(d, 4, EXAMPLE);  // a good row first: the bad one still fails the chunk
    raw_row(d, k.version, k.data);
    EXPECT_EQ(load_error(d), "entity in chunk (6, 6, 6) in domain `overworld`: " + k.reason);
  }
  // A text version makes the integer read fail, which is reported as an Sql error rather than an
  // entity error.
  ASSERT_TRUE(db->connection().execute_batch("UPDATE entities SET version = 'four' WHERE chunk_x = 6"));
  auto sql = db->load_chunk_entities_in("overworld", d);
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().kind, WorldError::Kind::Sql);
}

// Many chunks read at once answer each chunk as reading it alone would: more chunks than one
// query takes, a chunk given twice, chunks without rows, and chunks whose rows fail, each on
// its own.
TEST_F(EntityRows, ManyChunksReadAtOnceAnswerEachAsReadingItAloneWould) {
  std::vector<coords::ChunkPos> chunks;
  std::vector<ChunkEntities> batch;
  for (std::int32_t i = 0; i < 300; ++i) {
    // 300 chunks on a 20 by 15 grid. Positions with i % 3 == 0 get no saved entry, and i % 4 sets
    // the count, so i = 4 is saved with zero entities.
    const coords::ChunkPos c{i % 20, i / 20, -3};
    chunks.push_back(c);
    Entity e = cow();
    e.source = std::to_string(i);
    if (i % 3 != 0) batch.push_back({c, std::vector<Entity>(static_cast<std::size_t>(i % 4), e)});
  }
  ASSERT_TRUE(db->save_chunk_entities_batch_in("overworld", batch));
  // (7, 1, -3) is i = 27, which has no saved entry, so its only row is the cut-short one. (8, 1,
  // -3) is i = 28, saved with 28 % 4 = 0 entities, so only the raw row gets the text version.
  const coords::ChunkPos undecodable{7, 1, -3}, unreadable{8, 1, -3};
  raw_row(undecodable, 4, Bytes(EXAMPLE.begin(), EXAMPLE.begin() + 40));
  raw_row(unreadable, 4, EXAMPLE);
  ASSERT_TRUE(db->connection().execute_batch(
      "UPDATE entities SET version = 'four' WHERE chunk_x = 8 AND chunk_y = 1 AND chunk_z = -3"));
  // The repeated chunks[5] and the never-stored (500, 0, 0) come last, so every slice below
  // includes them.
  chunks.push_back(chunks[5]);
  chunks.push_back(coords::ChunkPos{500, 0, 0});

  // take 1 asks only (500, 0, 0). take 17 asks the last 17, which exceeds 16 and uses width 256.
  // The full 302 hold 301 distinct positions, split into parts of 256 and 45, and cover both bad
  // chunks.
  for (const std::size_t take : {std::size_t{1}, std::size_t{17}, chunks.size()}) {
    const std::span<const coords::ChunkPos> asked(chunks.data() + chunks.size() - take, take);
    const auto together = db->load_entities_of_chunks_in("overworld", asked);
    ASSERT_EQ(together.size(), take);
    for (std::size_t i = 0; i < take; ++i) {
      const auto alone = db->load_chunk_entities_in("overworld", asked[i]);
      ASSERT_EQ(together[i].has_value(), alone.has_value()) << asked[i].x << " " << asked[i].y;
      if (alone) {
        EXPECT_EQ(*together[i], *alone);
      } else {
        EXPECT_EQ(together[i].error().message(), alone.error().message());
        EXPECT_EQ(together[i].error().kind, alone.error().kind);
      }
    }
  }
  // No chunks gives no results; a domain with no rows gives an empty success for every chunk.
  EXPECT_TRUE(db->load_entities_of_chunks_in("overworld", {}).empty());
  const auto moon = db->load_entities_of_chunks_in("moon", chunks);
  EXPECT_TRUE(std::all_of(moon.begin(), moon.end(), [](const auto& r) { return r && r->empty(); }));
}

TEST_F(EntityRows, ItemsAreTranslatedAndCutsTakeTheirNormalForm) {
  coords::ChunkPos c{0, 0, 0};
  auto with_item = [](inventory::Stack s) {
    Entity e = cow();
    e.item = std::move(s);
    return entities::encode(e);
  };
  inventory::Cells one_material{};
  for (std::size_t i = 0; i < 9; ++i) one_material[i] = 2;
  // The first stack's nine cells are all material 2, so it loads in canonical form, with detail
  // "kept" and no cells. Empty cells, or a count of 0, load with no item at all.
  raw_row(c, 4, with_item(inventory::Stack{2, 9, std::nullopt, one_material, "kept"}));
  raw_row(c, 4, with_item(inventory::Stack{2, 9, std::nullopt, inventory::Cells{}, std::nullopt}));
  raw_row(c, 4, with_item(inventory::Stack{2, 0, std::nullopt, one_material, std::nullopt}));
  auto loaded = db->load_chunk_entities_in("overworld", c);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 3u);
  ASSERT_TRUE((*loaded)[0].item);
  EXPECT_EQ(*(*loaded)[0].item, (inventory::Stack{2, 9, 0x1FF, std::nullopt, "kept"}));
  EXPECT_FALSE((*loaded)[1].item);
  EXPECT_FALSE((*loaded)[2].item);

  ASSERT_TRUE(db->connection().execute_batch("DELETE FROM entities"));
  // World id 9000 is not in the world's table, so the item's own material fails to translate.
  raw_row(c, 4, with_item(inventory::Stack{9000, 1, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(load_error(c),
            "entity in chunk (0, 0, 0) in domain `overworld`: the stack it is names no material of "
            "this world: world material id 9000 is not in this world's id table");
  ASSERT_TRUE(db->connection().execute_batch("DELETE FROM entities"));
  inventory::Cells unknown_cell = one_material;
  // Only one cell names an unknown material, and that alone fails the whole stack.
  unknown_cell[3] = 9000;
  raw_row(c, 4, with_item(inventory::Stack{2, 9, std::nullopt, unknown_cell, std::nullopt}));
  EXPECT_EQ(load_error(c),
            "entity in chunk (0, 0, 0) in domain `overworld`: a cell of the stack it is names no "
            "material of this world");
}

TEST_F(EntityRows, StoredBorrowsAnEntityWithoutAnItem) {
  Entity plain = cow();
  // Without an item, get() returns the caller's own object; with an item, it returns a translated
  // copy.
  auto s = db->stored(plain, "overworld", {});
  ASSERT_TRUE(s);
  EXPECT_EQ(&s->get(), &plain);
  Entity carrying = everything();
  auto c = db->stored(carrying, "overworld", {});
  ASSERT_TRUE(c);
  EXPECT_NE(&c->get(), &carrying);
  Entity cut = everything();
  // The error message names the domain and chunk passed to stored, not the entity's transform.
  cut.item->cells->at(4) = 900;
  auto bad = db->stored(cut, "moon", {1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "entity in chunk (1, 2, 3) in domain `moon`: a cell of the stack it is cannot be named on disk");
}

}  // namespace
}  // namespace vossik_core::persist
