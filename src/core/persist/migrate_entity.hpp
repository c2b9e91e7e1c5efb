// Entity records of versions 1 to 3, read into the current entity.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/ent/entity.hpp"
#include "core/persist/migrate.hpp"

namespace vossik_core::persist::migrate {

// Decodes a record of version 1 (no speed, no item), 2 or 3 (items without cells) into the
// current entity, its item still with world material ids.
std::expected<ent::Entity, MigrationError> migrate_entity(std::uint8_t version, std::span<const std::uint8_t> record);

}  // namespace vossik_core::persist::migrate
