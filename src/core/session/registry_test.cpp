/*
 * Tests the identity registry's key index, dirt and naming rules. The key tests start from a
 * fixture of two identities inserted clean, a committed to rotate onto a_next and b without a
 * commitment, then drive add, rotation and rebind with signatures made by seeded test keys,
 * checking which identity each key resolves to and what became dirty. The name tests build their
 * own registries, binding names directly or loading them with put_name_clean, and check bindings,
 * releases and dirty names. The fallback cases are table-driven, and each runs on a fresh
 * registry.
 */
#include "core/session/registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/test_support/ed25519_keys.hpp"

namespace vossik_core::session::registry {
namespace {

using identity::add_key_message;
using identity::commitment_to;
using identity::rotate_key_message;
using test_support::TestKey;

// A uuid with every byte set to n; uuid_n(9) is used as an identity the fixture never inserts.
PlayerUuid uuid_n(std::uint8_t n) {
  PlayerUuid u;
  u.bytes.fill(n);
  return u;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sets are inserted clean, so each test starts with no dirt; a's commitment to a_next
    // makes any rotation of a onto another key fail.
    reg.insert_clean(KeySet(a.key(), commitment_to(a_next.pk), 10));
    reg.insert_clean(KeySet(b.key(), std::nullopt, 10));
  }
  std::expected<void, RegistryError> add(const TestKey& owner, const TestKey& signer, const TestKey& added) {
    // The signer signs the add-key message for the owner's uuid and the added key at time 20;
    // owner and signer may differ, so signing across identities can be tested.
    return reg.add_key(owner.uuid(), signer.key(), added.key(), std::nullopt,
                       signer.sign(add_key_message(owner.uuid(), added.pk, std::nullopt)), 20);
  }
  TestKey a = TestKey::from_seed(1);
  TestKey a_next = TestKey::from_seed(2);
  TestKey b = TestKey::from_seed(3);
  TestKey shared = TestKey::from_seed(4);
  TestKey fresh = TestKey::from_seed(5);
  IdentityRegistry reg;
};

TEST_F(Registry, TheIndexFollowsRotationsRebindsAndTheLastIndexedSet) {
  EXPECT_TRUE(reg.dirty().empty());
  EXPECT_EQ(reg.identity_of(a.key()), a.uuid());

  // Rotating onto the committed successor revokes a, so the index drops a and gains a_next, while
  // the identity keeps a's uuid.
  ASSERT_TRUE(reg.rotate_key(a.uuid(), a.key(), a_next.key(), std::nullopt,
                             a.sign(rotate_key_message(a.uuid(), a_next.pk, std::nullopt)), 30));
  EXPECT_EQ(reg.identity_of(a_next.key()), a.uuid());
  EXPECT_EQ(reg.identity_of(a.key()), std::nullopt);
  // The revoked root's own uuid is still registered.
  EXPECT_TRUE(reg.identities().contains(a.uuid()));
  EXPECT_EQ(reg.dirty(), (std::set<PlayerUuid>{a.uuid()}));

  // One key active in two identities: the one indexed last is named, and re-indexing the
  // other identity takes it back.
  ASSERT_TRUE(add(a, a_next, shared));
  ASSERT_TRUE(add(b, b, shared));
  EXPECT_EQ(reg.identity_of(shared.key()), b.uuid());
  // Adding fresh re-indexes a, which reasserts every active key of a, shared included, and takes
  // shared back from b.
  ASSERT_TRUE(add(a, a_next, fresh));
  EXPECT_EQ(reg.identity_of(shared.key()), a.uuid());

  const auto rebound = TestKey::from_seed(6);
  ASSERT_TRUE(reg.admin_rebind(a.uuid(), rebound.key(), 40));
  EXPECT_EQ(reg.identity_of(rebound.key()), a.uuid());
  // shared is still active in b, but dropping a's entries erased it and b was not re-indexed, so
  // it resolves to nothing.
  for (const auto* gone : {&a_next, &shared, &fresh}) EXPECT_EQ(reg.identity_of(gone->key()), std::nullopt);
  EXPECT_EQ(reg.identity_of(b.key()), b.uuid());

  // Replacing a set whole drops every key the old one indexed.
  reg.insert_clean(KeySet(a.key(), std::nullopt, 50));
  EXPECT_EQ(reg.identity_of(rebound.key()), std::nullopt);
  EXPECT_EQ(reg.identity_of(a.key()), a.uuid());
}

TEST_F(Registry, RefusedKeyOperationsChangeNothing) {
  struct Case {
    const char* why;
    // Each request returns expected<void>, so the rotation cases discard rotate_key's Rotation to
    // give every case one type.
    std::function<std::expected<void, RegistryError>()> request;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unknown identity to add", [&] { return add(fresh, fresh, shared); }, "unknown identity"},
      {"unknown identity to rotate",
       [&]() -> std::expected<void, RegistryError> {
         // The unknown uuid is refused before any KeySet sees the empty signature.
         auto r = reg.rotate_key(uuid_n(9), a.key(), a_next.key(), std::nullopt, {}, 1);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "unknown identity"},
      {"unknown identity to rebind", [&] { return reg.admin_rebind(uuid_n(9), fresh.key(), 1); }, "unknown identity"},
      {"signer of another identity", [&] { return add(a, b, shared); },
       "the request is not signed by an authorised key for this identity"},
      {"rotation to another successor",
       [&]() -> std::expected<void, RegistryError> {
         // a committed to a_next, so a valid signature by a still fails with CommitmentMismatch
         // when the successor is fresh.
         auto r = reg.rotate_key(a.uuid(), a.key(), fresh.key(), std::nullopt,
                                 a.sign(rotate_key_message(a.uuid(), fresh.pk, std::nullopt)), 1);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       identity::keyset::KeySetError(identity::keyset::KeySetError::Kind::CommitmentMismatch).message()},
  };
  // All cases share one registry, so each must fail without dirt or index change, or later cases
  // would start from altered state.
  for (const auto& c : cases) {
    auto r = c.request();
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message(), c.message) << c.why;
    EXPECT_TRUE(reg.dirty().empty()) << c.why;
    EXPECT_EQ(reg.identity_of(shared.key()), std::nullopt) << c.why;
    EXPECT_EQ(reg.identity_of(fresh.key()), std::nullopt) << c.why;
    EXPECT_EQ(reg.identity_of(a.key()), a.uuid()) << c.why;
  }
}

TEST(RegistryNames, BindingRenamingAndDirt) {
  IdentityRegistry reg;
  const auto p = uuid_n(1), q = uuid_n(2);
  ASSERT_TRUE(reg.bind_name("ann", p));
  EXPECT_EQ(reg.dirty_names(), (std::set<std::string, std::less<>>{"ann"}));
  reg.clear_dirty();
  ASSERT_TRUE(reg.bind_name("ann", p));
  EXPECT_TRUE(reg.dirty_names().empty()) << "binding the same name again adds no dirt";

  auto taken = reg.bind_name("ann", q);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "the name `ann` is held by another player");
  EXPECT_TRUE(reg.dirty_names().empty());

  // Binding anna releases p's earlier name ann, so both names are dirty: one to write, one to
  // delete.
  ASSERT_TRUE(reg.bind_name("anna", p));
  EXPECT_EQ(reg.dirty_names(), (std::set<std::string, std::less<>>{"ann", "anna"}));
  EXPECT_FALSE(reg.names().contains("ann"));
  EXPECT_EQ(reg.name_of(p), "anna");
  EXPECT_EQ(reg.name_of(q), std::nullopt);
  reg.clear_dirty();
  EXPECT_TRUE(reg.dirty_names().empty());
  EXPECT_TRUE(reg.dirty().empty());
  ASSERT_TRUE(reg.bind_name("ann", q));
  EXPECT_EQ(reg.dirty_names(), (std::set<std::string, std::less<>>{"ann"}));
}

TEST(RegistryNames, TwoStoredNamesForOneHolder) {
  IdentityRegistry reg;
  const auto p = uuid_n(1);
  reg.put_name_clean("zed", p);
  reg.put_name_clean("Zed", p);  // upper case sorts first by bytes
  EXPECT_TRUE(reg.dirty_names().empty());
  EXPECT_EQ(reg.name_of(p), "Zed");
  // bind_name releases only name_of's choice, Zed; zed stays bound to p, yet name_of now returns
  // new, since n sorts before z.
  ASSERT_TRUE(reg.bind_name("new", p));
  EXPECT_EQ(reg.dirty_names(), (std::set<std::string, std::less<>>{"Zed", "new"}));
  EXPECT_TRUE(reg.names().contains("zed"));
  EXPECT_EQ(reg.name_of(p), "new");
}

TEST(RegistryNames, FallBacks) {
  const auto me = uuid_n(1), other = uuid_n(2);
  const std::string thirty(30, 'n');
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, PlayerUuid>> held;  // bound before the request
    std::string requested;
    std::uint32_t max;
    std::optional<std::string> bound;  // none: NameTaken for the requested name
    std::vector<std::string> released;
  };
  std::vector<std::pair<std::string, PlayerUuid>> all_taken{{"name", other}};
  for (int i = 2; i <= 99; ++i) all_taken.emplace_back("name " + std::to_string(i), other);
  std::vector<std::pair<std::string, PlayerUuid>> long_taken{{thirty, other}};
  // With the 30-byte name and suffixes 2 to 8 held, suffix 9 gives 32 bytes, the longest allowed,
  // and is the first free candidate.
  for (int i = 2; i <= 8; ++i) long_taken.emplace_back(thirty + " " + std::to_string(i), other);
  auto long_all = long_taken;
  // With 9 held too, the next candidate would be 33 bytes, so the search stops long before max.
  long_all.emplace_back(thirty + " 9", other);

  const std::vector<Case> cases{
      {"free name", {}, "name", 99, "name", {}},
      {"taken name gets a suffix", {{"name", other}}, "name", 99, "name 2", {}},
      {"own numbered name is kept", {{"name", other}, {"name 2", me}}, "name", 99, "name 2", {}},
      {"own numbered name with any digits is kept", {{"name 007", me}}, "name", 99, "name 007", {}},
      {"own name with a letter after the number is released", {{"name 2x", me}}, "name", 99, "name", {"name 2x"}},
      {"own other name is released", {{"old", me}}, "name", 99, "name", {"old"}},
      {"every suffix 2 to 99 held", all_taken, "name", 99, std::nullopt, {}},
      {"30 bytes: 9 is the last candidate", long_taken, thirty, 99, thirty + " 9", {}},
      {"30 bytes: 10 is never tried", long_all, thirty, 99, std::nullopt, {}},
      {"max below 2 tries only the name", {{"name", other}}, "name", 1, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    IdentityRegistry reg;
    for (const auto& [n, u] : c.held) reg.put_name_clean(n, u);
    const auto names_before = reg.names();
    auto r = reg.bind_name_or_next(c.requested, me, c.max);
    if (!c.bound) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().kind(), RegistryError::Kind::NameTaken) << c.why;
      EXPECT_EQ(r.error().name(), c.requested) << c.why;
      // A refused request must leave every binding as it was and record no dirt.
      EXPECT_EQ(reg.names(), names_before) << c.why;
      EXPECT_TRUE(reg.dirty_names().empty()) << c.why;
      continue;
    }
    ASSERT_TRUE(r) << c.why;
    EXPECT_EQ(*r, *c.bound) << c.why;
    EXPECT_EQ(reg.name_of(me), *c.bound) << c.why;
    for (const auto& gone : c.released) {
      EXPECT_FALSE(reg.names().contains(gone)) << c.why;
      EXPECT_TRUE(reg.dirty_names().contains(gone)) << c.why;
    }
  }
}

}  // namespace
}  // namespace vossik_core::session::registry
