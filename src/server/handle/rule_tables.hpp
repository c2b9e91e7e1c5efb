// The per-material lookup tables the running server consults, built once at start-up from the
// frozen block rules and never changed afterwards: digging resistance, drops, items,
// billboards, passable and whole blocks, light emission and falloff, friction and what fluids
// wash away. Every table is keyed by runtime material ids; a block id the material registry
// does not know is left out (the drop table says so in the log).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/dig/hardness.hpp"
#include "core/material.hpp"
#include "core/persist/idmap.hpp"
#include "core/script/vm.hpp"

namespace vossik_server::handle {

using vossik_core::material::MaterialId;

struct RuleTables {
  // Every registered material that has a world id, by name.
  std::map<std::string, MaterialId, std::less<>> world_names;
  std::map<MaterialId, vossik_core::dig::hardness::Resistance> resistance;
  // Every registered material, the engine's two included.
  std::map<std::string, std::uint16_t, std::less<>> material_names;
  // The cell mask of every block that is one piece.
  std::map<MaterialId, std::uint32_t> whole_shapes;
  std::set<MaterialId> billboards;
  std::set<MaterialId> items;
  std::set<MaterialId> whole_without_sweep;
  // What a full block pays, for every block with a `drops` rule (possibly nothing).
  std::map<MaterialId, std::vector<std::pair<MaterialId, std::uint32_t>>> drops;
  // Indexed by runtime id, as long as the highest id written plus one; 0 elsewhere.
  std::vector<std::uint16_t> emission;  // red << 8 | green << 4 | blue
  std::vector<std::uint8_t> light_passing;
  std::vector<std::uint8_t> falloff;
  std::set<MaterialId> passable;
  // Every block whose friction is not 1, ascending id.
  std::vector<std::pair<std::uint16_t, float>> friction;
  // In the order of the rules.
  std::vector<MaterialId> washes_away;
};

// The tables from the registered rules (ascending block id) and item ids; without a script
// host both are empty and only the two name tables have entries.
[[nodiscard]] RuleTables build_rule_tables(std::span<const vossik_core::script::vm::BlockRules> rules,
                                           std::span<const std::string> items,
                                           const vossik_core::material::Registry& registry,
                                           const vossik_core::persist::MaterialMap& map);

}  // namespace vossik_server::handle
