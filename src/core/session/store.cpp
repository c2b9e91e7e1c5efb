/*
 * Moves the identity registry between memory and the world database. `load` turns each stored
 * uuid's rows into authorised keys, checks them as a KeySet and inserts the set clean. It then
 * keeps each name binding only if its identity loaded; any unusable identity or binding goes into
 * the report rather than failing the load. `flush` writes each dirty identity's changed key rows,
 * then each dirty name, and clears the dirt only after all the writes succeeded. Only a database
 * error ends either call early, as Kind::World.
 */
#include "core/session/store.hpp"

#include <fmt/format.h>

#include "core/persist/world_db.hpp"

namespace vossik_core::session::store {

using identity::keyset::AuthorisedKey;
using identity::keyset::KeySet;

// The uuid and reason stay empty; `message` and `source` come from the wrapped world error
// instead.
StoreError StoreError::world(persist::WorldError error) {
  StoreError e(Kind::World, {}, {});
  e.world_ = std::move(error);
  return e;
}

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::World: return world_ ? world_->message() : std::string{};
    case Kind::BadUuid: return fmt::format("stored identity `{}` has an unreadable UUID: {}", uuid_, reason_);
    case Kind::BadKey:
      return fmt::format(
          "stored identity `{}` has an unusable public key: {}. The row is kept; the identity is skipped so the "
          "rest of the server can start.",
          uuid_, reason_);
    case Kind::BadKeySet: return fmt::format("stored identity `{}` does not form a valid key set: {}", uuid_, reason_);
  }
  return {};
}

const Error* StoreError::source() const { return world_ ? world_->source() : nullptr; }

std::expected<identity::PublicKey, StoreError> to_key(std::string_view uuid, std::span<const std::uint8_t> blob) {
  // The length is checked first, so the parser only sees 32 bytes; a 31-byte blob gives "expected
  // 32 bytes, found 31".
  if (blob.size() != 32) {
    return std::unexpected(
        StoreError::bad_key(std::string(uuid), fmt::format("expected 32 bytes, found {}", blob.size())));
  }
  auto key = identity::public_key_from_bytes(blob);
  if (!key) return std::unexpected(StoreError::bad_key(std::string(uuid), key.error().message()));
  return *key;
}

std::expected<std::vector<AuthorisedKey>, StoreError> to_authorised_keys(
    std::string_view uuid, const std::vector<persist::StoredPlayerKey>& rows) {
  std::vector<AuthorisedKey> out;
  out.reserve(rows.size());
  // Each row gives one AuthorisedKey, in row order. The first unusable field in any row drops the
  // whole identity.
  for (const auto& row : rows) {
    auto pubkey = to_key(uuid, row.pubkey);
    if (!pubkey) return std::unexpected(pubkey.error());
    std::optional<identity::Hash> next;
    if (row.next_key_hash) {
      if (row.next_key_hash->size() != 32) {
        return std::unexpected(StoreError::bad_key(
            std::string(uuid),
            fmt::format("pre-rotation commitment is {} bytes, expected {}", row.next_key_hash->size(), 32)));
      }
      next.emplace();
      std::copy(row.next_key_hash->begin(), row.next_key_hash->end(), next->begin());
    }
    std::optional<identity::PublicKey> added_by;
    if (row.added_by_pubkey) {
      auto by = to_key(uuid, *row.added_by_pubkey);
      if (!by) return std::unexpected(by.error());
      added_by = *by;
    }
    std::optional<std::uint64_t> revoked;
    if (row.revoked_at) revoked = static_cast<std::uint64_t>(*row.revoked_at);
    out.push_back(AuthorisedKey{*pubkey, next, static_cast<std::uint64_t>(row.added_at), added_by, revoked});
  }
  return out;
}

std::expected<Loaded, StoreError> load(persist::WorldDb& db) {
  Loaded out;
  auto uuids = db.all_player_uuids();
  if (!uuids) return std::unexpected(StoreError::world(std::move(uuids.error())));
  for (const auto& text : *uuids) {
    auto rows = db.all_player_keys(text);
    if (!rows) return std::unexpected(StoreError::world(std::move(rows.error())));
    auto keys = to_authorised_keys(text, *rows);
    if (!keys) {
      out.report.skipped.push_back(std::move(keys.error()));
      continue;
    }
    // Rows that decode can still fail as a set, as when a row's adder is not one of the set's own
    // keys.
    auto set = KeySet::from_stored(*keys);
    if (!set) {
      out.report.skipped.push_back(StoreError::bad_key_set(text, set.error().message()));
      continue;
    }
    // Inserted clean, so right after a load nothing is dirty.
    out.registry.insert_clean(std::move(*set));
    ++out.report.identities;
  }

  // Names are read after all identities, so the report lists identity problems first and the check
  // below can see which identities loaded.
  auto bindings = db.all_name_bindings();
  if (!bindings) return std::unexpected(StoreError::world(std::move(bindings.error())));
  for (auto& [name, text] : *bindings) {
    auto uuid = identity::PlayerUuid::from_hex(text);
    if (!uuid) {
      out.report.skipped.push_back(StoreError::bad_uuid(text, uuid.error().message()));
      continue;
    }
    // A name bound to a uuid that was never stored, or whose identity was skipped above, is left
    // out as BadKeySet.
    if (!out.registry.identities().contains(*uuid)) {
      out.report.skipped.push_back(
          StoreError::bad_key_set(text, fmt::format("holds the name `{}` but has no loadable key set", name)));
      continue;
    }
    out.registry.put_name_clean(std::move(name), *uuid);
    ++out.report.names;
  }
  return out;
}

namespace {
std::vector<std::uint8_t> bytes_of(const identity::KeyBytes& k) { return {k.begin(), k.end()}; }
}  // namespace

std::expected<void, StoreError> flush(persist::WorldDb& db, registry::IdentityRegistry& registry) {
  // Nothing dirty means no database call at all, which the no-dirt test checks by dropping both
  // tables.
  if (registry.dirty().empty() && registry.dirty_names().empty()) return {};

  const std::vector<identity::PlayerUuid> dirty(registry.dirty().begin(), registry.dirty().end());
  // The failed-flush test relies on identities being written here in ascending uuid order.
  for (const auto& uuid : dirty) {
    auto it = registry.identities().find(uuid);
    if (it == registry.identities().end()) continue;
    const std::string text = uuid.to_hex();
    // Only the keys that changed since the last flush; without that record, every key.
    std::vector<const AuthorisedKey*> changed;
    if (const auto* keys = registry.dirty_keys(uuid)) {
      for (const auto& bytes : *keys) {
        if (auto k = it->second.keys().find(bytes); k != it->second.keys().end()) changed.push_back(&k->second);
      }
    } else {
      changed = it->second.all_keys();
    }
    for (const auto* key : changed) {
      // revoked_at goes beside the row, not in it. A key in force passes nullopt, and the rebind
      // test checks that its stored row then reads as not revoked.
      persist::PlayerKeyRow row{text, bytes_of(key->pubkey.bytes()), std::nullopt,
                                static_cast<std::int64_t>(key->added_at), std::nullopt};
      if (key->next_key_hash)
        row.next_key_hash = std::vector<std::uint8_t>(key->next_key_hash->begin(), key->next_key_hash->end());
      if (key->added_by) row.added_by_pubkey = bytes_of(key->added_by->bytes());
      std::optional<std::int64_t> revoked;
      if (key->revoked_at) revoked = static_cast<std::int64_t>(*key->revoked_at);
      // The first failing write returns at once. Rows already written stay, the dirt is kept, and
      // the next flush writes all of it again.
      if (auto r = db.put_player_key(row, revoked); !r) return std::unexpected(StoreError::world(std::move(r.error())));
    }
  }

  const std::vector<std::string> names(registry.dirty_names().begin(), registry.dirty_names().end());
  for (const auto& name : names) {
    auto bound = registry.names().find(name);
    // A dirty name still bound in memory is set; one that is no longer bound, as after a rename,
    // is released.
    auto r = bound != registry.names().end() ? db.set_name(name, bound->second.to_hex()) : db.release_name(name);
    if (!r) return std::unexpected(StoreError::world(std::move(r.error())));
  }
  registry.clear_dirty();
  return {};
}

}  // namespace vossik_core::session::store
