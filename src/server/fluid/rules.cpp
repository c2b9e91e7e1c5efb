/*
 * Builds the fluid registry from the mods' fluid rules, trying one registration per rule in the
 * order given and logging each rule that is left out.
 */
#include "server/fluid/rules.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "server/fluid/log_target.hpp"

namespace vossik_server::fluid {

namespace log = vossik_core::log;

vossik_core::fluid::Fluids fluids_from_rules(std::span<const vossik_core::script::vm::FluidRules> rules,
                                             const vossik_core::material::MaterialRegistry& materials) {
  vossik_core::fluid::Fluids fluids;
  for (const auto& rule : rules) {
    const auto material = materials.id_of(rule.material);
    // A rule whose block has no material id is skipped before registering, so it takes no fluid id
    // and later ids close up.
    if (!material) {
      log::warn(TARGET, "a fluid names a block nothing registered; it will not be drawn",
                {{"fluid", rule.id}, {"material", rule.material}});
      continue;
    }
    auto registered = fluids.register_fluid(vossik_core::fluid::Registered{
        rule.id, *material, rule.waterlogs_at, rule.evaporates, rule.color_r, rule.color_g, rule.color_b,
        rule.tick_rate, rule.opacity, rule.light_falloff, rule.washes});
    // The registry's refusal is logged with its own message, and the loop goes on to the next
    // rule.
    if (!registered) {
      log::warn(TARGET, fmt::format("could not register a fluid: {}", registered.error().message()),
                {{"fluid", rule.id}});
    }
  }
  return fluids;
}

}  // namespace vossik_server::fluid
