// The mods' turns of a tick and the engine's share around them: the script phase (random
// ticks, joins, moves and per-tick handlers with the world lent, then the transfers, slot
// selections, abilities, doomed instances and the instances write the hooks left), the light
// phase for the chunks that became resident, and the player hooks phase (punches, actions,
// setting answers, chat and dialog events).
//
// Simulation thread only. No lock of the fluid, light or entity stores, the containers or the
// player table is held while a hook runs: the access objects the hooks call take them on the
// same thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/coords.hpp"
#include "core/material.hpp"
#include "core/proto/records.hpp"
#include "core/script/vm.hpp"
#include "server/ent/population.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/sim/clock.hpp"
#include "server/transport/endpoint/input_queues.hpp"
#include "server/transport/endpoint/players.hpp"

namespace vossik_server::handle {

// Overworld chunks that get random ticks each tick: the lowest in position order.
inline constexpr std::size_t RANDOM_TICK_CHUNKS = 512;
// The time the light phase may spend lighting one domain's arrivals.
inline constexpr sim::Duration LIGHT_BUDGET{8'000'000};
// The farthest a punch reaches: 13.5 cells, squared.
inline constexpr float PUNCH_REACH_SQUARED = 182.25F;

// ---- the script phase

// The script phase; records "mods".
void run_mods(TickEnv& env, world::World& world, std::uint64_t n);

// The blocks of the resident overworld that get a random tick at tick `n` and whose material
// has a handler: three draws in each of the first RANDOM_TICK_CHUNKS chunks, skipping mixed
// and air blocks. Nothing is read when `materials` is empty.
[[nodiscard]] std::vector<vossik_core::script::vm::RandomTickEvent> collect_random_ticks(
    const world::World& world, const std::set<vossik_core::material::MaterialId>& materials, std::uint64_t n);

// Where a transfer puts an entity: the chunk holding a world position in blocks and the
// offset in cells within it.
struct Landing {
  vossik_core::coords::ChunkPos chunk;
  std::array<float, 3> local{0, 0, 0};
};
[[nodiscard]] Landing landing_of(const std::array<double, 3>& pos);
// Whether every coordinate lies within the world bound, -3750 to 3749.
[[nodiscard]] bool within_world(const vossik_core::coords::ChunkPos& chunk);

// Carries out one transfer a mod queued: the exit and enter hooks, the destination chunk made
// resident, the entity moved and, for a player's body, the player's record. A request that
// cannot be carried out changes nothing; one whose landing lies outside the world is refused
// before its hooks run. A move never changes how many entities the world holds, so the
// world's entity bound never refuses one.
void apply_transfer(TickEnv& env, world::World& world, const ent::TransferRequest& request);

// The abilities the client is told: speed clamped to 0..16 and gravity to 0..4 (1 when not
// finite); without a record the defaults, under which operators fly.
[[nodiscard]] vossik_core::proto::AbilitiesDef effective_abilities(
    const std::optional<transport::endpoint::Abilities>& abilities, bool op);
// Sends their abilities to the players whose client does not hold the current ones.
void send_abilities(TickEnv& env);
// Tells the client of an older connection that took over again what changed while a newer one
// was current: the slot selected, a close of every dialog it holds that is no longer open, and
// every open dialog as it is now, as an update where the client holds another tree of it and
// as a show where it holds none; a connection that claimed the player is given the dialogs the
// same way. Dialogs that found no room are given on a later tick, once the outbox has room for
// them. (HUD values and weather are given per session by the connection task; entities by the
// tracker; inventory and abilities are sent afresh.)
void tell_resumed(TickEnv& env);
// Sends the slot selections mods asked for, each player's latest; one refused for the outbox's
// bytes is owed and tried again on the next tick.
void send_selections(TickEnv& env);

// ---- the light phase

// Takes each domain's arrived chunks: their stored entities, the overworld's stored fluid, and
// light within LIGHT_BUDGET per domain, what does not fit put back for the next tick. Records
// "light".
void run_arrivals(TickEnv& env, world::World& world);

// The budget of one domain's lighting: `light` runs for each chunk in order that `lit` does not
// already hold, the first always, a later one only while the time spent plus the mean time per
// chunk so far stays within `budget`. Answers the chunks put back, in order.
[[nodiscard]] std::vector<vossik_core::coords::ChunkPos> light_within(
    std::span<const vossik_core::coords::ChunkPos> arrived, sim::Clock& clock, sim::Duration budget,
    const std::function<bool(vossik_core::coords::ChunkPos)>& lit,
    const std::function<void(vossik_core::coords::ChunkPos)>& light);

// ---- the player hooks phase

// Punches, then with the world lent: actions, setting answers, chat and dialog events.
// Records "player hooks".
void run_player_hooks(TickEnv& env, world::World& world, std::uint64_t n);

// Whether an attacker's body reaches a target: the squared distance in cells, from chunk and
// offset, in 32-bit floats, at most PUNCH_REACH_SQUARED.
[[nodiscard]] bool punch_reaches(const vossik_core::coords::ChunkPos& attacker_chunk,
                                 const std::array<float, 3>& attacker_local,
                                 const vossik_core::coords::ChunkPos& target_chunk,
                                 const std::array<float, 3>& target_local);

// The dialog events, each to the mod that opened its dialog, with the engine's inventory work
// around it. Runs with the world lent.
void run_dialog_events(TickEnv& env, std::vector<transport::endpoint::QueuedDialogEvent> events);

}  // namespace vossik_server::handle
