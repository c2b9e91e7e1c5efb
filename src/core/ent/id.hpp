// Entity ids: the handle by which every part of the server, and every script, names one
// entity. The low 32 bits are a slot index of the store, the high 32 bits the slot's
// generation when the id was handed out, so an id whose entity has gone never names whatever
// took its slot. Ids compare and order as plain unsigned 64-bit numbers (generation first).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

namespace vossik_core::ent {

struct EntityId {
  std::uint64_t value = 0;

  [[nodiscard]] static constexpr EntityId of(std::uint32_t slot, std::uint32_t generation) {
    return EntityId{(std::uint64_t{generation} << 32) | slot};
  }
  [[nodiscard]] constexpr std::uint32_t slot() const { return static_cast<std::uint32_t>(value); }
  [[nodiscard]] constexpr std::uint32_t generation() const { return static_cast<std::uint32_t>(value >> 32); }

  friend constexpr auto operator<=>(const EntityId&, const EntityId&) = default;
};

}  // namespace vossik_core::ent

template <>
struct std::hash<vossik_core::ent::EntityId> {
  std::size_t operator()(const vossik_core::ent::EntityId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

// As log lines show it: EntityId(4294967297).
template <>
struct fmt::formatter<vossik_core::ent::EntityId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vossik_core::ent::EntityId& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "EntityId({})", id.value);
  }
};
