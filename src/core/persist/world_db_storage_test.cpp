/*
 * Tests WorldDb's mod storage methods against a fresh world file in a temporary directory. The
 * tests cover change lists saved and loaded back for each mod, removals, values that fail to
 * decode, columns of the wrong type, and rollback of a failed save. SetUp opens the world and
 * places it in an optional, because a WorldDb exists only once the open has succeeded. raw_row
 * writes bytes straight into the table without encoding them, so that undecodable values can be
 * planted. rows() counts the rows of every mod together.
 */
#include <gtest/gtest.h>

#include "core/persist/open.hpp"
#include "core/persist/test_support.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {
namespace {

using storage::Change;
using storage::Value;

class ModStorageRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_world_file(dir.path(), registry);
    ASSERT_TRUE(opened) << display_chain(opened.error());
    db.emplace(std::move(*opened));
  }
  // This uses the same replacing insert as the save path, so each pass of a loop overwrites the
  // value left by the previous pass.
  void raw_row(const char* mod, const char* key, std::vector<std::uint8_t> value) {
    auto s = db->connection().prepare("INSERT OR REPLACE INTO mod_storage (mod_id, key, value) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_all(std::string_view(mod), std::string_view(key), value));
    ASSERT_TRUE(s->execute());
  }
  std::int64_t rows() {
    auto s = db->connection().prepare("SELECT COUNT(*) FROM mod_storage");
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  testing::TempDir dir;
  material::Registry registry;
  std::optional<WorldDb> db;
};

TEST_F(ModStorageRows, SavesChangesAndLoadsThemBackPerMod) {
  // A mod with no rows loads as an empty result, not as an error.
  EXPECT_TRUE(db->load_mod_storage("m")->empty());
  // The changes are given out of key order, and the load returns them sorted by key.
  std::vector<Change> changes{{"b", Value::number(1.5)}, {"a", Value::text("abc")}, {"c", Value::boolean(true)}};
  ASSERT_TRUE(db->save_mod_storage_changes("m", changes));
  // Another mod writes the same key "a", and its row stays separate from mod m's row.
  ASSERT_TRUE(db->save_mod_storage_changes("other", std::vector<Change>{{"a", Value::boolean(false)}}));

  auto loaded = db->load_mod_storage("m");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded,
            (storage::KeyValues{{"a", Value::text("abc")}, {"b", Value::number(1.5)}, {"c", Value::boolean(true)}}));
  // The stored bytes are the value's compact encoding.
  auto s = db->connection().prepare("SELECT value FROM mod_storage WHERE mod_id = 'm' AND key = 'b'");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(**s->column_blob(0), (std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));

  // A removal deletes the row; removing a key that has none is no error.
  ASSERT_TRUE(db->save_mod_storage_changes("m", std::vector<Change>{{"b", std::nullopt}, {"never", std::nullopt}}));
  EXPECT_EQ(db->load_mod_storage("m")->count("b"), 0u);
  // The removals for mod m leave the other mod's row alone.
  EXPECT_EQ(db->load_mod_storage("other")->size(), 1u);
}

TEST_F(ModStorageRows, ASetThenARemovalOfOneKeyEndsWithoutTheRow) {
  // Within a single save, the last change to a key decides whether its row exists.
  ASSERT_TRUE(db->save_mod_storage_changes("m", std::vector<Change>{{"k", Value::text("v")}, {"k", std::nullopt}}));
  EXPECT_EQ(rows(), 0);
  ASSERT_TRUE(db->save_mod_storage_changes("m", std::vector<Change>{{"k", std::nullopt}, {"k", Value::text("v")}}));
  EXPECT_EQ(rows(), 1);
}

TEST_F(ModStorageRows, AValueThatWillNotDecodeFailsTheLoadNamingModAndKey) {
  struct Case {
    std::vector<std::uint8_t> value;
  } cases[] = {{{0x02, 0x02}}, {{0x03}}, {{0x01, 0, 0, 0, 0, 0, 0, 0}}, {{}}, {{0x00, 0x02, 0xC3, 0x28}}};
  for (const auto& c : cases) {
    // "good" sorts before "z-bad", so the load decodes one valid row first and still fails as a
    // whole.
    raw_row("m", "good", {0x02, 0x01});
    raw_row("m", "z-bad", c.value);
    auto loaded = db->load_mod_storage("m");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, WorldError::Kind::ModStorage);
    EXPECT_TRUE(loaded.error().message().starts_with("mod `m` storage key `z-bad`: ")) << loaded.error().message();
  }
  // Trailing bytes after a value are ignored.
  raw_row("m", "z-bad", {0x02, 0x01, 0xFF});
  EXPECT_EQ(db->load_mod_storage("m")->at("z-bad"), Value::boolean(true));
}

TEST_F(ModStorageRows, AColumnOfAnotherTypeIsAnSqlError) {
  // The value is stored as text, so reading it as a blob fails as an SQL error before any decoding
  // is tried.
  ASSERT_TRUE(db->connection().execute_batch(
      "INSERT INTO mod_storage (mod_id, key, value) VALUES ('m', 'k', 'text, not a blob')"));
  auto loaded = db->load_mod_storage("m");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, WorldError::Kind::Sql);
}

TEST_F(ModStorageRows, AFailedSaveStoresNoneOfTheMod_sChanges) {
  ASSERT_TRUE(db->save_mod_storage_changes("m", std::vector<Change>{{"keep", Value::text("old")}}));
  // The trigger aborts only the insert of key "bad". That insert comes last, after the removal of
  // "keep" and the insert of "new" have already run inside the transaction.
  ASSERT_TRUE(
      db->connection().execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON mod_storage WHEN NEW.key = 'bad' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto saved = db->save_mod_storage_changes(
      "m", std::vector<Change>{{"keep", std::nullopt}, {"new", Value::number(2)}, {"bad", Value::number(3)}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, WorldError::Kind::Sql);
  // Both earlier steps were undone with the failed one.
  EXPECT_EQ(*db->load_mod_storage("m"), (storage::KeyValues{{"keep", Value::text("old")}}));
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(db->save_mod_storage_changes("m", std::vector<Change>{{"new", Value::number(2)}}));
}

}  // namespace
}  // namespace vossik_core::persist
