/*
 * Keeps one light world per domain, each made on first use from copies of shared per-material
 * tables, and relights edited blocks domain by domain. light_tables builds those tables once from
 * block rules. relight groups changed blocks by domain and lights each group in that domain's
 * Lighting. The group uses that domain's fluid, or Dry when the domain has no fluid world. Shared
 * reads light under the read lock and never creates a world.
 */
#include "server/light/lights.hpp"

#include <algorithm>

#include "server/fluid/ponds.hpp"

namespace vossik_server::light {

// Lookup is by string_view through the transparent comparator. Only a miss allocates the
// std::string key and builds a Lighting from tables_.
Lighting& Lights::of(std::string_view domain) {
  auto it = by_domain_.find(domain);
  if (it == by_domain_.end()) it = by_domain_.emplace(std::string(domain), Lighting(tables_)).first;
  return it->second;
}

Lighting* Lights::find(std::string_view domain) {
  auto it = by_domain_.find(domain);
  return it == by_domain_.end() ? nullptr : &it->second;
}

// A domain with no light world is ignored.
void Lights::forget(std::string_view domain) {
  if (auto it = by_domain_.find(domain); it != by_domain_.end()) by_domain_.erase(it);
}

const Lighting* Lights::find(std::string_view domain) const {
  auto it = by_domain_.find(domain);
  return it == by_domain_.end() ? nullptr : &it->second;
}

// The read guard lives until return, so the lock covers both the lookup and the read. Using find
// rather than of keeps a script read from adding a world.
std::uint16_t Shared::light_at(std::string_view domain, BlockPos block) {
  auto lights = lights_->read();
  const Lighting* lighting = lights->find(domain);
  return lighting ? lighting->at(block) : 0;
}

LightTables light_tables(std::span<const vossik_core::script::vm::BlockRules> rules,
                         const vossik_core::material::MaterialRegistry& registry) {
  LightTables out;
  // Grows the table with zeros to at+1 entries before writing, so unwritten ids below the highest
  // written one read 0.
  auto put = [](auto& table, std::size_t at, auto value) {
    if (table.size() <= at) table.resize(at + 1, 0);
    table[at] = value;
  };
  for (const auto& rule : rules) {
    const auto id = registry.id_of(rule.block);
    if (!id) continue;
    const auto level = [&](std::size_t c) {
      return static_cast<unsigned>(std::min<std::uint8_t>(rule.light_emit[c], 15));
    };
    // Each channel is clamped to 15 and packed one nibble each, first channel highest: {20, 0, 3}
    // gives 15<<8 | 0<<4 | 3 = 0x0F03. A packed value of 0 writes nothing.
    const auto packed = static_cast<std::uint16_t>(level(0) << 8 | level(1) << 4 | level(2));
    if (packed != 0) put(out.emission, *id, packed);
    if (rule.transparent || rule.cutout) put(out.passes_light, *id, std::uint8_t{1});
    if (rule.light_falloff > 0) {
      // Several rules for one block keep the largest falloff: 3 then 2 leaves 3.
      const std::uint8_t old = *id < out.falloff.size() ? out.falloff[*id] : 0;
      put(out.falloff, *id, std::max(old, rule.light_falloff));
    }
  }
  return out;
}

std::map<std::string, Touched, std::less<>> relight(Lights& lights, const fluid::Ponds& ponds,
                                                    const world::World& world, std::span<const ChangedBlock> changed) {
  // The views point into the strings of changed, which outlives this map. std::map orders the
  // domains by name.
  std::map<std::string_view, std::vector<BlockPos>> by_domain;
  for (const auto& [domain, block] : changed) by_domain[domain].push_back(block);
  std::map<std::string, Touched, std::less<>> out;
  const Dry dry;
  for (const auto& [domain, blocks] : by_domain) {
    const fluid::Fluidics* fluid = ponds.find(domain);
    const Glowing& glowing = fluid ? static_cast<const Glowing&>(*fluid) : dry;
    Lighting& lighting = lights.of(domain);
    // Made before relighting, so every listed domain gets an entry even when no chunk changes.
    Touched& touched = out[std::string(domain)];
    for (const BlockPos b : blocks) touched.merge(lighting.edited_with_fluid(domain, world, b, glowing));
  }
  return out;
}

}  // namespace vossik_server::light
