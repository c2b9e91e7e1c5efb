// Player identities. A player is an Ed25519 key pair held by the client; an identity is a set
// of such keys (identity/keyset.hpp), named forever by the `PlayerUuid` hashed from its first
// (root) key. This module holds the uuid, the key test, every hash input and signed message
// byte for byte, the login signature check, the two small interfaces through which the login
// session authenticates a key, and the allowlist.
//
// Every signature is verified strictly: S must be canonical, neither the key nor R may be of
// small order, and the equation has no cofactor. Every public key has passed the key test:
// 32 bytes, a canonical encoding of a curve point of the main subgroup, not of small order.
// Nothing here does input or output; only the allowlist holds state.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/compact.hpp"
#include "core/error.hpp"

namespace vossik_core::identity {

class IdentityError final : public ErrorWithSource {
 public:
  enum class Kind { InvalidUuid, MalformedPublicKey, MalformedSignature, VerificationFailed, RandomnessUnavailable };

  explicit IdentityError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static IdentityError invalid_uuid(std::string_view text) {
    return IdentityError(Kind::InvalidUuid, std::string(text));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The offending text of InvalidUuid.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string message() const override;
  friend bool operator==(const IdentityError& a, const IdentityError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  std::string text_;
};

// A player's identity, compared and ordered as bytes. In the compact encoding it is its 32
// raw bytes with no length.
struct PlayerUuid {
  std::array<std::uint8_t, 32> bytes{};

  friend auto operator<=>(const PlayerUuid&, const PlayerUuid&) = default;

  // The 64 lower-case hexadecimal characters.
  [[nodiscard]] std::string to_hex() const;
  // The first 12 characters of the hexadecimal form.
  [[nodiscard]] std::string short_hex() const { return to_hex().substr(0, 12); }
  // Exactly 64 hexadecimal digits (either case); anything else is InvalidUuid with the text.
  static std::expected<PlayerUuid, IdentityError> from_hex(std::string_view text);

  void encode(compact::Writer& w) const { w.raw(bytes); }
  static compact::Result<PlayerUuid> decode(compact::Reader& r) {
    auto b = r.array<32>();
    if (!b) return std::unexpected(b.error());
    return PlayerUuid{*b};
  }
  // The one field in wire order, for writers of whole messages.
  auto compact_fields() const { return std::tie(bytes); }
  auto compact_fields() { return std::tie(bytes); }
};

using KeyBytes = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 public key that passed the key test. Only `public_key_from_bytes` makes one.
class PublicKey {
 public:
  [[nodiscard]] const KeyBytes& bytes() const { return bytes_; }
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  friend std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const std::uint8_t> bytes);
  explicit PublicKey(const KeyBytes& b) : bytes_(b) {}
  KeyBytes bytes_{};
};

// The key test: exactly 32 bytes that decode to a point of the curve that is not of small
// order. Anything else is MalformedPublicKey.
[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const std::uint8_t> bytes);

// Domain-separation tags, ASCII without a terminator.
inline constexpr std::string_view UUID_TAG = "vossik:player-uuid:v1";
inline constexpr std::string_view CHALLENGE_TAG = "vossik:auth-challenge:v1";
inline constexpr std::string_view ADD_KEY_TAG = "vossik:add-key:v1";
inline constexpr std::string_view ROTATE_KEY_TAG = "vossik:rotate-key:v1";
inline constexpr std::string_view COMMITMENT_TAG = "vossik:key-commitment:v1";

// The 53 bytes hashed into the uuid of a root key: the uuid tag, then the key.
[[nodiscard]] std::array<std::uint8_t, 53> uuid_input(const KeyBytes& root);
// The uuid of the identity rooted at `root`.
[[nodiscard]] PlayerUuid uuid_of_root(const PublicKey& root);
// The pre-rotation commitment to a successor key: BLAKE3 of the commitment tag and the key.
[[nodiscard]] Hash commitment_to(const KeyBytes& successor);

// The login message: the challenge tag, the challenge, the server value, the version as u32
// little-endian (92 bytes with a 32-byte server value).
[[nodiscard]] std::vector<std::uint8_t> login_message(std::span<const std::uint8_t, 32> challenge,
                                                      std::span<const std::uint8_t> server_value,
                                                      std::uint32_t version);
// The add-key message: tag, uuid, new key, then the commitment when given (81 or 113 bytes).
[[nodiscard]] std::vector<std::uint8_t> add_key_message(const PlayerUuid& uuid, const KeyBytes& new_key,
                                                        const std::optional<Hash>& commitment);
// The rotate-key message: tag, uuid, new key, then the commitment when given (84 or 116 bytes).
[[nodiscard]] std::vector<std::uint8_t> rotate_key_message(const PlayerUuid& uuid, const KeyBytes& new_key,
                                                           const std::optional<Hash>& commitment);

// Strict verification of `signature` over `message` by `key`.
[[nodiscard]] bool verify_strict(const PublicKey& key, std::span<const std::uint8_t> message,
                                 const Signature& signature);

// Checks a login signature over the login message; failure is VerificationFailed.
[[nodiscard]] std::expected<void, IdentityError> verify_challenge(const PublicKey& key,
                                                                  std::span<const std::uint8_t, 32> challenge,
                                                                  std::span<const std::uint8_t> server_value,
                                                                  std::uint32_t version, const Signature& signature);

// Finds the identity that holds a key as an active key.
class KeyLookup {
 public:
  virtual ~KeyLookup() = default;
  [[nodiscard]] virtual std::optional<PlayerUuid> identity_of(const PublicKey& key) const = 0;
};

// Who a verified login belongs to; `first_seen` when no identity holds the key.
struct Verified {
  PlayerUuid uuid;
  bool first_seen = false;
  friend bool operator==(const Verified&, const Verified&) = default;
};

// Authenticates the key offered at login.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  [[nodiscard]] virtual std::expected<Verified, IdentityError> verify(const KeyLookup& lookup, const PublicKey& key,
                                                                      std::span<const std::uint8_t, 32> challenge,
                                                                      std::span<const std::uint8_t> server_value,
                                                                      std::uint32_t version,
                                                                      const Signature& signature) const = 0;
};

// A player is whoever holds the key: the signature is checked first, then the key is looked
// up; an unknown key is a new identity rooted at it (created by the caller, not here).
class SelfSovereign final : public AuthProvider {
 public:
  [[nodiscard]] std::expected<Verified, IdentityError> verify(const KeyLookup& lookup, const PublicKey& key,
                                                              std::span<const std::uint8_t, 32> challenge,
                                                              std::span<const std::uint8_t> server_value,
                                                              std::uint32_t version,
                                                              const Signature& signature) const override;
};

// Who may join while the list is enforced. Held only in memory.
struct Allowlist {
  std::set<PlayerUuid> permitted;
  bool enforced = false;

  [[nodiscard]] bool admits(const PlayerUuid& uuid) const { return !enforced || permitted.contains(uuid); }
  void add(const PlayerUuid& uuid) { permitted.insert(uuid); }
  void revoke(const PlayerUuid& uuid) { permitted.erase(uuid); }
};

}  // namespace vossik_core::identity

// The debug form used in log fields: PlayerUuid(<first 12 hex digits>).
template <>
struct fmt::formatter<vossik_core::identity::PlayerUuid> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vossik_core::identity::PlayerUuid& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "PlayerUuid({})", id.short_hex());
  }
};
