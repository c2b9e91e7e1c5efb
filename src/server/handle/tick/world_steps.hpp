// The tick's second half, after the player hooks: the entities phase, the fluid phase with the
// relighting of the tick's changed blocks, and the unload phase; and the fluid saves of the
// save step and of the shutdown. Each phase takes the locks of the stores it works on in the
// tick's fixed order and holds none of them while a script hook runs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/ent/replicate.hpp"
#include "core/identity.hpp"
#include "core/proto/records.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {

// How often the far-chunk search runs, and how many chunks one tick unloads at most.
inline constexpr std::uint64_t UNLOAD_SEARCH_EVERY = 20;
inline constexpr std::size_t UNLOAD_PER_TICK = 32;

// ---- entities

// Entity steps, domain ticks, dismounts and replication to every player. Records "entities".
void run_entities(TickEnv& env, world::World& world, std::uint64_t n);
// Tells every player what changed among the entities of its domain in view.
void replicate_entities(TickEnv& env, std::uint64_t n);
// The name a player's body shows: the registry's name when the registry is free, else the
// name the player is online under, else none.
[[nodiscard]] std::optional<std::string> body_name(transport::endpoint::Shared& shared,
                                                   const vossik_core::identity::PlayerUuid& player);
// A spawn as the client reads it; `shared` names bodies and converts stacks.
[[nodiscard]] vossik_core::proto::EntityDef entity_def(transport::endpoint::Shared& shared,
                                                       const vossik_core::ent::replicate::Spawn& spawn);

// ---- fluid and light

// The fluid step of an even tick, domain by domain; nothing on an odd tick. Records its counts
// and parts under "fluid" but not the label, which relighting pushes.
void run_fluid(TickEnv& env, world::World& world, std::uint64_t n);
// Whether a flow from `old_state` to `new_state` brought or took away a fluid that gives or
// dims light: exactly one of the two holds one.
[[nodiscard]] bool light_changed(const std::set<vossik_core::fluid::FluidId>& light_fluids,
                                 vossik_core::fluid::Fluid old_state, vossik_core::fluid::Fluid new_state);
// What a block that took up `fluid` turns into: none unless its chunk is resident, it is whole
// or partial, and its material's rule takes that fluid at a non-zero rate and names a material.
[[nodiscard]] std::optional<vossik_core::material::MaterialId> soak_target(const fluid::Fluidics& wet,
                                                                           const world::World& world,
                                                                           std::string_view domain,
                                                                           vossik_core::coords::BlockPos block,
                                                                           vossik_core::fluid::FluidId fluid);
// Relights the tick's changed blocks in their own domains and sends the changed light; records
// the part "relight" and pushes "fluid".
void relight_changed(TickEnv& env, const world::World& world);

// ---- unloading

// Refills the unload queue with every resident chunk no player of its domain is near.
void queue_far_chunks(TickEnv& env, const world::World& world);
// Unloads at most 32 queued chunks, then saves their entities. A chunk whose fluid changed
// since the last save stays until a save has written it, as a dirty one does.
void unload_some(TickEnv& env, world::World& world);
// The search every 20 ticks and the drain; pushes "unload".
void run_unload(TickEnv& env, world::World& world, std::uint64_t n);

// ---- fluid saves

// What every domain's fluid world changed since the last save, taken for a save.
std::vector<fluid::DirtyChunk> take_changed_fluid(TickEnv& env);
// The save step's fluid: every changed chunk is written; a failed write marks each back as
// changed in its domain, so the next save writes it again. Answers what was written.
std::vector<fluid::DirtyChunk> save_changed_fluid(TickEnv& env, world::World& world);
// Marks written chunks' fluid changed again, after their enclosing transaction failed.
void mark_fluid_again(TickEnv& env, const std::vector<fluid::DirtyChunk>& written);

// ---- the final saves

// Every player with an inventory leaves: the mods' leave handlers, the world not lent.
void leave_hooks_on_shutdown(TickEnv& env);
// Releases the waiting stamps and the population before the mod host, then the host and the
// generation pool.
void release_on_shutdown(TickEnv& env);

}  // namespace vossik_server::handle
