/*
 * Material registry with two indexes kept in step: names_ maps id to name by position, and
 * by_name_ maps name to id. Construction seeds the two reserved entries; register_name appends to
 * both or neither. RegistryError renders its two kinds as text.
 */
#include "core/material.hpp"

#include <fmt/format.h>

namespace vossik_core::material {

std::string RegistryError::message() const {
  switch (kind) {
    case Kind::Reserved: return fmt::format("`{}` is reserved by the engine and cannot be registered", name);
    case Kind::Exhausted: return fmt::format("material id space exhausted at {} entries", max);
  }
  // Reached only for a kind value outside the enum.
  return "material registry error";
}

Registry::Registry() {
  // Order matters: names_ positions must equal AIR (0) and UNKNOWN (1).
  names_.emplace_back(AIR_NAME);
  names_.emplace_back(UNKNOWN_NAME);
  by_name_.emplace(std::string(AIR_NAME), AIR);
  by_name_.emplace(std::string(UNKNOWN_NAME), UNKNOWN);
}

std::expected<MaterialId, RegistryError> Registry::register_name(std::string_view name) {
  // A name already held answers its id, except the two reserved names, which are refused.
  const auto held = [&](MaterialId id) -> std::expected<MaterialId, RegistryError> {
    if (id == AIR || id == UNKNOWN) return std::unexpected(RegistryError::reserved(std::string(name)));
    return id;
  };
  // Once full, a known name still answers (or is refused as reserved); only a new name gets
  // Exhausted, and nothing is inserted.
  if (names_.size() >= MAX_MATERIALS) {
    if (auto it = by_name_.find(name); it != by_name_.end()) return held(it->second);
    return std::unexpected(RegistryError::exhausted(MAX_MATERIALS));
  }
  // One hashing of the name: the entry goes in unless the name is already held.
  const auto id = static_cast<MaterialId>(names_.size());
  const auto [it, added] = by_name_.emplace(std::string(name), id);
  // The name was held, so emplace inserted nothing and names_ stays as it is.
  if (!added) return held(it->second);
  names_.emplace_back(name);
  return id;
}

void Registry::reserve(std::size_t more) {
  names_.reserve(names_.size() + more);
  by_name_.reserve(by_name_.size() + more);
}

std::optional<MaterialId> Registry::id_of(std::string_view name) const {
  // The transparent Hash with std::equal_to<> lets a string_view be looked up without building a
  // std::string.
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string_view> Registry::name_of(MaterialId id) const {
  // Ids at or past the count were never handed out.
  if (id < names_.size()) return std::string_view(names_[id]);
  return std::nullopt;
}

}  // namespace vossik_core::material
