// What the digging and placing phases share: the reach rule for players' actions, the cells
// a block holds, the bookkeeping after every write a player causes, and the hook failures'
// log lines. Simulation thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/block.hpp"
#include "core/coords.hpp"
#include "core/material.hpp"
#include "core/script/vm.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle::acts {

// How far a player reaches, squared, in cells: 18.5 cells.
inline constexpr double REACH_SQUARED = 342.25;

inline constexpr std::string_view TOO_FAR = "that is too far away";
inline constexpr std::string_view NOT_BUILDABLE = "that is not something you can build with";

// Whether the centre of `cell` lies within reach of the eye and inside the world bound. Never
// without an eye point: a player who has left reaches nothing.
[[nodiscard]] bool in_reach(const std::optional<transport::endpoint::PlayerEye>& eye,
                            vossik_core::coords::SubNodePos cell);

// Whether the player still has a simulated body. An act queued by a player without one
// (the player left after queueing it) is dropped: false, with a DEBUG line naming the act.
[[nodiscard]] bool has_body(TickEnv& env, const vossik_core::identity::PlayerUuid& player, std::string_view act);

// The block an edit changes.
[[nodiscard]] vossik_core::coords::BlockPos block_of(const world::Edit& edit);
// The cells an edit writes: 27 for a whole block, 1 for a cell, the mask's count for a part.
[[nodiscard]] std::uint32_t cells_of(const world::Edit& edit);

// The material of one cell, making its chunk resident; air when the chunk cannot be had.
[[nodiscard]] vossik_core::material::MaterialId cell_material(TickEnv& env, world::World& world,
                                                              std::string_view domain,
                                                              vossik_core::coords::SubNodePos cell);

// What follows every applied write: its block listed for relighting, the fluid around it
// woken (under the fluid lock, released before returning), and the change told to the
// domain's players with its author.
void note_written(TickEnv& env, const std::string& domain, const world::Edit& edit,
                  const vossik_core::identity::PlayerUuid& author);

// One ERROR line per mod the hook run disabled: "mod disabled after an {hook} failure: {}"
// with field `mod_id`, and `message` as well when asked.
void log_failures(std::string_view hook, const vossik_core::script::vm::Failures& failures, bool with_message);

// Tells the player a refusal's reason: the text when present and not empty, else nothing.
void tell_reason(TickEnv& env, const vossik_core::identity::PlayerUuid& player,
                 const std::optional<std::string>& reason);

}  // namespace vossik_server::handle::acts
