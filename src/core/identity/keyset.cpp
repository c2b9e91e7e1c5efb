/*
 * Keeps one identity's keys in a map by key bytes, each record holding its successor commitment,
 * when it was added, which key added it and when it was revoked. A set starts from a root key or
 * is rebuilt from stored records by finding the record without an adder. Adding a key needs a
 * signature from an unrevoked member; rotating needs the new key to match the old key's commitment
 * plus the old key's signature, and revokes the old key; an admin rebind revokes everything and
 * installs a key with no signature. No method here erases a record; revocation only sets
 * revoked_at.
 */
#include "core/identity/keyset.hpp"

namespace vossik_core::identity::keyset {

std::string KeySetError::message() const {
  switch (kind_) {
    case Kind::NotAuthorised: return "the request is not signed by an authorised key for this identity";
    case Kind::SignerRevoked: return "the signing key has been revoked";
    case Kind::BadSignature: return "signature verification failed";
    case Kind::AlreadyAuthorised: return "that key is already authorised for this identity";
    case Kind::CommitmentMismatch:
      return "the proposed key does not match this key's pre-committed successor. A stolen key cannot rotate an "
             "identity away from its owner \u2014 this is that protection working.";
    case Kind::NoCommitment:
      return "this key has no pre-committed successor and therefore cannot be rotated. Add a new key signed by an "
             "existing one, or ask an admin for a rebind.";
    case Kind::NotInIdentity: return "that key is not part of this identity";
  }
  return {};
}

KeySet::KeySet(const PublicKey& root, const std::optional<Hash>& commitment, std::uint64_t added_at)
    : root_(root), uuid_(uuid_of_root(root)) {
  // The root record has no adder and no revocation; uuid_ is derived from the root here and is not
  // changed by any method.
  keys_.emplace(root.bytes(), AuthorisedKey{root, commitment, added_at, std::nullopt, std::nullopt});
}

// Takes the map as given; the uuid is derived again from the root, not read from storage.
KeySet::KeySet(const PublicKey& root, Keys keys) : root_(root), uuid_(uuid_of_root(root)), keys_(std::move(keys)) {}

// The root is the one key without an adder, in memory and in storage, where a stored set
// finds its root by that alone: a key put back in the root's place by a rotation or a rebind
// gets none.
std::optional<PublicKey> KeySet::adder(const PublicKey& key, const PublicKey& by) const {
  // Example: rotating back to the root's bytes gives that record no adder, so from_stored still
  // finds it as the root.
  if (key.bytes() == root_.bytes()) return std::nullopt;
  return by;
}

std::expected<KeySet, KeySetError> KeySet::from_stored(const std::vector<AuthorisedKey>& keys) {
  const AuthorisedKey* root = nullptr;
  // The first record without an adder is taken as the root, so with several such records the
  // vector's order decides.
  for (const auto& k : keys) {
    if (!k.added_by) {
      root = &k;
      break;
    }
  }
  // Stored records with no adder-less entry have no root and are refused as NotInIdentity.
  if (!root) return std::unexpected(KeySetError(KeySetError::Kind::NotInIdentity));
  Keys map;
  // Records with the same key bytes keep the last one.
  for (const auto& k : keys) map.insert_or_assign(k.pubkey.bytes(), k);
  return KeySet(root->pubkey, std::move(map));
}

std::expected<void, KeySetError> KeySet::add_key(const PublicKey& signer, const PublicKey& new_key,
                                                 const std::optional<Hash>& commitment, const Signature& signature,
                                                 std::uint64_t now) {
  // The checks run in a fixed order: unknown signer, revoked signer, duplicate key, then the
  // signature, so verification runs only once all the cheap checks pass.
  auto it = keys_.find(signer.bytes());
  if (it == keys_.end()) return std::unexpected(KeySetError(KeySetError::Kind::NotAuthorised));
  if (it->second.revoked_at) return std::unexpected(KeySetError(KeySetError::Kind::SignerRevoked));
  if (keys_.contains(new_key.bytes())) return std::unexpected(KeySetError(KeySetError::Kind::AlreadyAuthorised));
  // The signed message names this identity's uuid, so a signature made for another identity fails
  // here.
  if (!verify_strict(signer, add_key_message(uuid_, new_key.bytes(), commitment), signature)) {
    return std::unexpected(KeySetError(KeySetError::Kind::BadSignature));
  }
  keys_.emplace(new_key.bytes(), AuthorisedKey{new_key, commitment, now, signer, std::nullopt});
  return {};
}

std::expected<Rotation, KeySetError> KeySet::rotate_key(const PublicKey& old_key, const PublicKey& new_key,
                                                        const std::optional<Hash>& commitment,
                                                        const Signature& signature, std::uint64_t now) {
  auto it = keys_.find(old_key.bytes());
  if (it == keys_.end()) return std::unexpected(KeySetError(KeySetError::Kind::NotAuthorised));
  if (it->second.revoked_at) return std::unexpected(KeySetError(KeySetError::Kind::SignerRevoked));
  if (!it->second.next_key_hash) return std::unexpected(KeySetError(KeySetError::Kind::NoCommitment));
  // The new key must hash to the commitment the old key stored, so only the successor chosen in
  // advance passes.
  if (commitment_to(new_key.bytes()) != *it->second.next_key_hash) {
    return std::unexpected(KeySetError(KeySetError::Kind::CommitmentMismatch));
  }
  if (!verify_strict(old_key, rotate_key_message(uuid_, new_key.bytes(), commitment), signature)) {
    return std::unexpected(KeySetError(KeySetError::Kind::BadSignature));
  }
  // Revocation and insertion happen only after every check passes, so a failed rotation leaves the
  // set unchanged.
  it->second.revoked_at = now;
  // Any earlier record of the new key, such as a revoked one, is replaced by a fresh active
  // record.
  keys_.insert_or_assign(new_key.bytes(),
                         AuthorisedKey{new_key, commitment, now, adder(new_key, old_key), std::nullopt});
  return Rotation{old_key, new_key, now, commitment};
}

void KeySet::admin_rebind(const PublicKey& new_key, std::uint64_t now) {
  for (auto& [bytes, key] : keys_) {
    // Keys already revoked keep their earlier time; every other key, the root included, is revoked
    // at now.
    if (!key.revoked_at) key.revoked_at = now;
  }
  // The rebound key has no commitment, so it cannot be rotated, and its adder is the root unless
  // it is the root's own bytes.
  keys_.insert_or_assign(new_key.bytes(),
                         AuthorisedKey{new_key, std::nullopt, now, adder(new_key, root_), std::nullopt});
}

// Pointers into the set, in key-byte order; they are valid only while the set lives.
std::vector<const AuthorisedKey*> KeySet::all_keys() const {
  std::vector<const AuthorisedKey*> out;
  out.reserve(keys_.size());
  for (const auto& [bytes, key] : keys_) out.push_back(&key);
  return out;
}

const AuthorisedKey* KeySet::active_key(const KeyBytes& key) const {
  auto it = keys_.find(key);
  // Revoked keys give nullptr, just as unknown keys do.
  return it != keys_.end() && !it->second.revoked_at ? &it->second : nullptr;
}

}  // namespace vossik_core::identity::keyset
