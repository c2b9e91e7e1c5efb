/*
 * Checks the identity primitives: the hex form of PlayerUuid, the tagged BLAKE3 inputs behind
 * uuids and commitments, the exact byte layouts of the login, add-key and rotate-key messages, and
 * the strict Ed25519 checks on keys and signatures. The key and signature tests first confirm
 * through libsodium that each hand-built point encoding is the curve point it claims to be, then
 * require it to be refused. The last two tests cover SelfSovereign's order of signature check then
 * lookup, using a KeyLookup that counts its calls, and the Allowlist's enforced flag.
 */
#include "core/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <string>
#include <vector>

#include "core/blake3.hpp"
#include "core/test_support/ed25519_keys.hpp"

namespace vossik_core::identity {
namespace {

using test_support::TestKey;
using Bytes = std::vector<std::uint8_t>;

TEST(PlayerUuidText, HexFormsAndRefusals) {
  // A default uuid is all zero bytes: 64 zero digits in full, 12 in the short form.
  PlayerUuid zero;
  EXPECT_EQ(zero.to_hex(), std::string(64, '0'));
  EXPECT_EQ(zero.short_hex(), std::string(12, '0'));

  PlayerUuid mixed;
  // Bytes 1, 9, 17, up to 249 include hex digits a to f, so the upper-case text differs from the
  // lower and the test of case-insensitive parsing means something.
  for (std::size_t i = 0; i < 32; ++i) mixed.bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string lower = mixed.to_hex();
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, lower);
  EXPECT_EQ(PlayerUuid::from_hex(lower), mixed);
  EXPECT_EQ(PlayerUuid::from_hex(upper), mixed);

  struct Case {
    const char* why;
    std::string text;
  };
  // Most bad texts keep a length of 64 bytes, so the length check alone does not refuse them: the
  // non-ASCII case is 62 hex digits plus two bytes.
  const std::vector<Case> bad{
      {"63 characters", lower.substr(1)},
      {"65 characters", lower + "0"},
      {"a space", " " + lower.substr(1)},
      {"a space at the end", lower.substr(0, 63) + " "},
      {"a non-ASCII character", lower.substr(0, 62) + "\xC3\xA9"},
      {"a letter past f", "g" + lower.substr(1)},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    auto r = PlayerUuid::from_hex(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), IdentityError::Kind::InvalidUuid) << c.why;
    // The message quotes the raw text in backticks, an empty one included.
    EXPECT_EQ(r.error().message(), "`" + c.text + "` is not a valid player UUID (expected 64 hex characters)") << c.why;
  }
}

TEST(IdentityHashes, UuidAndCommitmentHashTheirTaggedInputs) {
  const auto key = TestKey::from_seed(7);
  const auto in = uuid_input(key.pk);
  // 53 bytes: the 21-byte tag checked below followed by the 32 key bytes.
  ASSERT_EQ(in.size(), 53u);
  EXPECT_EQ(std::string(in.begin(), in.begin() + 21), "vossik:player-uuid:v1");
  EXPECT_EQ(uuid_of_root(key.key()).bytes, blake3::hash(in));
  // Hashing the bare key gives another value, so the tag changes the uuid.
  EXPECT_NE(uuid_of_root(key.key()).bytes, blake3::hash(key.pk));

  Bytes commitment_in(COMMITMENT_TAG.begin(), COMMITMENT_TAG.end());
  commitment_in.insert(commitment_in.end(), key.pk.begin(), key.pk.end());
  // 56 bytes in all, so the commitment tag is 24 bytes long, followed by the key.
  ASSERT_EQ(commitment_in.size(), 56u);
  EXPECT_EQ(commitment_to(key.pk), blake3::hash(commitment_in));
}

TEST(IdentityMessages, LayoutsByteForByte) {
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(0xC1);
  std::array<std::uint8_t, 32> server{};
  server.fill(0x5E);
  const auto login = login_message(challenge, server, 90);
  // 92 bytes: the 24-byte tag, 32 challenge bytes at 24 to 55, 32 server bytes at 56 to 87, then
  // the version in four bytes.
  ASSERT_EQ(login.size(), 92u);
  EXPECT_EQ(std::string(login.begin(), login.begin() + 24), "vossik:auth-challenge:v1");
  EXPECT_EQ(login[24], 0xC1);
  EXPECT_EQ(login[55], 0xC1);
  EXPECT_EQ(login[56], 0x5E);
  EXPECT_EQ(login[87], 0x5E);
  // The version 90 is written little-endian as 0x5A followed by three zeros.
  EXPECT_EQ(Bytes(login.end() - 4, login.end()), (Bytes{0x5A, 0x00, 0x00, 0x00}));
  // The server part is taken at whatever length it has: 24 + 32 + 5 + 4 gives 65.
  EXPECT_EQ(login_message(challenge, std::span<const std::uint8_t>(server).first(5), 90).size(), 65u);

  PlayerUuid uuid;
  uuid.bytes.fill(0x11);
  KeyBytes key{};
  key.fill(0x22);
  Hash next{};
  next.fill(0x33);
  struct Case {
    const char* why;
    Bytes message;
    std::string_view tag;
    std::size_t size;
  };
  // Each layout is tag, 32 uuid bytes, 32 key bytes, then 32 commitment bytes only when one is
  // given: 81 minus 64 makes the add tag 17 bytes, 84 minus 64 the rotate tag 20.
  const std::vector<Case> cases{
      {"add without commitment", add_key_message(uuid, key, std::nullopt), ADD_KEY_TAG, 81},
      {"add with commitment", add_key_message(uuid, key, next), ADD_KEY_TAG, 113},
      {"rotate without commitment", rotate_key_message(uuid, key, std::nullopt), ROTATE_KEY_TAG, 84},
      {"rotate with commitment", rotate_key_message(uuid, key, next), ROTATE_KEY_TAG, 116},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.message.size(), c.size) << c.why;
    const auto t = c.tag.size();
    EXPECT_EQ(std::string(c.message.begin(), c.message.begin() + static_cast<long>(t)), c.tag) << c.why;
    // Checks the first and last byte of the uuid field and of the key field right after the tag.
    EXPECT_EQ(c.message[t], 0x11) << c.why;
    EXPECT_EQ(c.message[t + 31], 0x11) << c.why;
    EXPECT_EQ(c.message[t + 32], 0x22) << c.why;
    EXPECT_EQ(c.message[t + 63], 0x22) << c.why;
    // Only messages with a commitment run past the key, and their last byte comes from it.
    if (c.size > t + 64) {
      EXPECT_EQ(c.message.back(), 0x33) << c.why;
    }
  }
}

TEST(VerifyChallenge, OnlyTheExactLoginMessageVerifies) {
  const auto key = TestKey::from_seed(3);
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(9);
  std::array<std::uint8_t, 32> server{};
  server.fill(4);
  auto exact = login_message(challenge, server, 90);
  // verify_challenge rebuilds the login message from its arguments and checks the signature over
  // that, so only the exact bytes verify.
  EXPECT_TRUE(verify_challenge(key.key(), challenge, server, 90, key.sign(exact)));

  auto short_by_one = exact;
  short_by_one.pop_back();
  auto long_by_one = exact;
  long_by_one.push_back(0);
  auto big_endian = exact;
  // Writes the version with its bytes in the other order.
  std::copy_n(Bytes{0, 0, 0, 0x5A}.begin(), 4, big_endian.end() - 4);
  auto other_server = exact;
  // Byte 60 lies within the server part, bytes 56 to 87.
  other_server[60] ^= 1;
  struct Case {
    const char* why;
    Bytes signed_bytes;
  };
  for (const auto& c : std::vector<Case>{{"91 bytes", short_by_one},
                                         {"93 bytes", long_by_one},
                                         {"big-endian version", big_endian},
                                         {"another server value", other_server}}) {
    auto r = verify_challenge(key.key(), challenge, server, 90, key.sign(c.signed_bytes));
    ASSERT_FALSE(r) << c.why;
    // Every failure here gives the same message.
    EXPECT_EQ(r.error().message(), "signature verification failed") << c.why;
  }
  // The version is covered too.
  EXPECT_FALSE(verify_challenge(key.key(), challenge, server, 89, key.sign(exact)));
}

// The eight points of small order, by the encodings a client could send: the identity
// (y = 1), the point of order 2 (y = -1), two of order 4 (y = 0) and four of order 8.
std::vector<std::pair<const char*, KeyBytes>> small_order_encodings() {
  // A key with the given leading bytes, zeros after them, and the given last byte.
  auto from = [](std::initializer_list<std::uint8_t> first, std::uint8_t last) {
    KeyBytes k{};
    std::copy(first.begin(), first.end(), k.begin());
    k[31] = last;
    return k;
  };
  KeyBytes order2{};
  order2.fill(0xFF);
  order2[0] = 0xEC;
  order2[31] = 0x7F;
  const KeyBytes order8a{0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                         0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                         0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  const KeyBytes order8b{0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
                         0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
                         0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
  // Setting the high bit of the last byte flips the sign of x in the point encoding.
  auto negated = [](KeyBytes k) {
    k[31] |= 0x80;
    return k;
  };
  return {{"identity", from({0x01}, 0x00)}, {"order 2", order2},
          {"order 4", from({}, 0x00)},      {"order 4, x negated", from({}, 0x80)},
          {"order 8 a", order8a},           {"order 8 a, x negated", negated(order8a)},
          {"order 8 b", order8b},           {"order 8 b, x negated", negated(order8b)}};
}

// Adds two points with libsodium, which checks only that both lie on the curve.
std::optional<KeyBytes> add_points(const KeyBytes& a, const KeyBytes& b) {
  KeyBytes out{};
  // A nonzero return means an input is not a valid point; that is reported as no result.
  if (crypto_core_ed25519_add(out.data(), a.data(), b.data()) != 0) return std::nullopt;
  return out;
}

TEST(KeyTest, SmallOrderAndMixedOrderKeysAreRefused) {
  const KeyBytes identity_point = small_order_encodings()[0].second;
  for (const auto& [why, enc] : small_order_encodings()) {
    // The fixture itself: each encoding is a curve point that eight additions take to the identity.
    KeyBytes sum = enc;
    for (int i = 1; i < 8; ++i) {
      auto next = add_points(sum, enc);
      ASSERT_TRUE(next) << why << " is not on the curve";
      sum = *next;
    }
    EXPECT_EQ(sum, identity_point) << why;

    // Each small-order point, valid on the curve, is still refused as a key.
    auto r = public_key_from_bytes(enc);
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error().message(), "malformed public key");
  }

  const auto honest = TestKey::from_seed(5);
  ASSERT_TRUE(public_key_from_bytes(honest.pk));
  // An honest key plus an order-8 point lies on the curve but outside the main subgroup.
  auto mixed = add_points(honest.pk, small_order_encodings()[4].second);
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(public_key_from_bytes(*mixed)) << "mixed-order key";

  // 31 bytes and then 33 bytes are both refused for length alone.
  EXPECT_FALSE(public_key_from_bytes(std::span<const std::uint8_t>(honest.pk).first(31)));
  Bytes longer(honest.pk.begin(), honest.pk.end());
  longer.push_back(0);
  EXPECT_FALSE(public_key_from_bytes(longer));
  KeyBytes not_on_curve{};
  not_on_curve[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(public_key_from_bytes(not_on_curve));
}

TEST(StrictVerification, ATableBuiltFromOneValidSignature) {
  const auto key = TestKey::from_seed(11);
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(0xAB);
  std::array<std::uint8_t, 32> server{};
  server.fill(0xCD);
  const auto message = login_message(challenge, server, 90);
  const Signature valid = key.sign(message);

  // S + L, where L is the order of the main subgroup: the same S modulo L, so a verifier
  // that reduces S would accept it.
  const std::array<std::uint8_t, 32> L{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to the S half, bytes 32 to 63, as little-endian numbers, carrying from each byte into
  // the next.
  Signature s_plus_l = valid;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = unsigned{valid[32 + i]} + L[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // No carry out of the top byte, so S + L still fits 32 bytes and differs only in its value, not
  // its length.
  ASSERT_EQ(carry, 0u);

  struct Case {
    const char* why;
    Signature signature;
    bool passes;
  };
  std::vector<Case> cases{{"the valid signature", valid, true}, {"S + L", s_plus_l, false}};
  // Each case replaces R, the first 32 bytes, with a small-order point, leaving S unchanged.
  for (const auto& [why, enc] : small_order_encodings()) {
    Signature r_small = valid;
    std::copy(enc.begin(), enc.end(), r_small.begin());
    cases.push_back({why, r_small, false});
  }
  for (const auto& c : cases) {
    // verify_strict and verify_challenge must agree on every case, so the login path uses the
    // strict check.
    EXPECT_EQ(verify_strict(key.key(), message, c.signature), c.passes) << c.why;
    EXPECT_EQ(bool(verify_challenge(key.key(), challenge, server, 90, c.signature)), c.passes) << c.why;
  }
}

// Answers lookups from a map and counts them; calls is mutable because identity_of is const.
class MapLookup final : public KeyLookup {
 public:
  std::map<KeyBytes, PlayerUuid> keys;
  mutable int calls = 0;
  std::optional<PlayerUuid> identity_of(const PublicKey& key) const override {
    ++calls;
    auto it = keys.find(key.bytes());
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

TEST(SelfSovereignVerify, SignatureFirstThenLookup) {
  const auto key = TestKey::from_seed(21);
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(1);
  std::array<std::uint8_t, 32> server{};
  const auto sig = key.sign(login_message(challenge, server, 90));
  SelfSovereign auth;

  MapLookup empty;
  // With nothing stored, the uuid comes from the key itself and the flag in the result is true.
  auto first = auth.verify(empty, key.key(), challenge, server, 90, sig);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Verified{key.uuid(), true}));

  MapLookup known;
  PlayerUuid other;
  other.bytes.fill(0x77);
  known.keys[key.pk] = other;
  // A stored uuid is returned as it is, even one not derived from the key, and the flag is false.
  auto returning = auth.verify(known, key.key(), challenge, server, 90, sig);
  ASSERT_TRUE(returning);
  EXPECT_EQ(*returning, (Verified{other, false}));

  Signature bad = sig;
  // Flipping one bit of R makes the signature fail.
  bad[0] ^= 1;
  MapLookup counted;
  auto refused = auth.verify(counted, key.key(), challenge, server, 90, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IdentityError::Kind::VerificationFailed);
  // No lookup was made, so the signature is checked before the lookup.
  EXPECT_EQ(counted.calls, 0);
}

TEST(AllowlistAdmission, EnforcedOnlyAdmitsPermitted) {
  Allowlist list;
  PlayerUuid a, b;
  a.bytes.fill(1);
  b.bytes.fill(2);
  // When not enforced, every uuid is admitted; revoking one absent from the list leaves it empty.
  EXPECT_TRUE(list.admits(a));
  list.revoke(a);
  EXPECT_TRUE(list.permitted.empty());
  list.enforced = true;
  EXPECT_FALSE(list.admits(a));
  list.add(a);
  // Adding the same uuid twice keeps a single entry.
  list.add(a);
  EXPECT_EQ(list.permitted.size(), 1u);
  EXPECT_TRUE(list.admits(a));
  EXPECT_FALSE(list.admits(b));
  list.revoke(a);
  EXPECT_FALSE(list.admits(a));
}

}  // namespace
}  // namespace vossik_core::identity
