/*
 * Tests `load` and `flush` against a real world database file, opened in a fresh temporary
 * directory for each test. `put_row` writes key rows straight to the database without going
 * through the registry, so a test can store rows the registry would never produce; `reload` runs
 * `load` and records any failure. Other tests build a registry in memory, flush it, and then read
 * the rows back or reload them. Some drop tables or add temporary triggers, either to make writes
 * fail or to count them.
 */
#include "core/session/store.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "core/material.hpp"
#include "core/persist/open.hpp"
#include "core/persist/test_support.hpp"
#include "core/persist/world_db.hpp"
#include "core/test_support/ed25519_keys.hpp"

namespace vossik_core::session::store {
namespace {

using identity::add_key_message;
using identity::commitment_to;
using identity::rotate_key_message;
using identity::keyset::KeySet;
using registry::IdentityRegistry;
using test_support::TestKey;
using Bytes = std::vector<std::uint8_t>;

class IdentityStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persist::open_world_file(dir.path(), materials);
    ASSERT_TRUE(opened) << display_chain(opened.error());
    db.emplace(std::move(*opened));
  }
  void exec(const std::string& sql) { ASSERT_TRUE(db->connection().execute_batch(sql.c_str())) << sql; }
  // A raw key row, as another program or an older server could have written it.
  void put_row(const std::string& uuid, const Bytes& pubkey, std::optional<Bytes> next, std::int64_t at,
               std::optional<Bytes> by, std::optional<std::int64_t> revoked = std::nullopt) {
    // Goes straight to put_player_key, so lengths, adders and revocations need not form a valid
    // key set.
    ASSERT_TRUE(db->put_player_key(persist::PlayerKeyRow{uuid, pubkey, next, at, by}, revoked));
  }
  static Bytes raw(const TestKey& k) { return {k.pk.begin(), k.pk.end()}; }
  // EXPECT records a failed load, and an empty Loaded is returned, so the caller's later checks
  // fail rather than reading an error as a value.
  Loaded reload() {
    auto loaded = load(*db);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
    return loaded ? std::move(*loaded) : Loaded{};
  }
  std::vector<persist::StoredPlayerKey> rows(const TestKey& owner) {
    return *db->all_player_keys(owner.uuid().to_hex());
  }

  persist::testing::TempDir dir;
  material::Registry materials;
  std::optional<persist::WorldDb> db;
  // Fixed seeds give the same keys and uuids every run, and the expected report order depends on
  // that.
  TestKey a = TestKey::from_seed(1), a2 = TestKey::from_seed(2), b = TestKey::from_seed(3), c = TestKey::from_seed(4);
};

TEST_F(IdentityStore, AnEmptyDatabaseLoadsNothing) {
  auto loaded = reload();
  EXPECT_TRUE(loaded.registry.identities().empty());
  EXPECT_TRUE(loaded.report.skipped.empty());
  EXPECT_EQ(loaded.report.identities, 0u);
  EXPECT_EQ(loaded.report.names, 0u);
}

// Stores one good identity, `a` with `a2` added by it, then five identities with one flaw each,
// and four names: one good, one bound to a uuid never stored, one bound to a skipped identity, one
// bound to a malformed uuid.
TEST_F(IdentityStore, UnusableRowsAreSkippedWithTheirReasons) {
  const std::string good = a.uuid().to_hex();
  put_row(good, raw(a), std::nullopt, 1, std::nullopt);
  put_row(good, raw(a2), std::nullopt, 2, raw(a));
  ASSERT_TRUE(db->set_name("ann", good));

  Bytes small_order(32, 0);
  small_order[0] = 1;  // the identity point
  struct Bad {
    std::string uuid;
    Bytes pubkey;
    std::optional<Bytes> next;
    std::optional<Bytes> by;
  };
  // The third entry's only row names `a` as its adder, a key outside its own set, so its rows
  // decode but fail as a KeySet.
  const std::vector<Bad> bad{
      {"u1-short-key", Bytes(31, 7), std::nullopt, std::nullopt},
      {"u2-short-commitment", raw(b), Bytes(31, 0), std::nullopt},
      {c.uuid().to_hex(), raw(c), std::nullopt, raw(a)},  // every row has an adder
      {"u4-small-order-key", small_order, std::nullopt, std::nullopt},
      {"u5-short-adder", raw(b), std::nullopt, Bytes(33, 1)},
  };
  // Every bad row is stored at time 1 with no revocation.
  for (const auto& r : bad) put_row(r.uuid, r.pubkey, r.next, 1, r.by);
  ASSERT_TRUE(db->set_name("bob", b.uuid().to_hex()));  // never stored
  ASSERT_TRUE(db->set_name("cat", c.uuid().to_hex()));  // skipped
  // Sixty-four characters, the expected length, but not hex, so the uuid fails to parse and the
  // binding is reported as BadUuid.
  ASSERT_TRUE(db->set_name("dan", std::string(64, 'Z')));

  auto loaded = reload();
  // Only `a` and its name load; `a2` resolving to `a` shows that the added key came through as
  // well.
  EXPECT_EQ(loaded.report.identities, 1u);
  EXPECT_EQ(loaded.report.names, 1u);
  EXPECT_EQ(loaded.registry.identity_of(a2.key()), a.uuid());
  EXPECT_EQ(loaded.registry.name_of(a.uuid()), "ann");
  // Loaded identities and names are inserted clean, so a load leaves nothing to flush.
  EXPECT_TRUE(loaded.registry.dirty().empty());
  EXPECT_TRUE(loaded.registry.dirty_names().empty());

  const std::string kept = ". The row is kept; the identity is skipped so the rest of the server can start.";
  // Identities in ascending uuid text (hex digits sort before "u"), then names by name.
  const std::vector<std::pair<StoreError::Kind, std::string>> expected{
      {StoreError::Kind::BadKeySet, "stored identity `" + c.uuid().to_hex() +
                                        "` does not form a valid key set: that key is not part of this identity"},
      {StoreError::Kind::BadKey,
       "stored identity `u1-short-key` has an unusable public key: expected 32 bytes, found 31" + kept},
      {StoreError::Kind::BadKey,
       "stored identity `u2-short-commitment` has an unusable public key: pre-rotation commitment is 31 bytes, expected 32" +
           kept},
      {StoreError::Kind::BadKey,
       "stored identity `u4-small-order-key` has an unusable public key: malformed public key" + kept},
      {StoreError::Kind::BadKey,
       "stored identity `u5-short-adder` has an unusable public key: expected 32 bytes, found 33" + kept},
      {StoreError::Kind::BadKeySet,
       "stored identity `" + b.uuid().to_hex() +
           "` does not form a valid key set: holds the name `bob` but has no loadable key set"},
      {StoreError::Kind::BadKeySet,
       "stored identity `" + c.uuid().to_hex() +
           "` does not form a valid key set: holds the name `cat` but has no loadable key set"},
      {StoreError::Kind::BadUuid, "stored identity `" + std::string(64, 'Z') + "` has an unreadable UUID: `" +
                                      std::string(64, 'Z') +
                                      "` is not a valid player UUID (expected 64 hex characters)"},
  };
  // Eight entries: five from identities, then three from names, in name order.
  ASSERT_EQ(loaded.report.skipped.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(loaded.report.skipped[i].kind(), expected[i].first) << i;
    EXPECT_EQ(loaded.report.skipped[i].message(), expected[i].second) << i;
    // No skipped entry comes from the database, so none of them has a source.
    EXPECT_EQ(loaded.report.skipped[i].source(), nullptr) << i;
  }
  // Entry 1 is the short key; the debug form quotes both uuid and reason.
  EXPECT_EQ(fmt::format("{}", loaded.report.skipped[1]),
            "BadKey { uuid: \"u1-short-key\", reason: \"expected 32 bytes, found 31\" }");
  // The rows stay as they were.
  EXPECT_EQ(db->all_player_uuids()->size(), 6u);
}

// Dropping only player_names lets every identity load first, so the World error comes from reading
// the names. Its message and source pass through unchanged.
TEST_F(IdentityStore, ADatabaseErrorIsWorldAndCarriesItsSource) {
  exec("DROP TABLE player_names");
  auto loaded = load(*db);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), StoreError::Kind::World);
  ASSERT_TRUE(loaded.error().world_error());
  EXPECT_EQ(loaded.error().message(), loaded.error().world_error()->message());
  EXPECT_EQ(loaded.error().source(), loaded.error().world_error()->source());
}

TEST_F(IdentityStore, RowsAfterARotationAndARename) {
  IdentityRegistry reg;
  // The root commits to `a2` at time 100. Insert and bind_name make both dirty, so the first flush
  // writes one key row and one name.
  reg.insert(KeySet(a.key(), commitment_to(a2.pk), 100));
  ASSERT_TRUE(reg.bind_name("ann", a.uuid()));
  ASSERT_TRUE(flush(*db, reg));
  EXPECT_TRUE(reg.dirty().empty());
  EXPECT_TRUE(reg.dirty_names().empty());

  // Rotating at 200 revokes the root and adds `a2` with the root as its adder; binding "anna"
  // leaves "ann" dirty but unbound.
  ASSERT_TRUE(reg.rotate_key(a.uuid(), a.key(), a2.key(), std::nullopt,
                             a.sign(rotate_key_message(a.uuid(), a2.pk, std::nullopt)), 200));
  ASSERT_TRUE(reg.bind_name("anna", a.uuid()));
  ASSERT_TRUE(flush(*db, reg));

  const auto r = rows(a);
  ASSERT_EQ(r.size(), 2u);
  const auto commitment = commitment_to(a2.pk);
  // The root row keeps its commitment and now shows the revocation at 200; the `a2` row records
  // its time and its adder.
  EXPECT_EQ(r[0],
            (persist::StoredPlayerKey{raw(a), Bytes(commitment.begin(), commitment.end()), 100, std::nullopt, 200}));
  EXPECT_EQ(r[1], (persist::StoredPlayerKey{raw(a2), std::nullopt, 200, raw(a), std::nullopt}));
  // Only "anna" remains, so the second flush released "ann".
  EXPECT_EQ(*db->all_name_bindings(), (std::vector<std::pair<std::string, std::string>>{{"anna", a.uuid().to_hex()}}));

  auto loaded = reload();
  EXPECT_EQ(loaded.registry.identity_of(a2.key()), a.uuid());
  // After a reload, the revoked root no longer resolves to the identity.
  EXPECT_EQ(loaded.registry.identity_of(a.key()), std::nullopt);
  EXPECT_EQ(loaded.registry.name_of(a.uuid()), "anna");
}

TEST_F(IdentityStore, AFailedFlushKeepsItsDirtAndTheNextWritesEverythingAgain) {
  IdentityRegistry reg;
  reg.insert(KeySet(a.key(), std::nullopt, 1));
  reg.insert(KeySet(b.key(), std::nullopt, 1));
  ASSERT_TRUE(reg.bind_name("ann", a.uuid()));
  // `first` is the identity with the lower uuid, which flush writes before `second`.
  const auto [first, second] =
      std::minmax(a, b, [](const TestKey& x, const TestKey& y) { return x.uuid() < y.uuid(); });
  // The temporary trigger refuses only second's insert, so first's row lands and then the flush
  // fails.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON player_keys WHEN NEW.uuid = '" + second.uuid().to_hex() +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto failed = flush(*db, reg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::World);
  // Flush returned before it reached the names, and none of the dirt was cleared: two identities
  // and one name remain.
  EXPECT_EQ(rows(first).size(), 1u);
  EXPECT_TRUE(rows(second).empty());
  EXPECT_TRUE(db->all_name_bindings()->empty());
  EXPECT_EQ(reg.dirty().size(), 2u);
  EXPECT_EQ(reg.dirty_names().size(), 1u);

  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(flush(*db, reg));
  // The retry writes first's row again and it still has one row, so a repeated write does not
  // duplicate it.
  EXPECT_EQ(rows(first).size(), 1u);
  EXPECT_EQ(rows(second).size(), 1u);
  EXPECT_EQ(db->all_name_bindings()->size(), 1u);
  EXPECT_TRUE(reg.dirty().empty());
  EXPECT_TRUE(reg.dirty_names().empty());
}

TEST_F(IdentityStore, NoDirtMakesNoDatabaseCall) {
  put_row(a.uuid().to_hex(), raw(a), std::nullopt, 1, std::nullopt);
  auto loaded = reload();
  // With its tables gone, any call would fail: a clean flush makes none.
  exec("DROP TABLE player_keys; DROP TABLE player_names");
  // Nothing is dirty after a load, so flush succeeds without touching the missing tables.
  EXPECT_TRUE(flush(*db, loaded.registry));
  ASSERT_TRUE(loaded.registry.bind_name("ann", a.uuid()));
  // Once a name is dirty, flush calls the database and fails, which shows that the earlier success
  // made no call.
  EXPECT_FALSE(flush(*db, loaded.registry));
}

TEST_F(IdentityStore, RebindsOntoRevokedKeysSurviveFlushAndReload) {
  // a rotates to a2 (a revoked); the operator rebinds to b, then back onto a2, then onto a.
  IdentityRegistry reg;
  reg.insert(KeySet(a.key(), commitment_to(a2.pk), 100));
  ASSERT_TRUE(reg.bind_name("ann", a.uuid()));
  ASSERT_TRUE(reg.rotate_key(a.uuid(), a.key(), a2.key(), std::nullopt,
                             a.sign(rotate_key_message(a.uuid(), a2.pk, std::nullopt)), 200));
  // The rebind at 300 revokes `a2` and adds `b`. Each step below then moves the identity back onto
  // a revoked key.
  ASSERT_TRUE(reg.admin_rebind(a.uuid(), b.key(), 300));
  ASSERT_TRUE(flush(*db, reg));

  struct Step {
    const char* why;
    const TestKey* onto;
    std::uint64_t at;
  };
  for (const Step& s : {Step{"onto an earlier revoked key", &a2, 400}, Step{"onto the revoked root key", &a, 500}}) {
    ASSERT_TRUE(reg.admin_rebind(a.uuid(), s.onto->key(), s.at));
    // Each step is flushed and reloaded. After the reload, each key's revocation state must match
    // memory, including revocations that the rebind undid.
    ASSERT_TRUE(flush(*db, reg)) << s.why;
    auto loaded = reload();
    EXPECT_EQ(loaded.report.identities, 1u) << s.why;
    EXPECT_TRUE(loaded.report.skipped.empty()) << s.why;
    EXPECT_EQ(loaded.registry.identity_of(s.onto->key()), a.uuid()) << s.why;
    EXPECT_EQ(loaded.registry.name_of(a.uuid()), "ann") << s.why;
    ASSERT_TRUE(loaded.registry.identities().contains(a.uuid())) << s.why;
    // Each key is in force or revoked, and since when, as memory has it.
    auto revocations = [](const KeySet& set) {
      std::vector<std::pair<identity::KeyBytes, std::optional<std::uint64_t>>> out;
      for (const auto* k : set.all_keys()) out.emplace_back(k->pubkey.bytes(), k->revoked_at);
      return out;
    };
    EXPECT_EQ(revocations(loaded.registry.identities().at(a.uuid())), revocations(reg.identities().at(a.uuid())))
        << s.why;
  }
  // The root row keeps no adder even though the rebind says the root added it.
  for (const auto& row : rows(a)) {
    if (row.pubkey == raw(a)) {
      EXPECT_EQ(row.added_by_pubkey, std::nullopt);
      EXPECT_EQ(row.added_at, 100);
      EXPECT_EQ(row.revoked_at, std::nullopt);
    }
  }
}

// Login registers the identity and binds its name; the operator rebinds it onto its own root
// before the tick's first flush. A restart finds the identity, its name and the root in force.
TEST_F(IdentityStore, ARebindOntoTheRootBeforeTheFirstFlushLoadsAfterARestart) {
  IdentityRegistry reg;
  reg.insert(KeySet(a.key(), std::nullopt, 100));
  ASSERT_TRUE(reg.bind_name("ann", a.uuid()));
  // The rebind onto the root at 101 comes before any flush, so the only row ever written already
  // says added at 101, with no adder.
  ASSERT_TRUE(reg.admin_rebind(a.uuid(), a.key(), 101));
  ASSERT_TRUE(flush(*db, reg));
  EXPECT_EQ(rows(a), (std::vector<persist::StoredPlayerKey>{{raw(a), std::nullopt, 101, std::nullopt, std::nullopt}}));

  auto loaded = reload();
  // If anything was skipped, the message of the first skipped entry is printed.
  EXPECT_TRUE(loaded.report.skipped.empty())
      << (loaded.report.skipped.empty() ? "" : loaded.report.skipped[0].message());
  EXPECT_EQ(loaded.report.identities, 1u);
  EXPECT_EQ(loaded.report.names, 1u);
  EXPECT_EQ(loaded.registry.identity_of(a.key()), a.uuid());
  EXPECT_EQ(loaded.registry.name_of(a.uuid()), "ann");
}

// A flush writes one row per changed key, whatever the identity holds: counted by triggers
// on every insert and update of a key row.
TEST_F(IdentityStore, AFlushWritesOnlyTheKeysThatChanged) {
  // Three thousand keys make a whole-set rewrite easy to tell apart from a per-key one.
  constexpr std::size_t KEYS = 3000;
  // Distinct key pairs from seeds that spell out their number.
  auto nth = [](std::size_t i) {
    TestKey k;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0xA5);
    // Only the low two bytes vary, which is enough for every index used here, up to 3000.
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
    return k;
  };
  auto add = [&](IdentityRegistry& reg, const TestKey& key, std::uint64_t at) {
    // Each addition is signed by the root `a`, at a rising time.
    return reg.add_key(a.uuid(), a.key(), key.key(), std::nullopt,
                       a.sign(add_key_message(a.uuid(), key.pk, std::nullopt)), at);
  };
  IdentityRegistry reg;
  reg.insert(KeySet(a.key(), commitment_to(a2.pk), 100));
  // The root plus 2,999 additions give 3,000 rows after the first flush.
  for (std::size_t i = 1; i < KEYS; ++i) ASSERT_TRUE(add(reg, nth(i), 100 + i));
  ASSERT_TRUE(flush(*db, reg));
  ASSERT_EQ(rows(a).size(), KEYS);

  // The triggers add one row to `writes` for each insert or update of a key row, whichever of the
  // two put_player_key performs.
  exec(
      "CREATE TEMP TABLE writes (n INTEGER);"
      "CREATE TEMP TRIGGER count_inserts AFTER INSERT ON player_keys BEGIN INSERT INTO writes VALUES (1); END;"
      "CREATE TEMP TRIGGER count_updates AFTER UPDATE ON player_keys BEGIN INSERT INTO writes VALUES (1); END;");
  // Returns the count since the last call and empties the table; -1 means the count could not be
  // read.
  auto writes = [&] {
    std::int64_t n = -1;
    {
      auto stmt = db->connection().prepare("SELECT count(*) FROM writes");
      EXPECT_TRUE(stmt);
      if (auto row = stmt->step(); row && *row) {
        if (auto v = stmt->column_i64(0); v && *v) n = **v;
      }
    }
    exec("DELETE FROM writes");
    return n;
  };
  // Setting up the triggers wrote no key rows.
  ASSERT_EQ(writes(), 0);

  struct Step {
    const char* name;
    std::function<bool()> change;
    std::int64_t rows;
  };
  const TestKey extra = nth(KEYS);
  // Expected key-row writes per step: one for a new key; none for a name; the revoked root and
  // `a2` for a rotation; for the rebind, every key in force plus `b`, 3,002; none when nothing
  // changed.
  const Step steps[] = {
      {"one new key", [&] { return add(reg, extra, 5000).has_value(); }, 1},
      {"a name", [&] { return reg.bind_name("ann", a.uuid()).has_value(); }, 0},
      {"a rotation: the old key and the new one",
       [&] {
         return reg
             .rotate_key(a.uuid(), a.key(), a2.key(), std::nullopt,
                         a.sign(rotate_key_message(a.uuid(), a2.pk, std::nullopt)), 6000)
             .has_value();
       },
       2},
      // All but the rotated-away root are in force: 2,999 added, the extra one and a2.
      {"a rebind: every key it revokes and the new one",
       [&] { return reg.admin_rebind(a.uuid(), b.key(), 7000).has_value(); }, static_cast<std::int64_t>(KEYS) + 2},
      {"nothing", [] { return true; }, 0},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.change()) << step.name;
    ASSERT_TRUE(flush(*db, reg)) << step.name;
    EXPECT_EQ(writes(), step.rows) << step.name;
  }
  // What was written is what memory holds.
  auto loaded = reload();
  ASSERT_TRUE(loaded.registry.identities().contains(a.uuid()));
  // Comparing the whole key maps checks times, adders, commitments and revocations together.
  EXPECT_EQ(loaded.registry.identities().at(a.uuid()).keys(), reg.identities().at(a.uuid()).keys());
}

}  // namespace
}  // namespace vossik_core::session::store
