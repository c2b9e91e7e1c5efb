// Key sets: one identity's authorised Ed25519 keys. The root key fixes the identity's uuid
// forever. An active key adds further keys by signing; a key may carry a commitment to its
// successor and can then be rotated onto exactly that successor; an operator rebind replaces
// every key with a fresh one. Keys are never removed, only revoked.
//
// Every operation checks everything before it changes anything, so a refused request leaves
// the set as it was. The set has no clock: callers pass the time in seconds since the epoch.
// All key arguments have already passed the key test. The identity registry owns every set.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/identity.hpp"

namespace vossik_core::identity::keyset {

struct AuthorisedKey {
  PublicKey pubkey;
  std::optional<Hash> next_key_hash;  // the commitment to the successor; none: cannot rotate
  std::uint64_t added_at = 0;
  std::optional<PublicKey> added_by;  // none only for a root key
  std::optional<std::uint64_t> revoked_at;

  [[nodiscard]] bool active() const { return !revoked_at; }
  friend bool operator==(const AuthorisedKey&, const AuthorisedKey&) = default;
};

class KeySetError final : public ErrorWithSource {
 public:
  enum class Kind : std::uint8_t {
    NotAuthorised,
    SignerRevoked,
    BadSignature,
    AlreadyAuthorised,
    CommitmentMismatch,
    NoCommitment,
    NotInIdentity,
  };
  explicit KeySetError(Kind kind) : kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const override;
  friend bool operator==(const KeySetError& a, const KeySetError& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// What a successful rotation did.
struct Rotation {
  PublicKey old_key;
  PublicKey new_key;
  std::uint64_t at = 0;
  std::optional<Hash> next_commitment;  // the new key's own commitment
  friend bool operator==(const Rotation&, const Rotation&) = default;
};

class KeySet {
 public:
  using Keys = std::map<KeyBytes, AuthorisedKey>;

  // A new identity holding only its root key.
  KeySet(const PublicKey& root, const std::optional<Hash>& commitment, std::uint64_t added_at);

  // Rebuilds a stored set: the root is the first key without an adder (none: NotInIdentity);
  // of two entries for one key the later wins. Nothing else is checked.
  static std::expected<KeySet, KeySetError> from_stored(const std::vector<AuthorisedKey>& keys);

  // An active key of the set signs the add-key message for a key the set has never held.
  std::expected<void, KeySetError> add_key(const PublicKey& signer, const PublicKey& new_key,
                                           const std::optional<Hash>& commitment, const Signature& signature,
                                           std::uint64_t now);
  // The old key, signing the rotate-key message, is revoked for the successor it committed to.
  std::expected<Rotation, KeySetError> rotate_key(const PublicKey& old_key, const PublicKey& new_key,
                                                  const std::optional<Hash>& commitment, const Signature& signature,
                                                  std::uint64_t now);
  // Revokes every active key and makes `new_key` the only active one, added by the root.
  // The root never has an adder, also when a rotation or a rebind makes it active again.
  void admin_rebind(const PublicKey& new_key, std::uint64_t now);

  [[nodiscard]] const PublicKey& root() const { return root_; }
  [[nodiscard]] const PlayerUuid& uuid() const { return uuid_; }
  // Every key, revoked ones included, ascending by key bytes.
  [[nodiscard]] const Keys& keys() const { return keys_; }
  [[nodiscard]] std::vector<const AuthorisedKey*> all_keys() const;
  // The key's entry when the set holds it and it is not revoked.
  [[nodiscard]] const AuthorisedKey* active_key(const KeyBytes& key) const;

 private:
  KeySet(const PublicKey& root, Keys keys);
  // Who is recorded as adding `key`: `by`, but nobody for the root.
  [[nodiscard]] std::optional<PublicKey> adder(const PublicKey& key, const PublicKey& by) const;
  PublicKey root_;
  PlayerUuid uuid_;
  Keys keys_;
};

}  // namespace vossik_core::identity::keyset
