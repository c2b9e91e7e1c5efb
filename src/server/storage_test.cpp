#include "server/storage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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
  s.saved("m", first[0].second);  // the save that took it committed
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

  // Removing a key that was never stored marks nothing; removing one a save wrote saves a removal.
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
  s.load("a", KeyValues{{"gone", Value::text("0")}});
  s.set("b", "y", Value::text("1"));
  s.set("a", "z", Value::text("2"));
  s.set("a", "x", Value::text("3"));
  s.set("a", "gone", Value::text("4"));
  s.set("a", "gone", std::nullopt);  // a stored key set, then removed between saves: a removal
  s.set("a", "never", Value::text("4"));
  s.set("a", "never", std::nullopt);  // set then removed, never stored: nothing to write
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

// ---- Quota ----

using vossik_core::storage::quota_bytes;
using vossik_core::storage::QUOTA_BYTES;

// A text that makes the key count `bytes` against its mod's quota.
Value text_counting(std::string_view key, std::uint64_t bytes) {
  return Value::text(std::string(bytes - vossik_core::storage::QUOTA_ENTRY_BYTES - key.size(), 'x'));
}

// Fills the mod to exactly `bytes` with keys "k00", "k01", ... of at most 60,000 bytes each.
void fill(ModStorage& s, std::string_view mod, std::uint64_t bytes) {
  for (int i = 0; bytes > 0; ++i) {
    const std::string key = fmt::format("k{:02}", i);
    const std::uint64_t part = std::min<std::uint64_t>(bytes, 60'000);
    ASSERT_TRUE(s.set(mod, key, text_counting(key, part)));
    bytes -= part;
  }
}

// A mod holds up to its quota, then a new key or a longer value is refused with what the mod
// holds besides the key and what the key would take; the refused set changes nothing, and
// other mods keep their own quota.
TEST(ModStorageQuota, GrowthPastTheQuotaIsRefusedAndChangesNothing) {
  ModStorage s;
  fill(s, "m", QUOTA_BYTES - 600);
  s.take_dirty();
  ASSERT_EQ(s.held_bytes("m"), QUOTA_BYTES - 600);

  struct Case {
    const char* why;
    std::string key;
    Value value;
    std::optional<QuotaRefusal> refusal;
  } cases[] = {
      {"a new key that fills the quota exactly", "new", text_counting("new", 600), std::nullopt},
      {"a new key past it", "more", text_counting("more", 601), QuotaRefusal{QUOTA_BYTES - 600, 601}},
      {"a key of its own past it", std::string(88, 'x'), Value::boolean(true),
       QuotaRefusal{QUOTA_BYTES - 600, 512 + 88 + 1}},
      {"a number past it", std::string(81, 'n'), Value::number(1), QuotaRefusal{QUOTA_BYTES - 600, 512 + 81 + 8}},
  };
  for (const auto& c : cases) {
    ModStorage t = s;
    const auto set = t.set("m", c.key, c.value);
    if (!c.refusal) {
      EXPECT_TRUE(set) << c.why;
      EXPECT_EQ(t.held_bytes("m"), QUOTA_BYTES) << c.why;
      continue;
    }
    ASSERT_FALSE(set) << c.why;
    EXPECT_EQ(set.error(), *c.refusal) << c.why;
    EXPECT_FALSE(t.get("m", c.key)) << c.why;
    EXPECT_EQ(t.held_bytes("m"), QUOTA_BYTES - 600) << c.why;
    EXPECT_TRUE(t.take_dirty().empty()) << c.why;
  }
  EXPECT_TRUE(s.set("other", "k", text_counting("k", 60'000)));
  EXPECT_EQ(s.held_bytes("other"), 60'000u);
}

// At the quota, a key's value may be replaced by one as long or shorter as often as the mod
// likes (each replacement is saved); a longer one counts only what it adds.
TEST(ModStorageQuota, AReplacementCountsOnlyItsDifference) {
  ModStorage s;
  fill(s, "m", QUOTA_BYTES);
  s.take_dirty();
  const Value same = Value::text(std::string(60'000 - 512 - 3, 'y'));
  ASSERT_TRUE(s.set("m", "k00", same));
  EXPECT_EQ(s.held_bytes("m"), QUOTA_BYTES);
  EXPECT_EQ(s.take_dirty(), (DirtyList{{"m", {{"k00", same}}}}));

  ASSERT_TRUE(s.set("m", "k01", Value::text("short")));
  const std::uint64_t room = 60'000 - quota_bytes("k01", Value::text("short"));
  EXPECT_EQ(s.held_bytes("m"), QUOTA_BYTES - room);
  // Growing another key by exactly the room freed fits; one byte more does not.
  const auto past = s.set("m", "k02", text_counting("k02", 60'000 + room + 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), (QuotaRefusal{QUOTA_BYTES - room - 60'000, 60'000 + room + 1}));
  EXPECT_TRUE(s.set("m", "k02", text_counting("k02", 60'000 + room)));
  EXPECT_EQ(s.held_bytes("m"), QUOTA_BYTES);
  // A removal gives its bytes back.
  ASSERT_TRUE(s.set("m", "k02", std::nullopt));
  EXPECT_EQ(s.held_bytes("m"), QUOTA_BYTES - 60'000 - room);
}

// A world stored with more than the quota is loaded whole; the mod may replace, shrink and
// remove, but not grow until it is back under.
TEST(ModStorageQuota, AModLoadedOverItsQuotaKeepsAllAndOnlyShrinks) {
  KeyValues stored;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string key = fmt::format("big{:02}", i);
    stored.emplace(key, text_counting(key, 100'000));
    bytes += 100'000;
  }
  ModStorage s;
  s.load("m", stored);
  ASSERT_EQ(s.held_bytes("m"), bytes);
  ASSERT_GT(bytes, QUOTA_BYTES);
  EXPECT_EQ(s.get("m", "big19"), stored.at("big19"));

  EXPECT_FALSE(s.set("m", "flag", Value::boolean(true)));
  EXPECT_FALSE(s.set("m", "big00", text_counting("big00", 100'001)));
  EXPECT_TRUE(s.set("m", "big00", text_counting("big00", 100'000))) << "a replacement as long";
  EXPECT_TRUE(s.set("m", "big01", Value::text("small"))) << "a shrinking replacement";
  for (int i = 2; i < 11; ++i) ASSERT_TRUE(s.set("m", fmt::format("big{:02}", i), std::nullopt));
  EXPECT_EQ(s.held_bytes("m"), 10 * 100'000 + quota_bytes("big01", Value::text("small")));
  EXPECT_TRUE(s.set("m", "flag", Value::boolean(true))) << "back under, growth fits again";
}

// Whatever mix of new keys, replacements (the same value, a NaN, another kind, a longer or
// shorter text), removals, refusals and a load a mod goes through, the count it is held to is
// what its keys take; a refused set leaves its key, the count and the dirty keys as they were.
TEST(ModStorageQuota, TheCountStaysWhatTheKeysTakeThroughAnyMix) {
  constexpr std::uint64_t quota = 4'000;
  const auto recount = [](const ModStorage& s, std::string_view mod) {
    std::uint64_t bytes = 0;
    for (const auto& key : s.keys(mod, "").value_or(Strings{})) bytes += quota_bytes(key, *s.get(mod, key));
    return bytes;
  };
  const Value values[] = {Value::number(1),          Value::number(std::nan("")), Value::boolean(false),
                          Value::text(""),           Value::text("short"),        Value::text(std::string(700, 'x')),
                          Value::text(std::string(1'500, 'y'))};
  // By its bytes, since a NaN is never equal to itself.
  const auto encoded = [](const std::optional<Value>& v) { return v ? v->encoded() : std::vector<std::uint8_t>{}; };
  ModStorage s;
  std::uint32_t seed = 93;
  const auto next = [&](std::uint32_t bound) {
    seed = seed * 1'664'525u + 1'013'904'223u;
    return (seed >> 8) % bound;
  };
  int refused = 0;
  for (int step = 0; step < 4'000; ++step) {
    const std::string mod = next(4) == 0 ? "other" : "m";
    const std::string key = fmt::format("key{}", next(8));
    if (step == 2'000) {
      // Loaded again as a world stored with more than the quota would be.
      KeyValues stored;
      for (int i = 0; i < 6; ++i) stored.emplace(fmt::format("key{}", i), Value::text(std::string(900, 'z')));
      s.load("m", stored);
    }
    std::optional<Value> value;
    if (next(5) != 0) value = values[next(std::size(values))];
    const auto old = s.get(mod, key);
    const auto held = s.held_bytes(mod);
    s.take_dirty();
    const auto set = s.set(mod, key, value, quota);
    if (!set) {
      ++refused;
      EXPECT_EQ(encoded(s.get(mod, key)), encoded(old)) << "step " << step;
      EXPECT_EQ(s.held_bytes(mod), held) << "step " << step;
      EXPECT_TRUE(s.take_dirty().empty()) << "step " << step;
    }
    ASSERT_EQ(s.held_bytes(mod), recount(s, mod)) << "step " << step << " key " << key;
  }
  EXPECT_GT(refused, 100) << "the mix reaches the quota";
}

// A mod that sets a key and removes it again holds nothing afterwards, yet each such key is
// kept until the next save as a removal to write, its name held by the store and charged to
// nobody. So within its quota a mod can make the next save write (and the store hold) as much
// as it likes: here 200 keys of 50,000-byte names, 10 MB, for a mod that never holds more than
// one of them. Disabled: the dirty keys of a mod would have to count against its quota (or be
// bounded on their own), which changes what a mod at its quota may do after removing a key;
// that is a design choice left to the issue.
TEST(ModStorageQuota, KeysSetAndRemovedBetweenSavesKeepTheSaveWithinTheQuota) {
  ModStorage s;
  for (int i = 0; i < 200; ++i) {
    const std::string key = fmt::format("{:050000}", i);
    ASSERT_TRUE(s.set("m", key, Value::boolean(true)));
    ASSERT_TRUE(s.set("m", key, std::nullopt));
  }
  EXPECT_EQ(s.held_bytes("m"), 0u);
  std::uint64_t written = 0;
  for (const auto& [mod, changes] : s.take_dirty()) {
    for (const auto& [key, value] : changes) written += quota_bytes(key, value.value_or(Value::boolean(false)));
  }
  EXPECT_LE(written, QUOTA_BYTES) << "what the save writes for one mod";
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

// A removal is written only for a key the file holds: one loaded or written by a committed
// save, and still held by the file after a failed save; a key never saved leaves nothing.
TEST_F(SaveCycle, ARemovalIsWrittenExactlyForTheKeysTheFileHolds) {
  enum class Step { set, save, failed_save, remove };
  struct Case {
    const char* name;
    bool loaded;  // the key was in the file when the mod's storage was loaded
    std::vector<Step> steps;
    bool dirty;  // whether the key waits for the next save after the steps
  };
  const Case cases[] = {
      {"set and removed, never saved", false, {Step::set, Step::remove}, false},
      {"set, saved, removed", false, {Step::set, Step::save, Step::remove}, true},
      {"loaded and removed", true, {Step::remove}, true},
      {"set, a failed save, removed", false, {Step::set, Step::failed_save, Step::remove}, false},
      {"saved, removed, set and removed again", false,
       {Step::set, Step::save, Step::remove, Step::set, Step::remove}, true},
      {"removed by a save, set and removed again", false,
       {Step::set, Step::save, Step::remove, Step::save, Step::set, Step::remove}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->connection().execute_batch("DELETE FROM mod_storage"));
    Shared shared;
    if (c.loaded) {
      ASSERT_TRUE(db->save_mod_storage_changes("m", std::vector<Change>{{"k", Value::boolean(true)}}));
      shared.load("m", std::move(*db->load_mod_storage("m")));
    }
    for (const Step step : c.steps) {
      switch (step) {
        case Step::set: ASSERT_TRUE(shared.set("m", "k", Value::boolean(true))); break;
        case Step::remove: ASSERT_TRUE(shared.set("m", "k", std::nullopt)); break;
        case Step::save: ASSERT_EQ(shared.save_dirty(*db), 0u); break;
        case Step::failed_save: {
          ASSERT_TRUE(db->connection().execute_batch(
              "CREATE TRIGGER refuse BEFORE INSERT ON mod_storage BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
          EXPECT_EQ(shared.save_dirty(*db), 1u);
          ASSERT_TRUE(db->connection().execute_batch("DROP TRIGGER refuse"));
          break;
        }
      }
    }
    const auto dirty = shared.with_store([](ModStorage& s) {
      auto taken = s.take_dirty();
      for (const auto& [mod, changes] : taken) {
        for (const auto& change : changes) s.mark_dirty(mod, change.first);
      }
      return taken;
    });
    EXPECT_EQ(!dirty.empty(), c.dirty);
    EXPECT_EQ(shared.save_dirty(*db), 0u);
    EXPECT_TRUE(db->load_mod_storage("m")->empty()) << "the key is gone from the file";
  }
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

namespace vossik_server::storage {
namespace {

// What a mod holds is counted again from the stored rows when the world is opened again: the
// quota refuses the same growth after a restart as before it.
TEST_F(SaveCycle, TheCountComesBackWithAReload) {
  Shared before;
  before.with_store([](ModStorage& s) { fill(s, "m", QUOTA_BYTES - 1000); });
  ASSERT_TRUE(before.set("m", "n", Value::number(2)));
  ASSERT_TRUE(before.set("m", "k03", std::nullopt));
  ASSERT_TRUE(before.set("other", "k", Value::text("v")));
  const auto held = before.with_store([](ModStorage& s) { return s.held_bytes("m"); });
  ASSERT_EQ(before.save_dirty(*db), 0u);

  Shared after;
  for (const char* mod : {"m", "other"}) {
    auto stored = db->load_mod_storage(mod);
    ASSERT_TRUE(stored);
    after.load(mod, std::move(*stored));
  }
  EXPECT_EQ(after.with_store([](ModStorage& s) { return s.held_bytes("m"); }), held);
  EXPECT_EQ(after.stored_bytes(), before.stored_bytes());
  const Value fits = text_counting("k03", QUOTA_BYTES - held);
  const Value past = text_counting("k03", QUOTA_BYTES - held + 1);
  const auto refused = after.set("m", "k03", past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (QuotaRefusal{held, QUOTA_BYTES - held + 1}));
  EXPECT_EQ(before.set("m", "k03", past), refused);
  EXPECT_TRUE(after.set("m", "k03", fits));
}

}  // namespace
}  // namespace vossik_server::storage
