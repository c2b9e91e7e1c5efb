// The identity registry: the server's one table of identities. It owns every key set by its
// uuid, indexes each active key to the identity last indexed with it, and binds display names
// (one holder per name, at most one name per holder through `bind_name`). Every change to keys
// or names is recorded as dirt, down to the key, so that the store writes only what changed.
//
// Plain data: the shared state keeps it behind one asynchronous mutex, held for one session
// step, console command or flush. A name is any text compared by its bytes; callers bound its
// length. Besides the key index it keeps each holder's names, so that `name_of` and the
// re-indexing of one identity cost a lookup rather than a scan of the whole table.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/identity/keyset.hpp"

namespace vossik_core::session::registry {

using identity::PlayerUuid;
using identity::keyset::KeySet;

class RegistryError final : public ErrorWithSource {
 public:
  enum class Kind { NoSuchIdentity, KeySet, NameTaken };

  static RegistryError no_such_identity() { return RegistryError(Kind::NoSuchIdentity, {}, std::nullopt); }
  static RegistryError key_set(identity::keyset::KeySetError e) { return RegistryError(Kind::KeySet, {}, e); }
  static RegistryError name_taken(std::string name) {
    return RegistryError(Kind::NameTaken, std::move(name), std::nullopt);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::optional<identity::keyset::KeySetError>& key_set_error() const { return key_set_; }
  [[nodiscard]] std::string message() const override;

 private:
  RegistryError(Kind kind, std::string name, std::optional<identity::keyset::KeySetError> ks)
      : kind_(kind), name_(std::move(name)), key_set_(ks) {}
  Kind kind_;
  std::string name_;
  std::optional<identity::keyset::KeySetError> key_set_;
};

// The longest name `bind_name_or_next` makes by adding a suffix, in bytes.
inline constexpr std::size_t MAX_SUFFIXED_NAME = 32;

class IdentityRegistry final : public identity::KeyLookup {
 public:
  // ---- reading
  [[nodiscard]] std::optional<PlayerUuid> identity_of(const identity::PublicKey& key) const override;
  [[nodiscard]] std::optional<PlayerUuid> identity_of(const identity::KeyBytes& key) const;
  // The holder's first name in byte order, or none.
  [[nodiscard]] std::optional<std::string> name_of(const PlayerUuid& uuid) const;
  [[nodiscard]] const std::map<PlayerUuid, KeySet>& identities() const { return identities_; }
  [[nodiscard]] const std::map<std::string, PlayerUuid, std::less<>>& names() const { return names_; }
  [[nodiscard]] const std::set<PlayerUuid>& dirty() const { return dirty_; }
  [[nodiscard]] const std::set<std::string, std::less<>>& dirty_names() const { return dirty_names_; }
  // The keys of a dirty identity that changed since the last flush, ascending; none when the
  // identity is not dirty.
  [[nodiscard]] const std::set<identity::KeyBytes>* dirty_keys(const PlayerUuid& uuid) const;

  // ---- identities
  // Stores the set, replacing one with the same uuid, and marks it dirty.
  void insert(KeySet set);
  // Stores and indexes the set without marking anything dirty.
  void insert_clean(KeySet set);
  std::expected<void, RegistryError> add_key(const PlayerUuid& uuid, const identity::PublicKey& signer,
                                             const identity::PublicKey& new_key,
                                             const std::optional<identity::Hash>& commitment,
                                             const identity::Signature& signature, std::uint64_t now);
  std::expected<identity::keyset::Rotation, RegistryError> rotate_key(
      const PlayerUuid& uuid, const identity::PublicKey& old_key, const identity::PublicKey& new_key,
      const std::optional<identity::Hash>& commitment, const identity::Signature& signature, std::uint64_t now);
  std::expected<void, RegistryError> admin_rebind(const PlayerUuid& uuid, const identity::PublicKey& new_key,
                                                  std::uint64_t now);

  // ---- names
  // Binds the name to the uuid, releasing the uuid's earlier name; NameTaken when another holds it.
  std::expected<void, RegistryError> bind_name(std::string_view name, const PlayerUuid& uuid);
  // Keeps the current name when it is `requested` or `requested` plus " <digits>"; otherwise
  // binds `requested`, then "requested 2" up to "requested <max>" while they fit in 32 bytes.
  std::expected<std::string, RegistryError> bind_name_or_next(std::string_view requested, const PlayerUuid& uuid,
                                                              std::uint32_t max);
  // Puts a stored binding in without dirt (the store's load). Replaces the name's holder.
  void put_name_clean(std::string name, const PlayerUuid& uuid);

  // ---- store support
  void clear_dirty() {
    dirty_.clear();
    dirty_keys_.clear();
    dirty_names_.clear();
  }

 private:
  void reindex(const KeySet* previous, const KeySet& set);
  void mark_dirty(const PlayerUuid& uuid, const identity::KeyBytes& key);
  void release(const std::string& name);

  std::map<PlayerUuid, KeySet> identities_;
  std::map<identity::KeyBytes, PlayerUuid> by_key_;
  std::map<std::string, PlayerUuid, std::less<>> names_;
  std::map<PlayerUuid, std::set<std::string>> names_by_holder_;
  std::set<PlayerUuid> dirty_;
  // Which keys of each dirty identity changed: a flush writes only those rows, so that its
  // cost follows the change and not the size of the identity.
  std::map<PlayerUuid, std::set<identity::KeyBytes>> dirty_keys_;
  std::set<std::string, std::less<>> dirty_names_;
};

}  // namespace vossik_core::session::registry
