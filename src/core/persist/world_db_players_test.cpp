/*
 * Tests for WorldDb's player records, key rows, name bindings and container rows, each test run
 * against a world file newly opened in its own temporary directory. SetUp opens the file and keeps
 * the WorldDb in an optional, because the database exists only once opening has succeeded. Some
 * tests write rows through raw SQL on connection() that the API would never produce, and check
 * that reading those rows fails with Kind::Sql. The tests also check that repeated writes replace
 * rows in place, that calls matching no row still succeed, and the order in which the lists come
 * back.
 */
#include <gtest/gtest.h>

#include "core/persist/open.hpp"
#include "core/persist/records_test_support.hpp"
#include "core/persist/test_support.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {
namespace {

using testing::Bytes;

class PlayerRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // If opening fails, ASSERT_TRUE stops the test before its body runs, and the error chain is
    // printed.
    auto opened = open_world_file(dir.path(), registry);
    ASSERT_TRUE(opened) << display_chain(opened.error());
    db.emplace(std::move(*opened));
  }
  // Builds a key whose pubkey is 32 copies of k, with no next-key hash and no adder. Tests fill in
  // those fields where they need them.
  PlayerKeyRow key(const char* uuid, std::uint8_t k, std::int64_t at) {
    return PlayerKeyRow{uuid, Bytes(32, k), std::nullopt, at, std::nullopt};
  }
  testing::TempDir dir;
  material::Registry registry;
  // Filled by SetUp through emplace, since WorldDb is only obtained from the result of opening.
  std::optional<WorldDb> db;
};

TEST_F(PlayerRows, PlayerBlobsAreStoredWholeAndReplaced) {
  EXPECT_EQ(*db->load_player("aa"), std::nullopt);
  ASSERT_TRUE(db->save_player("aa", 3, Bytes{3, 1, 2}));
  ASSERT_TRUE(db->save_player("aa", 3, Bytes{3, 9}));
  ASSERT_TRUE(db->save_player("bb", 3, Bytes{}));
  EXPECT_EQ(*db->load_player("aa"), Bytes({3, 9}));
  EXPECT_EQ(*db->load_player("bb"), Bytes{});
  // load_player returns only the data, so the stored version is checked through SQL.
  auto s = db->connection().prepare("SELECT version FROM players WHERE uuid = 'aa'");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(**s->column_i64(0), 3);

  // Stores TEXT in the data column so that load_player's BLOB read has to fail rather than
  // convert.
  ASSERT_TRUE(db->connection().execute_batch("UPDATE players SET data = 'text' WHERE uuid = 'bb'"));
  auto bad = db->load_player("bb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, WorldError::Kind::Sql);
}

TEST_F(PlayerRows, KeysAreAddedRotatedAndRevokedInPlace) {
  EXPECT_TRUE(db->all_player_keys("u1")->empty());
  // root carries a next-key hash, which the later re-add of the same key must clear to NULL.
  auto root = key("u1", 0x02, 100);
  root.next_key_hash = Bytes(32, 0xAA);
  ASSERT_TRUE(db->add_player_key(root));
  auto second = key("u1", 0x01, 100);
  second.added_by_pubkey = Bytes(32, 0x02);
  ASSERT_TRUE(db->add_player_key(second));
  ASSERT_TRUE(db->add_player_key(key("u1", 0x00, 200)));
  ASSERT_TRUE(db->add_player_key(key("u2", 0x05, 1)));
  ASSERT_TRUE(db->revoke_player_key("u1", Bytes(32, 0x02), 150));
  ASSERT_TRUE(db->revoke_player_key("u1", Bytes(32, 0x77), 150));  // no such key: no error

  // Re-adding an existing key changes only its next key hash (NULL included); it stays revoked.
  auto again = key("u1", 0x02, 999);
  again.added_by_pubkey = Bytes(32, 0x09);
  ASSERT_TRUE(db->add_player_key(again));

  auto keys = db->all_player_keys("u1");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0], (StoredPlayerKey{Bytes(32, 0x01), std::nullopt, 100, Bytes(32, 0x02), std::nullopt}));
  // The re-added root keeps added_at 100, no adder and revocation time 150, and its hash is now
  // nullopt. Its 999 and its 0x09 adder were ignored.
  EXPECT_EQ((*keys)[1], (StoredPlayerKey{Bytes(32, 0x02), std::nullopt, 100, std::nullopt, 150}));
  EXPECT_EQ((*keys)[2].added_at, 200);

  // u2 is listed only because it has a key row.
  EXPECT_EQ(*db->all_player_uuids(), (std::vector<std::string>{"u1", "u2"}));
}

TEST_F(PlayerRows, ARowThatWillNotReadFailsTheWholeList) {
  ASSERT_TRUE(db->add_player_key(key("u1", 0x01, 1)));
  ASSERT_TRUE(
      db->connection().execute_batch("INSERT INTO player_keys (uuid, pubkey, added_at) VALUES ('u1', x'02', 'soon')"));
  auto keys = db->all_player_keys("u1");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().kind, WorldError::Kind::Sql);
}

TEST_F(PlayerRows, NamesAreBoundMovedAndReleased) {
  ASSERT_TRUE(db->set_name("bob", "u1"));
  ASSERT_TRUE(db->set_name("Alice", "u2"));
  ASSERT_TRUE(db->set_name("bob", "u3"));  // moves the name
  ASSERT_TRUE(db->release_name("nobody"));
  using Bindings = std::vector<std::pair<std::string, std::string>>;
  // "Alice" comes before "bob" because capitals sort first by byte value.
  EXPECT_EQ(*db->all_name_bindings(), (Bindings{{"Alice", "u2"}, {"bob", "u3"}}));
  ASSERT_TRUE(db->release_name("bob"));
  EXPECT_EQ(*db->all_name_bindings(), (Bindings{{"Alice", "u2"}}));
}

TEST_F(PlayerRows, ContainersAreSavedReplacedAndDeleted) {
  EXPECT_TRUE(db->load_containers()->empty());
  ASSERT_TRUE(db->save_container("chest", 2, Bytes{2, 0}));
  ASSERT_TRUE(db->save_container("chest", 2, Bytes{2, 1, 0}));
  ASSERT_TRUE(db->save_container("box", 2, Bytes{2, 0}));
  ASSERT_TRUE(db->delete_container("never saved"));
  auto rows = *db->load_containers();
  // Sorted here, so the check does not depend on the order load_containers returns.
  std::sort(rows.begin(), rows.end());
  using Rows = std::vector<std::pair<std::string, Bytes>>;
  EXPECT_EQ(rows, (Rows{{"box", {2, 0}}, {"chest", {2, 1, 0}}}));
  ASSERT_TRUE(db->delete_container("chest"));
  EXPECT_EQ(db->load_containers()->size(), 1u);
}

}  // namespace
}  // namespace vossik_core::persist
