/*
 * Upgrades format-0 chunk payloads to the current chunk parts in memory and formats migration
 * errors. Format 0 is the only version with a step; any other version is refused without reading
 * the payload.
 */
#include "core/persist/migrate.hpp"

#include <fmt/format.h>

#include "core/persist/codec.hpp"

namespace vossik_core::persist::migrate {

std::string MigrationError::message() const {
  switch (kind) {
    case Kind::Decode: return fmt::format("a blob does not decode as format version {}", version);
    case Kind::NoStep: return fmt::format("no migration step from format version {}", version);
  }
  // Reached only for a kind value outside the enumerators.
  return "migration failed";
}

std::expected<chunk::ChunkParts, MigrationError> migrate_chunk(std::uint8_t version,
                                                               std::span<const std::uint8_t> payload) {
  if (version != 0) return std::unexpected(MigrationError(MigrationError::Kind::NoStep, version));
  compact::Reader r(payload);
  auto parts = codec::payload::read_four(r);
  if (!parts) {
    return std::unexpected(MigrationError(MigrationError::Kind::Decode, 0, share_error(parts.error())));
  }
  // Format 0 has no mixed free list, so whatever the shared reader left there is discarded and the
  // list starts empty.
  parts->mixed_free.clear();
  return std::move(*parts);
}

}  // namespace vossik_core::persist::migrate
