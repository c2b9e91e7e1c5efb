// The server's fluid registry built at start-up from the fluids the mods registered.
#pragma once

#include <span>

#include "core/fluid/registry.hpp"
#include "core/material.hpp"
#include "core/script/vm.hpp"

namespace vossik_server::fluid {

// Enters `rules` (the script host's fluids, in byte order of their names) in that order,
// so ids follow it. A fluid whose block nobody registered is left out with a WARN, and so
// is one the registry refuses (a name taken, a sixteenth fluid); the rest go on.
[[nodiscard]] vossik_core::fluid::Fluids fluids_from_rules(std::span<const vossik_core::script::vm::FluidRules> rules,
                                                           const vossik_core::material::MaterialRegistry& materials);

}  // namespace vossik_server::fluid
