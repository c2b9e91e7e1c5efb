// What a stamp pays before it is queued for the chunks it writes into: each chunk it lands
// in is found from its entries (charged per entry) and offered to the plan store, which
// answers what the tick's work for that chunk costs (a look-up, or producing the chunk).
#pragma once

#include <lua.h>

#include <span>
#include <string_view>
#include <vector>

#include "core/coords.hpp"
#include "core/detgen/buffer.hpp"
#include "core/plan.hpp"

namespace vossik_core::script::lua_vm {

// The chunks the plan's entries land in from `origin`, each once, in ascending order; an
// entry whose block lies past the coordinates is left out.
[[nodiscard]] std::vector<coords::ChunkPos> plan_chunks(lua_State* L, const plan::Plan& plan, coords::BlockPos origin);
// The same for a schematic's blocks (their masks not empty).
[[nodiscard]] std::vector<coords::ChunkPos> schematic_chunks(lua_State* L,
                                                             std::span<const detgen::buffer::StampBlock> blocks,
                                                             coords::BlockPos origin);
// Charges the calling mod `plans.write_charge` for each chunk in turn: past its budget the
// charge raises before the rest are asked.
void charge_stamp(lua_State* L, plan::Access& plans, std::string_view domain, std::span<const coords::ChunkPos> chunks);

}  // namespace vossik_core::script::lua_vm
