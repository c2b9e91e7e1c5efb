/*
 * Exercises the key set: each test builds a set, drives add_key, rotate_key, admin_rebind or
 * from_stored, and compares the resulting entries field by field. Signatures are made by test keys
 * over add_key_message or rotate_key_message bound to the set's uuid, so a request is refused when
 * the signer, the message kind, the successor or the commitment differs from what was signed. Each
 * refusal test copies keys() before a request and requires it unchanged afterwards. The KeySets
 * fixture gives each test a set whose root, added at 100 and committing to successor, added second
 * at 110.
 */
#include "core/identity/keyset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/test_support/ed25519_keys.hpp"

namespace vossik_core::identity::keyset {
namespace {

using test_support::TestKey;
using Kind = KeySetError::Kind;

// An identity rooted at `root` with `second` added by the root; `root` commits to `successor`.
class KeySets : public ::testing::Test {
 protected:
  // Runs after every member is built, so set already exists; second is added without a commitment,
  // which later makes it unable to rotate, and a failed ASSERT here stops the test before its body
  // runs.
  void SetUp() override {
    ASSERT_TRUE(set.add_key(root.key(), second.key(), std::nullopt,
                            root.sign(add_key_message(set.uuid(), second.pk, std::nullopt)), 110));
  }
  // The set's uuid is part of the signed message, so a signature made here verifies only against
  // this identity; passing c signs the commitment, which the call under test must then also
  // receive.
  Signature add_sig(const TestKey& by, const TestKey& added, const std::optional<Hash>& c = std::nullopt) {
    return by.sign(add_key_message(set.uuid(), added.pk, c));
  }
  // Same shape as add_sig over the rotate-key message; the differing tag is what makes an add-key
  // signature fail in a rotation.
  Signature rotate_sig(const TestKey& by, const TestKey& to, const std::optional<Hash>& c = std::nullopt) {
    return by.sign(rotate_key_message(set.uuid(), to.pk, c));
  }

  TestKey root = TestKey::from_seed(1);
  TestKey second = TestKey::from_seed(2);
  TestKey successor = TestKey::from_seed(3);
  TestKey stranger = TestKey::from_seed(4);
  TestKey fresh = TestKey::from_seed(5);
  // Members are initialised in declaration order, so root and successor exist before this line
  // reads them; since the root commits to successor, only successor can take over the root by
  // rotation.
  KeySet set{root.key(), commitment_to(successor.pk), 100};
};

// Pins the byte lengths of the two longest error messages; size() counts bytes, so the multi-byte
// separator found by the second check counts for more than one.
TEST(KeySetMessages, TheTwoLongTextsKeepTheirExactLengths) {
  EXPECT_EQ(KeySetError(Kind::CommitmentMismatch).message().size(), 163u);
  EXPECT_NE(KeySetError(Kind::CommitmentMismatch).message().find(" \xE2\x80\x94 "), std::string::npos);
  EXPECT_EQ(KeySetError(Kind::NoCommitment).message().size(), 143u);
}

// A new set derives its uuid from the root alone and records the root with no commitment, no adder
// and no revocation, at the time given.
TEST(KeySetNew, HoldsOnlyTheRootUnderItsDerivedUuid) {
  const auto root = TestKey::from_seed(9);
  const KeySet s(root.key(), std::nullopt, 42);
  EXPECT_EQ(s.uuid(), uuid_of_root(root.key()));
  auto all = s.all_keys();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(*all[0], (AuthorisedKey{root.key(), std::nullopt, 42, std::nullopt, std::nullopt}));
}

TEST_F(KeySets, AddKeyRefusalsChangeNothing) {
  // A copy whose root was rotated away, for a revoked signer and a revoked new key.
  KeySet revoked_signer = set;
  // Only this copy has its root revoked, at 120; set still holds the root active, which the cases
  // aimed at &set rely on.
  ASSERT_TRUE(revoked_signer.rotate_key(root.key(), successor.key(), std::nullopt, rotate_sig(root, successor), 120));
  // Any commitment value serves: these cases test only whether one is both sent and signed.
  const Hash c{};

  // The target pointer lets one table mix requests against set and against revoked_signer.
  struct Case {
    const char* why;
    KeySet* target;
    std::function<std::expected<void, KeySetError>(KeySet&)> request;
    Kind expected;
  };
  // In revoked_signer the root is revoked but still held, so adding it again is AlreadyAuthorised:
  // add_key refuses any key the set has ever held, active or not.
  const std::vector<Case> cases{
      {"signer not in the set", &set,
       [&](KeySet& s) { return s.add_key(stranger.key(), fresh.key(), std::nullopt, add_sig(stranger, fresh), 130); },
       Kind::NotAuthorised},
      {"signer revoked", &revoked_signer,
       [&](KeySet& s) { return s.add_key(root.key(), fresh.key(), std::nullopt, add_sig(root, fresh), 130); },
       Kind::SignerRevoked},
      {"new key already active", &set,
       [&](KeySet& s) { return s.add_key(root.key(), second.key(), std::nullopt, add_sig(root, second), 130); },
       Kind::AlreadyAuthorised},
      {"new key revoked earlier", &revoked_signer,
       [&](KeySet& s) { return s.add_key(successor.key(), root.key(), std::nullopt, add_sig(successor, root), 130); },
       Kind::AlreadyAuthorised},
      {"signed by the new key", &set,
       [&](KeySet& s) { return s.add_key(root.key(), fresh.key(), std::nullopt, add_sig(fresh, fresh), 130); },
       Kind::BadSignature},
      {"commitment sent but not signed", &set,
       [&](KeySet& s) { return s.add_key(root.key(), fresh.key(), c, add_sig(root, fresh), 130); }, Kind::BadSignature},
      {"commitment signed but not sent", &set,
       [&](KeySet& s) { return s.add_key(root.key(), fresh.key(), std::nullopt, add_sig(root, fresh, c), 130); },
       Kind::BadSignature},
  };
  for (const auto& k : cases) {
    // A full copy of the map, so the comparison after the refused call covers every field of every
    // entry, revocation times included.
    const auto before = k.target->keys();
    auto r = k.request(*k.target);
    // ASSERT stops at the first case that unexpectedly succeeds, before its changed set could
    // confuse the cases after it.
    ASSERT_FALSE(r) << k.why;
    EXPECT_EQ(r.error().kind(), k.expected) << k.why;
    EXPECT_EQ(k.target->keys(), before) << k.why;
  }
}

// Any active key, not just the root, can add: the entry records second as adder and keeps the
// commitment. The same signature sent again at 140 is refused as AlreadyAuthorised, because the
// message holds no time and fresh is now held.
TEST_F(KeySets, AnyActiveKeyAddsAndAReplayIsAlreadyAuthorised) {
  Hash c{};
  c.fill(0x42);
  const auto sig = add_sig(second, fresh, c);
  ASSERT_TRUE(set.add_key(second.key(), fresh.key(), c, sig, 130));
  const auto* added = set.active_key(fresh.pk);
  ASSERT_NE(added, nullptr);
  // added_at is the time of the call, 130.
  EXPECT_EQ(*added, (AuthorisedKey{fresh.key(), c, 130, second.key(), std::nullopt}));
  auto again = set.add_key(second.key(), fresh.key(), c, sig, 140);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::AlreadyAuthorised);
}

TEST_F(KeySets, RotationRefusalsChangeNothing) {
  // Any commitment value serves; only its presence in the message or the call matters.
  const Hash next{};
  struct Case {
    const char* why;
    std::function<std::expected<Rotation, KeySetError>(KeySet&)> request;
    Kind expected;
  };
  // The root commits to successor and second commits to nothing, hence NoCommitment for second and
  // CommitmentMismatch for the root moving to fresh.
  const std::vector<Case> cases{
      {"old key not in the set",
       [&](KeySet& s) {
         return s.rotate_key(stranger.key(), successor.key(), std::nullopt, rotate_sig(stranger, successor), 130);
       },
       Kind::NotAuthorised},
      {"old key without commitment",
       [&](KeySet& s) {
         return s.rotate_key(second.key(), successor.key(), std::nullopt, rotate_sig(second, successor), 130);
       },
       Kind::NoCommitment},
      {"another successor",
       [&](KeySet& s) { return s.rotate_key(root.key(), fresh.key(), std::nullopt, rotate_sig(root, fresh), 130); },
       Kind::CommitmentMismatch},
      {"signed by the new key",
       [&](KeySet& s) {
         return s.rotate_key(root.key(), successor.key(), std::nullopt, rotate_sig(successor, successor), 130);
       },
       Kind::BadSignature},
      {"trailing commitment sent but not signed",
       [&](KeySet& s) { return s.rotate_key(root.key(), successor.key(), next, rotate_sig(root, successor), 130); },
       Kind::BadSignature},
      {"trailing commitment signed but not sent",
       [&](KeySet& s) {
         return s.rotate_key(root.key(), successor.key(), std::nullopt, rotate_sig(root, successor, next), 130);
       },
       Kind::BadSignature},
      {"an add-key signature",
       [&](KeySet& s) {
         return s.rotate_key(root.key(), successor.key(), std::nullopt, add_sig(root, successor), 130);
       },
       Kind::BadSignature},
  };
  for (const auto& k : cases) {
    const auto before = set.keys();
    auto r = k.request(set);
    ASSERT_FALSE(r) << k.why;
    EXPECT_EQ(r.error().kind(), k.expected) << k.why;
    EXPECT_EQ(set.keys(), before) << k.why;
  }
}

TEST_F(KeySets, RotationRevokesTheOldKeyAndAReplayIsSignerRevoked) {
  Hash next{};
  next.fill(0x99);
  const auto sig = rotate_sig(root, successor, next);
  auto r = set.rotate_key(root.key(), successor.key(), next, sig, 150);
  ASSERT_TRUE(r);
  // The reported commitment is the one sent for the new key, next, not the root's.
  EXPECT_EQ(*r, (Rotation{root.key(), successor.key(), 150, next}));
  // The root's entry stays in the map, revoked at 150, never erased.
  EXPECT_EQ(set.keys().at(root.pk).revoked_at, 150u);
  // The successor's entry takes the call's time, the trailing commitment and the root as adder.
  EXPECT_EQ(*set.active_key(successor.pk), (AuthorisedKey{successor.key(), next, 150, root.key(), std::nullopt}));
  // Root and uuid stay fixed even though the root key is no longer active.
  EXPECT_EQ(set.root(), root.key());
  EXPECT_EQ(set.uuid(), root.uuid());

  // Replaying the same signature fails as SignerRevoked, the root being revoked now, before any
  // commitment check is reached.
  auto again = set.rotate_key(root.key(), successor.key(), next, sig, 160);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::SignerRevoked);
}

TEST_F(KeySets, RotationOntoARevokedKeyMakesItActiveAgain) {
  // The successor commits back to the root, which the first rotation revoked.
  ASSERT_TRUE(set.rotate_key(root.key(), successor.key(), commitment_to(root.pk),
                             rotate_sig(root, successor, commitment_to(root.pk)), 150));
  // The first rotation revoked the root, so it is held but inactive here.
  ASSERT_EQ(set.active_key(root.pk), nullptr);
  // The successor committed to the root, so rotating onto a key that is held but revoked is
  // allowed, unlike add_key.
  ASSERT_TRUE(set.rotate_key(successor.key(), root.key(), std::nullopt, rotate_sig(successor, root), 160));
  const auto* back = set.active_key(root.pk);
  ASSERT_NE(back, nullptr);
  // The revived entry is rewritten: added_at becomes 160 and the adder is cleared, since this is
  // the root.
  EXPECT_EQ(back->added_at, 160u);
  EXPECT_EQ(back->added_by, std::nullopt) << "the root is the one key without an adder";
}

TEST_F(KeySets, AdminRebindRevokesEverythingAndKeepsTheUuid) {
  set.admin_rebind(fresh.key(), 500);
  // fresh is recorded as added by the root with no commitment; every other entry, root included,
  // is revoked at 500.
  for (const auto* k : set.all_keys()) {
    if (k->pubkey == fresh.key()) {
      EXPECT_EQ(*k, (AuthorisedKey{fresh.key(), std::nullopt, 500, root.key(), std::nullopt}));
    } else {
      EXPECT_EQ(k->revoked_at, 500u);
    }
  }
  // Three entries: root, second and fresh; successor was never added in this set.
  EXPECT_EQ(set.all_keys().size(), 3u);
  EXPECT_EQ(set.uuid(), root.uuid());
  EXPECT_EQ(set.root(), root.key());
  // fresh got no commitment from the rebind, so it cannot rotate and the refusal is NoCommitment
  // rather than CommitmentMismatch.
  auto r = set.rotate_key(fresh.key(), successor.key(), std::nullopt, rotate_sig(fresh, successor), 510);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NoCommitment);

  // A second rebind onto a revoked key brings that key back, keeping earlier revocation times.
  set.admin_rebind(second.key(), 600);
  // fresh, active since 500, is revoked by the second rebind.
  EXPECT_EQ(set.keys().at(fresh.pk).revoked_at, 600u);
  // The root's earlier revocation time is kept, not overwritten with 600.
  EXPECT_EQ(set.keys().at(root.pk).revoked_at, 500u);
  EXPECT_NE(set.active_key(second.pk), nullptr);
}

// A rebind onto the root, or a rotation back onto it, leaves the root without an adder, so
// that the stored set still finds it whatever order its rows come in.
TEST_F(KeySets, TheRootPutBackInPlaceKeepsNoAdderAndTheStoredSetFindsIt) {
  // Two copies taking the two paths that put the root back: rotating away and back, or a rebind
  // onto it.
  KeySet rotated = set;
  ASSERT_TRUE(rotated.rotate_key(root.key(), successor.key(), commitment_to(root.pk),
                                 rotate_sig(root, successor, commitment_to(root.pk)), 150));
  ASSERT_TRUE(rotated.rotate_key(successor.key(), root.key(), std::nullopt, rotate_sig(successor, root), 160));
  KeySet rebound = set;
  rebound.admin_rebind(root.key(), 500);
  struct Case {
    const char* name;
    const KeySet& set;
    std::uint64_t at;
  };
  for (const Case& c :
       {Case{"rebound onto the root", rebound, 500}, Case{"rotated back onto the root", rotated, 160}}) {
    // Both paths leave the root with no commitment and no adder, added at the time it came back:
    // 500 for the rebind, 160 for the rotation.
    EXPECT_EQ(*c.set.active_key(root.pk), (AuthorisedKey{root.key(), std::nullopt, c.at, std::nullopt, std::nullopt}))
        << c.name;
    // Stored order: by time added, then key bytes; the root now comes last.
    std::vector<AuthorisedKey> rows;
    for (const auto* k : c.set.all_keys()) rows.push_back(*k);
    // stable_sort keeps key-byte order among equal times. In rotated the rows become second at
    // 110, successor at 150 and root at 160, so the root is last and every row before it has an
    // adder.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.added_at < b.added_at; });
    auto back = KeySet::from_stored(rows);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->uuid(), root.uuid()) << c.name;
    // The rebuilt map equals the original in full, revoked entries and times included.
    EXPECT_EQ(back->keys(), c.set.keys()) << c.name;
  }
}

TEST(KeySetFromStored, RootIsTheFirstKeyWithoutAnAdder) {
  const auto a = TestKey::from_seed(1), b = TestKey::from_seed(2), c = TestKey::from_seed(3);
  // An entry with no commitment and no revocation, added at `at` by `by`.
  auto key = [](const TestKey& k, std::uint64_t at, std::optional<PublicKey> by) {
    return AuthorisedKey{k.key(), std::nullopt, at, by, std::nullopt};
  };

  // Both entries have an adder, so no root can be found.
  auto none = KeySet::from_stored({key(a, 1, b.key()), key(b, 2, a.key())});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::NotInIdentity);
  // An empty list has no root either and is refused.
  EXPECT_FALSE(KeySet::from_stored({}));

  // b is the first entry in the list without an adder; a also has none but only becomes an
  // ordinary key, and all three entries are kept.
  auto two_roots = KeySet::from_stored({key(c, 1, a.key()), key(b, 2, std::nullopt), key(a, 3, std::nullopt)});
  ASSERT_TRUE(two_roots);
  EXPECT_EQ(two_roots->root(), b.key());
  EXPECT_EQ(two_roots->uuid(), b.uuid());
  EXPECT_EQ(two_roots->keys().size(), 3u);

  // A revoked root is accepted as stored; the later of two entries for one key wins.
  auto revoked_root = key(a, 1, std::nullopt);
  revoked_root.revoked_at = 5;
  auto later = key(b, 9, a.key());
  later.revoked_at = 7;
  // b appears twice; the later entry, added at 9 and revoked at 7, replaces the one added at 2.
  auto dup = KeySet::from_stored({revoked_root, key(b, 2, a.key()), later});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->keys().at(b.pk), later);
  // The revoked root is taken as stored, revocation time included.
  EXPECT_EQ(dup->keys().at(a.pk).revoked_at, 5u);
}

}  // namespace
}  // namespace vossik_core::identity::keyset
