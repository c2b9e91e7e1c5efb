#include "server/storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "core/persist/test_support.hpp"

namespace vossik_server::storage {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::string>* captured = nullptr;
void capture(vossik_core::log::Level, const std::string& line) {
  if (captured != nullptr) captured->push_back(line);
}

TEST(ModStorage, OnlyChangedKeysBecomeDirty) {
  ModStorage s;
  s.set("m", "k", Value::number(0.5));
  auto first = s.take_dirty();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "m");
  EXPECT_EQ(first[0].second, (std::vector<Change>{{"k", Value::number(0.5)}}));
  EXPECT_TRUE(s.take_dirty().empty());

  // The same value again, and an equal number, change nothing.
  s.set("m", "k", Value::number(0.5));
  s.set("m", "k", Value::number(0.5));
  EXPECT_TRUE(s.take_dirty().empty());
  // Another kind with "equal" content does change.
  s.set("m", "t", Value::text("1"));
  s.take_dirty();
  s.set("m", "t", Value::boolean(true));
  EXPECT_EQ(s.take_dirty().size(), 1u);
  // A NaN is never equal to what was there.
  s.set("m", "n", Value::number(std::nan("")));
  s.take_dirty();
  s.set("m", "n", Value::number(std::nan("")));
  EXPECT_EQ(s.take_dirty().size(), 1u);

  // Removing a key that was never stored marks nothing; removing a stored one saves a removal.
  s.set("m", "never", std::nullopt);
  s.set("other", "never", std::nullopt);
  EXPECT_TRUE(s.take_dirty().empty());
  s.set("m", "k", std::nullopt);
  auto removed = s.take_dirty();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].second, (std::vector<Change>{{"k", std::nullopt}}));
}

TEST(ModStorage, TakeDirtyListsModsAndKeysInByteOrderWithTheirCurrentState) {
  ModStorage s;
  s.set("b", "y", Value::text("1"));
  s.set("a", "z", Value::text("2"));
  s.set("a", "x", Value::text("3"));
  s.set("a", "gone", Value::text("4"));
  s.set("a", "gone", std::nullopt);  // set then removed between saves: saved as a removal
  s.set("a", "x", Value::text("5"));
  auto dirty = s.take_dirty();
  ASSERT_EQ(dirty.size(), 2u);
  EXPECT_EQ(dirty[0].first, "a");
  EXPECT_EQ(dirty[0].second,
            (std::vector<Change>{{"gone", std::nullopt}, {"x", Value::text("5")}, {"z", Value::text("2")}}));
  EXPECT_EQ(dirty[1].first, "b");
}

TEST(ModStorage, KeysByPrefixInByteOrder) {
  ModStorage s;
  for (const char* k : {"p2:a", "p10", "p1:b", "p1:a"}) s.set("m", k, Value::boolean(true));
  EXPECT_EQ(*s.keys("m", "p1:"), (Strings{"p1:a", "p1:b"}));
  EXPECT_EQ(*s.keys("m", ""), (Strings{"p10", "p1:a", "p1:b", "p2:a"}));
  EXPECT_EQ(*s.keys("m", "q"), Strings{});
  EXPECT_FALSE(s.keys("nobody", ""));

  Shared shared;
  EXPECT_EQ(shared.keys("nobody", ""), Strings{});
}

TEST(ModStorage, LoadReplacesTheModsContentsAndKeepsItsDirtyKeys) {
  ModStorage s;
  s.set("m", "a", Value::text("set"));
  s.set("m", "b", Value::text("set"));
  s.load("m", KeyValues{{"c", Value::number(1)}});
  EXPECT_FALSE(s.get("m", "a"));
  EXPECT_EQ(s.get("m", "c"), Value::number(1));
  auto dirty = s.take_dirty();
  ASSERT_EQ(dirty.size(), 1u);
  // The dirty keys stay and now carry the state after the load: absent.
  EXPECT_EQ(dirty[0].second, (std::vector<Change>{{"a", std::nullopt}, {"b", std::nullopt}}));
}

TEST(ModStorage, SharedHandlesShareOneStore) {
  Shared a;
  Shared b = a;
  vossik_core::storage::Access& access = b;
  access.set("m", "k", Value::text("v"));
  EXPECT_EQ(a.get("m", "k"), Value::text("v"));
  EXPECT_EQ(a.keys("m", "k"), Strings{"k"});
}

class SaveCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = vossik_core::persist::open_world_file(dir.path(), registry);
    ASSERT_TRUE(opened) << vossik_core::display_chain(opened.error());
    db.emplace(std::move(*opened));
  }
  void TearDown() override {
    vossik_core::log::set_capture(nullptr);
    captured = nullptr;
  }
  vossik_core::persist::testing::TempDir dir;
  vossik_core::material::Registry registry;
  std::optional<vossik_core::persist::WorldDb> db;
};

TEST_F(SaveCycle, WritesEachModAndReMarksTheKeysOfAModThatFailed) {
  Shared shared;
  shared.set("good", "k", Value::text("1"));
  shared.set("bad", "ok", Value::text("2"));
  shared.set("bad", "refused", Value::text("3"));
  ASSERT_TRUE(
      db->connection().execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON mod_storage WHEN NEW.key = 'refused' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));

  std::vector<std::string> lines;
  captured = &lines;
  vossik_core::log::set_capture(capture);
  EXPECT_EQ(shared.save_dirty(*db), 1u);
  vossik_core::log::set_capture(nullptr);

  EXPECT_EQ(db->load_mod_storage("good")->size(), 1u);
  EXPECT_TRUE(db->load_mod_storage("bad")->empty());  // one transaction per mod: nothing of it
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not save storage for mod `bad`: world database error"), std::string::npos) << lines[0];

  // The failed mod's keys are dirty again, with the values they have at the next save.
  shared.set("bad", "ok", Value::text("changed"));
  auto again = shared.with_store([](ModStorage& s) { return s.take_dirty(); });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, "bad");
  EXPECT_EQ(again[0].second, (std::vector<Change>{{"ok", Value::text("changed")}, {"refused", Value::text("3")}}));
  for (const auto& [key, value] : again[0].second) shared.with_store([&](ModStorage& s) { s.mark_dirty("bad", key); });

  ASSERT_TRUE(db->connection().execute_batch("DROP TRIGGER refuse"));
  EXPECT_EQ(shared.save_dirty(*db), 0u);
  EXPECT_EQ(*db->load_mod_storage("bad"), (KeyValues{{"ok", Value::text("changed")}, {"refused", Value::text("3")}}));
  EXPECT_EQ(shared.save_dirty(*db), 0u);
}

TEST_F(SaveCycle, ASavedRemovalDeletesTheRow) {
  Shared shared;
  shared.set("m", "k", Value::boolean(true));
  shared.save_dirty(*db);
  shared.set("m", "k", std::nullopt);
  shared.save_dirty(*db);
  EXPECT_TRUE(db->load_mod_storage("m")->empty());
}

}  // namespace
}  // namespace vossik_server::storage
