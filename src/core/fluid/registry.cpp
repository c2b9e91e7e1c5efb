/*
 * Builds placeholder entries, words registration errors and appends fluids. Each fluid gets the id
 * of its position plus one, after a shared check first for a repeated name and then for a full
 * table.
 */
#include "core/fluid/registry.hpp"

#include <fmt/format.h>

namespace vossik_core::fluid {

Registered Registered::placeholder(std::string name) {
  Registered r;
  r.name = std::move(name);
  r.material = 0;
  // With waterlogs_at 1, any block with an occupied cell takes none of this fluid; evaporates 0
  // means it never evaporates.
  r.waterlogs_at = 1;
  r.evaporates = 0;
  r.color_r = r.color_g = r.color_b = 255;
  r.tick_rate = 1;
  r.opacity = 0.72f;
  r.light_falloff = 0;
  r.washes = true;
  return r;
}

std::string RegisterError::message() const {
  switch (kind) {
    case Kind::Duplicate: return fmt::format("a fluid named {} is already registered", name);
    case Kind::Full:
      return fmt::format("cannot register {}: only {} fluids fit in a block's four id bits", name, FLUID_ID_LIMIT);
  }
  // Reached only for a kind outside the enum.
  return "fluid registration failed";
}

std::expected<FluidId, RegisterError> Fluids::check(std::string_view name) const {
  if (id_of(name)) return std::unexpected(RegisterError(RegisterError::Kind::Duplicate, std::string(name)));
  if (entries_.size() >= FLUID_ID_LIMIT) {
    return std::unexpected(RegisterError(RegisterError::Kind::Full, std::string(name)));
  }
  // The next id, with nothing stored yet: with 3 entries it is 4, and 15 entries were already
  // refused as full.
  return static_cast<FluidId>(entries_.size() + 1);
}

std::expected<FluidId, RegisterError> Fluids::register_fluid(Registered entry) {
  auto id = check(entry.name);
  if (!id) return id;
  entries_.push_back(std::move(entry));
  return id;
}

std::expected<FluidId, RegisterError> Fluids::register_placeholder(std::string_view name) {
  auto id = check(name);
  if (!id) return id;
  entries_.push_back(Registered::placeholder(std::string(name)));
  placeholders_.insert(*id);
  return id;
}

std::optional<FluidId> Fluids::id_of(std::string_view name) const {
  // A linear scan with exact, case-sensitive comparison; position i is id i + 1.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return static_cast<FluidId>(i + 1);
  }
  return std::nullopt;
}

const Registered* Fluids::get(FluidId id) const {
  if (id == 0 || id > entries_.size()) return nullptr;
  return &entries_[id - 1];
}

}  // namespace vossik_core::fluid
