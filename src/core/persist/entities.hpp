// The stored entity record: the stored fields of an entity in the compact encoding, with the
// item's materials as world ids. Version 4 is written; versions 1 to 3 are read through the
// migrations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/compact.hpp"
#include "core/ent/entity.hpp"

namespace vossik_core::persist::entities {

// The version every save writes.
inline constexpr std::uint8_t VERSION = 4;

// The fields a record version has, and how its item is laid out.
struct Layout {
  bool speed = true;       // absent in version 1: loads as 1.0
  bool item = true;        // absent in version 1: loads as none
  bool item_cells = true;  // versions 2 and 3 have items of material, units, shape, detail
};
inline constexpr Layout CURRENT{};

// Writes the record of the entity as it stands (its item's ids are written as they are).
void write(compact::Writer& w, const ent::Entity& e);
[[nodiscard]] std::vector<std::uint8_t> encode(const ent::Entity& e);

// Reads a record of the given layout; bytes after it are left unread. The item keeps the
// ids as stored.
compact::Result<ent::Entity> read(compact::Reader& r, Layout layout);
// A version 4 record.
compact::Result<ent::Entity> decode(std::span<const std::uint8_t> record);

}  // namespace vossik_core::persist::entities
