// What a client's placement request names: the stack kind it asks to place, with the
// client's material ids turned into this run's ids. The placing phase then checks that kind
// against the player's real inventory and the placement rules.
#pragma once

#include <optional>

#include "core/inventory/stack.hpp"
#include "core/persist/idmap.hpp"
#include "server/transport/endpoint/input_queues.hpp"

namespace vossik_server::transport::endpoint {
class Shared;
}

namespace vossik_server::placing {

// The kind of stack the request names, its units 1: with cut cells, the stack those cells
// make (a plain stack when they hold one material, else a cut whose material is the lowest
// id), the request's detail attached; without, the material, shaped when the mask's low 27
// bits are neither none nor all of the block. Nothing when an id has no translation, when
// the cells are all empty or not 27, or when the material is air. Client ids are the world's
// ids, translated through `map` (unchanged when it is the identity).
[[nodiscard]] std::optional<vossik_core::inventory::Stack> claim(const vossik_core::persist::MaterialMap& map,
                                                                 const transport::endpoint::PlacementRequest& request);
// The same through the shared state's material map.
[[nodiscard]] std::optional<vossik_core::inventory::Stack> claim(const transport::endpoint::Shared& shared,
                                                                 const transport::endpoint::PlacementRequest& request);

}  // namespace vossik_server::placing
