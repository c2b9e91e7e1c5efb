/*
 * Implements the identity registry as four maps kept in step: identities by uuid, active keys to
 * the identity last indexed with them, names to holders, and each holder's names. Key changes
 * leave the check to the stored KeySet; only when it succeeds do they record dirt for the touched
 * keys and re-index that identity, so a refused change adds no dirt. Name changes go through
 * bind_name and release, which update both name maps together and record dirt per name. The clean
 * entry points load stored state without dirt.
 */
#include "core/session/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vossik_core::session::registry {

std::string RegistryError::message() const {
  switch (kind_) {
    case Kind::NoSuchIdentity: return "unknown identity";
    // A KeySet error reports its KeySetError's own text, or an empty string when none is held.
    case Kind::KeySet: return key_set_ ? key_set_->message() : std::string{};
    case Kind::NameTaken: return fmt::format("the name `{}` is held by another player", name_);
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

std::optional<PlayerUuid> IdentityRegistry::identity_of(const identity::PublicKey& key) const {
  return identity_of(key.bytes());
}

std::optional<PlayerUuid> IdentityRegistry::identity_of(const identity::KeyBytes& key) const {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> IdentityRegistry::name_of(const PlayerUuid& uuid) const {
  auto it = names_by_holder_.find(uuid);
  // A holder can hold several names, since put_name_clean never releases any, and std::set orders
  // them by bytes: of "Zed" and "zed", begin() is "Zed". An empty set counts as no name.
  if (it == names_by_holder_.end() || it->second.empty()) return std::nullopt;
  return *it->second.begin();
}

// Drops the index entries that still name this identity (every key it ever indexed is in
// `previous` or, for a set changed in place, in `set` itself), then indexes its active keys.
void IdentityRegistry::reindex(const KeySet* previous, const KeySet& set) {
  // Only entries that still point at this identity are erased; a key that another identity indexed
  // later keeps that claim unless the loop below takes it back.
  auto drop = [&](const KeySet& s) {
    for (const auto& [bytes, key] : s.keys()) {
      auto it = by_key_.find(bytes);
      if (it != by_key_.end() && it->second == set.uuid()) by_key_.erase(it);
    }
  };
  if (previous) drop(*previous);
  drop(set);
  for (const auto& [bytes, key] : set.keys()) {
    // insert_or_assign takes the key from any identity that indexed it before, so the set indexed
    // last wins; inactive keys are not re-added, which is how revoked keys leave the index.
    if (key.active()) by_key_.insert_or_assign(bytes, set.uuid());
  }
}

void IdentityRegistry::mark_dirty(const PlayerUuid& uuid, const identity::KeyBytes& key) {
  dirty_.insert(uuid);
  dirty_keys_[uuid].insert(key);
}

const std::set<identity::KeyBytes>* IdentityRegistry::dirty_keys(const PlayerUuid& uuid) const {
  auto it = dirty_keys_.find(uuid);
  return it != dirty_keys_.end() ? &it->second : nullptr;
}

void IdentityRegistry::insert(KeySet set) {
  // Every key of the set is dirtied, active or not, so a flush writes the whole set.
  for (const auto& [bytes, key] : set.keys()) mark_dirty(set.uuid(), bytes);
  insert_clean(std::move(set));
}

void IdentityRegistry::insert_clean(KeySet set) {
  auto it = identities_.find(set.uuid());
  // Re-indexing runs before the assignment because `previous` must still be the old set; once it
  // is replaced, the old set's keys, and with them its stale index entries, can no longer be
  // found.
  reindex(it != identities_.end() ? &it->second : nullptr, set);
  if (it != identities_.end()) {
    it->second = std::move(set);
  } else {
    // The uuid is copied out before the set is moved into the map, so the map key never depends on
    // a set being moved from.
    const PlayerUuid uuid = set.uuid();
    identities_.emplace(uuid, std::move(set));
  }
}

std::expected<void, RegistryError> IdentityRegistry::add_key(const PlayerUuid& uuid, const identity::PublicKey& signer,
                                                             const identity::PublicKey& new_key,
                                                             const std::optional<identity::Hash>& commitment,
                                                             const identity::Signature& signature, std::uint64_t now) {
  auto it = identities_.find(uuid);
  if (it == identities_.end()) return std::unexpected(RegistryError::no_such_identity());
  // The KeySet checks the signer and the signature; a refusal returns here, before any dirt or
  // index change.
  if (auto r = it->second.add_key(signer, new_key, commitment, signature, now); !r) {
    return std::unexpected(RegistryError::key_set(r.error()));
  }
  // Only the new key's row changed. The set was changed in place and holds all its old keys, so it
  // serves as its own `previous` and null is passed.
  mark_dirty(uuid, new_key.bytes());
  reindex(nullptr, it->second);
  return {};
}

std::expected<identity::keyset::Rotation, RegistryError> IdentityRegistry::rotate_key(
    const PlayerUuid& uuid, const identity::PublicKey& old_key, const identity::PublicKey& new_key,
    const std::optional<identity::Hash>& commitment, const identity::Signature& signature, std::uint64_t now) {
  auto it = identities_.find(uuid);
  if (it == identities_.end()) return std::unexpected(RegistryError::no_such_identity());
  auto r = it->second.rotate_key(old_key, new_key, commitment, signature, now);
  if (!r) return std::unexpected(RegistryError::key_set(r.error()));
  // The old key is dirtied as well because the rotation revokes it; the re-index then drops it,
  // since it is no longer active.
  mark_dirty(uuid, old_key.bytes());
  mark_dirty(uuid, new_key.bytes());
  reindex(nullptr, it->second);
  return *r;
}

std::expected<void, RegistryError> IdentityRegistry::admin_rebind(const PlayerUuid& uuid,
                                                                  const identity::PublicKey& new_key,
                                                                  std::uint64_t now) {
  auto it = identities_.find(uuid);
  if (it == identities_.end()) return std::unexpected(RegistryError::no_such_identity());
  // The keys the rebind revokes, and the new one.
  for (const auto& [bytes, key] : it->second.keys()) {
    // Dirt is taken before the rebind, while the keys it will revoke can still be told apart from
    // keys revoked earlier.
    if (key.active()) mark_dirty(uuid, bytes);
  }
  it->second.admin_rebind(new_key, now);
  mark_dirty(uuid, new_key.bytes());
  reindex(nullptr, it->second);
  return {};
}

void IdentityRegistry::release(const std::string& name) {
  auto it = names_.find(name);
  if (it == names_.end()) return;
  auto holder = names_by_holder_.find(it->second);
  if (holder != names_by_holder_.end()) {
    holder->second.erase(name);
    if (holder->second.empty()) names_by_holder_.erase(holder);
  }
  names_.erase(it);
  // The released name is dirtied so the store can delete its binding; an unbound name returned
  // above without dirt.
  dirty_names_.insert(name);
}

std::expected<void, RegistryError> IdentityRegistry::bind_name(std::string_view name, const PlayerUuid& uuid) {
  if (auto held = names_.find(name); held != names_.end()) {
    // Binding a name this uuid already holds succeeds without dirt or release.
    if (held->second == uuid) return {};
    return std::unexpected(RegistryError::name_taken(std::string(name)));
  }
  // Only the holder's first name by byte order is released; other names the holder got from a
  // stored load stay bound.
  if (auto old = name_of(uuid)) release(*old);
  std::string owned(name);
  names_.emplace(owned, uuid);
  names_by_holder_[uuid].insert(owned);
  dirty_names_.insert(std::move(owned));
  return {};
}

void IdentityRegistry::put_name_clean(std::string name, const PlayerUuid& uuid) {
  // Unlike bind_name, this takes the name from its current holder and never releases the new
  // holder's other names.
  if (auto held = names_.find(name); held != names_.end()) {
    auto holder = names_by_holder_.find(held->second);
    if (holder != names_by_holder_.end()) {
      holder->second.erase(name);
      if (holder->second.empty()) names_by_holder_.erase(holder);
    }
    held->second = uuid;
  } else {
    names_.emplace(name, uuid);
  }
  names_by_holder_[uuid].insert(std::move(name));
}

namespace {
// `name` is `requested`, one space, and one or more ASCII digits.
bool is_numbered(std::string_view name, std::string_view requested) {
  // The size check requires at least one character after the space: for "name", "name 007" passes,
  // "name " does not, and "name 2x" fails on the letter below.
  if (name.size() < requested.size() + 2 || !name.starts_with(requested) || name[requested.size()] != ' ') {
    return false;
  }
  const auto digits = name.substr(requested.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::expected<std::string, RegistryError> IdentityRegistry::bind_name_or_next(std::string_view requested,
                                                                              const PlayerUuid& uuid,
                                                                              std::uint32_t max) {
  // A current name equal to `requested`, or a numbered form of it, is kept; bind_name returns at
  // once because this uuid already holds it.
  if (auto current = name_of(uuid); current && (*current == requested || is_numbered(*current, requested))) {
    if (auto r = bind_name(*current, uuid); !r) return std::unexpected(r.error());
    return *current;
  }
  auto first = bind_name(requested, uuid);
  if (first) return std::string(requested);
  if (first.error().kind() != RegistryError::Kind::NameTaken) return std::unexpected(first.error());
  for (std::uint32_t i = 2; i <= max; ++i) {
    std::string candidate = fmt::format("{} {}", requested, i);
    // Only suffixed candidates are bounded: for a 30-byte request, " 9" makes 32 bytes and is
    // tried, while " 10" makes 33 and ends the search before max.
    if (candidate.size() > MAX_SUFFIXED_NAME) break;
    auto r = bind_name(candidate, uuid);
    if (r) return candidate;
    if (r.error().kind() != RegistryError::Kind::NameTaken) return std::unexpected(r.error());
  }
  // The error names `requested`, not the last candidate; nothing was bound on this path, so no
  // dirt was added.
  return std::unexpected(RegistryError::name_taken(std::string(requested)));
}

}  // namespace vossik_core::session::registry
