/*
 * Decodes old entity records by choosing a reader layout from the version: one layout for version
 * 1 and another shared by 2 and 3. Any other version is refused before any decoding.
 */
#include "core/persist/migrate_entity.hpp"

#include "core/persist/entities.hpp"

namespace vossik_core::persist::migrate {

std::expected<ent::Entity, MigrationError> migrate_entity(std::uint8_t version, std::span<const std::uint8_t> record) {
  entities::Layout layout;
  if (version == 1) {
    // The layout flags for version 1 are all off. The next branch turns on the first two for
    // versions 2 and 3.
    layout = entities::Layout{false, false, false};
  } else if (version == 2 || version == 3) {
    layout = entities::Layout{true, true, false};
  } else {
    return std::unexpected(MigrationError(MigrationError::Kind::NoStep, version));
  }
  compact::Reader r(record);
  auto e = entities::read(r, layout);
  // A decode error keeps the version the bytes were read as and shares the reader's error as its
  // cause.
  if (!e) return std::unexpected(MigrationError(MigrationError::Kind::Decode, version, share_error(e.error())));
  return std::move(*e);
}

}  // namespace vossik_core::persist::migrate
