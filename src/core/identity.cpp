/*
 * Implements player identities: uuid hex conversion, the public key test through libsodium, the
 * tagged hash inputs and signed messages, and the login check. Each hash input and message starts
 * with its own tag and appends fixed-width fields, so a signature or hash made for one purpose
 * never matches another. A login runs through SelfSovereign::verify, which rebuilds the login
 * message, checks the signature with verify_strict, and only then asks the KeyLookup who holds the
 * key. Every libsodium call here is preceded by ensure_sodium.
 */
#include "core/identity.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "core/blake3.hpp"
#include "core/fatal.hpp"

namespace vossik_core::identity {

namespace {

// libsodium wants one initialisation before its first use; it is idempotent and thread-safe.
void ensure_sodium() {
  // The static initialiser runs once per process even with concurrent first callers, so
  // sodium_init is called at most once; a failure goes to fatal instead of returning.
  static const bool ready = [] {
    if (sodium_init() < 0) fatal("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

// Appends the bytes unchanged, in order, with no length prefix, so the messages below rely on each
// field's fixed width.
template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::vector<std::uint8_t> key_change_message(std::string_view tag, const PlayerUuid& uuid, const KeyBytes& new_key,
                                             const std::optional<Hash>& commitment) {
  std::vector<std::uint8_t> out;
  // The extra 96 bytes cover the uuid, the key and an optional commitment of 32 bytes each, so the
  // buffer never grows.
  out.reserve(tag.size() + 96);
  append(out, tag);
  append(out, uuid.bytes);
  append(out, new_key);
  // An absent commitment adds nothing, not even a marker byte, so the two forms differ only in
  // length.
  if (commitment) append(out, *commitment);
  return out;
}

}  // namespace

std::string IdentityError::message() const {
  switch (kind_) {
    // Only InvalidUuid carries text; every other kind ignores text_.
    case Kind::InvalidUuid: return fmt::format("`{}` is not a valid player UUID (expected 64 hex characters)", text_);
    case Kind::MalformedPublicKey: return "malformed public key";
    case Kind::MalformedSignature: return "malformed signature";
    case Kind::VerificationFailed: return "signature verification failed";
    case Kind::RandomnessUnavailable: return "could not obtain secure randomness";
  }
  return {};
}

std::string PlayerUuid::to_hex() const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    // High nibble first: the byte 0xa5 gives "a5".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0xF]);
  }
  return out;
}

std::expected<PlayerUuid, IdentityError> PlayerUuid::from_hex(std::string_view text) {
  // The length is checked before any indexing, so the loop reads only text[0] to text[63].
  if (text.size() != 64) return std::unexpected(IdentityError::invalid_uuid(text));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PlayerUuid id;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(IdentityError::invalid_uuid(text));
    // Example: "3F" gives hi 3 and lo 15, so the byte is 0x3f; both cases decode alike, so to_hex
    // of the result may differ in case from the input.
    id.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return id;
}

std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const std::uint8_t> bytes) {
  // The size is checked first because the point check reads exactly 32 bytes and takes no length.
  if (bytes.size() != crypto_core_ed25519_BYTES) {
    return std::unexpected(IdentityError(IdentityError::Kind::MalformedPublicKey));
  }
  ensure_sodium();
  // Any result other than 1 from the point check is refused, so no PublicKey exists for an
  // encoding that fails it.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return std::unexpected(IdentityError(IdentityError::Kind::MalformedPublicKey));
  }
  KeyBytes k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return PublicKey(k);
}

std::array<std::uint8_t, 53> uuid_input(const KeyBytes& root) {
  std::array<std::uint8_t, 53> in{};
  // The 21 tag bytes come first and the 32 key bytes fill the rest, 53 in all.
  std::copy(UUID_TAG.begin(), UUID_TAG.end(), in.begin());
  std::copy(root.begin(), root.end(), in.begin() + UUID_TAG.size());
  return in;
}

PlayerUuid uuid_of_root(const PublicKey& root) { return PlayerUuid{blake3::hash(uuid_input(root.bytes()))}; }

Hash commitment_to(const KeyBytes& successor) {
  std::array<std::uint8_t, 56> in{};
  // The 24 tag bytes and the 32-byte key fill the 56-byte input exactly; rotate_key compares this
  // hash with a stored commitment.
  std::copy(COMMITMENT_TAG.begin(), COMMITMENT_TAG.end(), in.begin());
  std::copy(successor.begin(), successor.end(), in.begin() + COMMITMENT_TAG.size());
  return blake3::hash(in);
}

std::vector<std::uint8_t> login_message(std::span<const std::uint8_t, 32> challenge,
                                        std::span<const std::uint8_t> server_value, std::uint32_t version) {
  std::vector<std::uint8_t> out;
  // The server value has no length prefix, so its size moves the version field; the verifier must
  // rebuild these exact bytes.
  out.reserve(CHALLENGE_TAG.size() + 32 + server_value.size() + 4);
  append(out, CHALLENGE_TAG);
  out.insert(out.end(), challenge.begin(), challenge.end());
  out.insert(out.end(), server_value.begin(), server_value.end());
  // Little-endian: version 0x01020304 appends 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(version >> shift));
  return out;
}

std::vector<std::uint8_t> add_key_message(const PlayerUuid& uuid, const KeyBytes& new_key,
                                          const std::optional<Hash>& commitment) {
  return key_change_message(ADD_KEY_TAG, uuid, new_key, commitment);
}

std::vector<std::uint8_t> rotate_key_message(const PlayerUuid& uuid, const KeyBytes& new_key,
                                             const std::optional<Hash>& commitment) {
  return key_change_message(ROTATE_KEY_TAG, uuid, new_key, commitment);
}

bool verify_strict(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature) {
  // This can be the first libsodium call in the process; the check counts as passed only when it
  // returns 0.
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes().data()) == 0;
}

std::expected<void, IdentityError> verify_challenge(const PublicKey& key, std::span<const std::uint8_t, 32> challenge,
                                                    std::span<const std::uint8_t> server_value, std::uint32_t version,
                                                    const Signature& signature) {
  // The message is rebuilt from the caller's parts, so a different challenge, server value or
  // version makes the same signature fail.
  if (!verify_strict(key, login_message(challenge, server_value, version), signature)) {
    return std::unexpected(IdentityError(IdentityError::Kind::VerificationFailed));
  }
  return {};
}

std::expected<Verified, IdentityError> SelfSovereign::verify(const KeyLookup& lookup, const PublicKey& key,
                                                             std::span<const std::uint8_t, 32> challenge,
                                                             std::span<const std::uint8_t> server_value,
                                                             std::uint32_t version, const Signature& signature) const {
  // The signature is checked before the lookup, so a key without a valid login signature never
  // reaches the KeyLookup.
  if (auto ok = verify_challenge(key, challenge, server_value, version, signature); !ok) {
    return std::unexpected(ok.error());
  }
  // A key active in a known identity maps to that identity; otherwise the uuid is derived from the
  // key as a new root and first_seen is set.
  if (auto known = lookup.identity_of(key)) return Verified{*known, false};
  return Verified{uuid_of_root(key), true};
}

}  // namespace vossik_core::identity
