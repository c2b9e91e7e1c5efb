// The identity store moves the identity registry between memory and the world database's
// `player_keys` and `player_names` tables. `load` rebuilds the registry at start-up and leaves
// out, with a report, every identity or name binding it cannot use, so that the server still
// starts; the rows stay untouched. `flush` writes the registry's dirt: every changed key of
// every dirty identity as memory holds it (an earlier revocation undone by a rotation or
// rebind is undone in its row too), one row per key whatever the identity's size, then every
// dirty name. A failed flush keeps the dirt for the next
// one; every write can be repeated. The store keeps no state and opens no transaction.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/identity/keyset.hpp"
#include "core/persist/error.hpp"
#include "core/persist/player_rows.hpp"
#include "core/session/registry.hpp"

namespace vossik_core::persist {
class WorldDb;
}

namespace vossik_core::session::store {

class StoreError final : public ErrorWithSource {
 public:
  enum class Kind { World, BadUuid, BadKey, BadKeySet };

  // The world database error whole: its message and source are the store error's own.
  static StoreError world(persist::WorldError error);
  static StoreError bad_uuid(std::string uuid, std::string reason) {
    return StoreError(Kind::BadUuid, std::move(uuid), std::move(reason));
  }
  static StoreError bad_key(std::string uuid, std::string reason) {
    return StoreError(Kind::BadKey, std::move(uuid), std::move(reason));
  }
  static StoreError bad_key_set(std::string uuid, std::string reason) {
    return StoreError(Kind::BadKeySet, std::move(uuid), std::move(reason));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& uuid() const { return uuid_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::optional<persist::WorldError>& world_error() const { return world_; }
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] const Error* source() const override;

 private:
  StoreError(Kind kind, std::string uuid, std::string reason)
      : kind_(kind), uuid_(std::move(uuid)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string uuid_;
  std::string reason_;
  std::optional<persist::WorldError> world_;
};

// What `load` left out and what it loaded.
struct LoadReport {
  std::vector<StoreError> skipped;  // identities first, then name bindings, in the order met
  std::size_t identities = 0;
  std::size_t names = 0;
};

struct Loaded {
  registry::IdentityRegistry registry;
  LoadReport report;
};

// Rebuilds the registry from the database; only a database error fails it (World).
[[nodiscard]] std::expected<Loaded, StoreError> load(persist::WorldDb& db);
// Writes the registry's dirt and clears it; nothing dirty, no database call.
[[nodiscard]] std::expected<void, StoreError> flush(persist::WorldDb& db, registry::IdentityRegistry& registry);

// A stored key blob as a public key, or BadKey.
[[nodiscard]] std::expected<identity::PublicKey, StoreError> to_key(std::string_view uuid,
                                                                    std::span<const std::uint8_t> blob);
// An identity's rows in row order, or the first BadKey met.
[[nodiscard]] std::expected<std::vector<identity::keyset::AuthorisedKey>, StoreError> to_authorised_keys(
    std::string_view uuid, const std::vector<persist::StoredPlayerKey>& rows);

}  // namespace vossik_core::session::store

// The debug form names the variant and, but for World, its uuid and reason.
template <>
struct fmt::formatter<vossik_core::session::store::StoreError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vossik_core::session::store::StoreError& e, Ctx& ctx) const {
    using Kind = vossik_core::session::store::StoreError::Kind;
    switch (e.kind()) {
      case Kind::World: return fmt::format_to(ctx.out(), "World({})", e.message());
      case Kind::BadUuid:
        return fmt::format_to(ctx.out(), "BadUuid {{ uuid: {:?}, reason: {:?} }}", e.uuid(), e.reason());
      case Kind::BadKey:
        return fmt::format_to(ctx.out(), "BadKey {{ uuid: {:?}, reason: {:?} }}", e.uuid(), e.reason());
      case Kind::BadKeySet:
        return fmt::format_to(ctx.out(), "BadKeySet {{ uuid: {:?}, reason: {:?} }}", e.uuid(), e.reason());
    }
    return ctx.out();
  }
};
