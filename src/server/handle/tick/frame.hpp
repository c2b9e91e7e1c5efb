// One simulation step and the environment it runs in. The thread set-up builds the
// environment once; `run_tick` takes the world out of its slot, runs the phases in their
// fixed order while timing each into the tick's `Phases` record, advances the time of day,
// saves when the save step is due, hands the timings to the control block and the reports,
// and puts the world back. Failures inside a phase are logged by that phase; no phase ends
// the tick early. A broken invariant (the world missing from its slot) stops the program.
//
// Everything here runs on the simulation thread only, one tick at a time. The shared stores
// (`Lights`, `Ponds`, mod storage) are shared with chunk serving and the scripts' access
// objects through their own locks; the identity registry is the one lock the tick only tries.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/material.hpp"
#include "core/phys/voxels.hpp"
#include "core/ent/replicate.hpp"
#include "core/identity.hpp"
#include "server/containers/containers.hpp"
#include "server/domains.hpp"
#include "server/ent/population.hpp"
#include "server/ent/shared.hpp"
#include "server/fluid/ponds.hpp"
#include "core/script/dismount.hpp"
#include "core/script/vm.hpp"
#include "server/handle/screens.hpp"
#include "server/handle/serving.hpp"
#include "server/lease/far_writes.hpp"
#include "server/lease/lease.hpp"
#include "server/light/lights.hpp"
#include "server/mount/mount.hpp"
#include "server/plans/stamps.hpp"
#include "server/sim/clock.hpp"
#include "server/sim/control.hpp"
#include "server/sim/ledger.hpp"
#include "server/sim/phases.hpp"
#include "server/storage.hpp"
#include "server/sync/throttle.hpp"
#include "server/trace.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/world/source.hpp"
#include "server/world/world.hpp"
#include "server/worldgen/lag.hpp"
#include "server/worldgen/pool.hpp"

namespace vossik_server::handle {

// The labels a tick records, in the order it records them; the three save labels only on a
// tick that saves.
namespace phase {
inline constexpr std::string_view EDITS = "edits";
inline constexpr std::string_view PLAYERS = "players";
inline constexpr std::string_view DIGGING = "digging";
inline constexpr std::string_view PLACING = "placing";
inline constexpr std::string_view MODS = "mods";
inline constexpr std::string_view SERVING = "serving";
inline constexpr std::string_view LIGHT = "light";
inline constexpr std::string_view PLAYER_HOOKS = "player hooks";
inline constexpr std::string_view ENTITIES = "entities";
inline constexpr std::string_view FLUID = "fluid";
inline constexpr std::string_view UNLOAD = "unload";
inline constexpr std::string_view SAVE_CHUNKS = "save chunks";
inline constexpr std::string_view SAVE_MOD_STATE = "save mod state";
inline constexpr std::string_view SAVE_ENTITIES = "save entities";
inline constexpr std::string_view SAVING = "saving";
}  // namespace phase

// Cadences, tested on the tick number.
inline constexpr std::uint64_t BROADCAST_EVERY = 20;  // time of day, generation lag, far-chunk search
inline constexpr std::uint64_t SAVE_EVERY = 40;
// The time a save step may spend writing dirty chunks.
inline constexpr sim::Duration SAVE_BUDGET{8'000'000};
// Path search steps the scripts share over one tick.
inline constexpr std::uint32_t PATH_BUDGET = 8000;
// The time the edits phase may spend producing chunks for the mods' writes (loading them, or
// generating them on this thread). The first chunk a tick needs is always produced; another
// only when, at the pace of the last one, it still fits. Writes behind one that would not fit
// wait in the queue, in order, for the next tick.
inline constexpr sim::Duration EDIT_PRODUCTION_BUDGET{8'000'000};

// A save waits at most this many ticks for writes that the pacing of far chunks held back;
// then they are all applied before it, whatever producing their chunks costs.
inline constexpr std::uint32_t MOST_SAVE_WAITS = 40;

// The edits phase's spending on producing chunks, against EDIT_PRODUCTION_BUDGET.
class Production {
 public:
  explicit Production(sim::Duration budget) : budget_(budget) {}
  // Whether one more chunk fits: the first always; after it, while the time spent and the
  // last chunk's time together stay within the budget.
  [[nodiscard]] bool has_room() const;
  void add(sim::Duration took);
  [[nodiscard]] std::uint64_t chunks() const { return chunks_; }

 private:
  sim::Duration budget_;
  sim::Duration spent_{0};
  sim::Duration last_{0};
  std::uint64_t chunks_ = 0;
};

// A body the players phase counted in a new block, for the mods' move hooks.
struct BlockMove {
  std::string domain;
  std::optional<vossik_core::coords::BlockPos> from;  // none for the first count
  vossik_core::identity::PlayerUuid player;
  vossik_core::coords::BlockPos to;
  friend bool operator==(const BlockMove&, const BlockMove&) = default;
};

// What the thread set-up builds once and every tick works on.
struct TickEnv {
  // Built, moved and destroyed in frame.cpp: the members are many and heavy, and every file
  // that names the environment would otherwise compile these itself.
  TickEnv();
  TickEnv(TickEnv&&);
  TickEnv& operator=(TickEnv&&);
  ~TickEnv();

  // Holds the world between ticks; a tick takes it out at its start and puts it back at its end.
  std::optional<world::World> world;
  std::shared_ptr<transport::endpoint::Shared> shared;
  std::shared_ptr<sim::Control> control;
  // The chunk source for chunks made on this thread, and the door to the mod host's hooks:
  // without a host it makes air and answers every hook with the default.
  std::unique_ptr<world::Generator> source;
  bool has_host = false;
  // The three stores a phase may hold together are always taken in one order: entities,
  // then light, then fluid. Lighting reads the fluid it shines through, so the phases that
  // light chunks (serving, arrivals, relighting) hold the light store for writing while they
  // read fluid; the unload drain, which drops a chunk from all three, takes them in the same
  // order so that no two phases wait on each other in a cycle.
  std::shared_ptr<light::Locked> lights;    // the lighting lock
  std::shared_ptr<fluid::Locked> ponds;     // the fluid lock
  std::shared_ptr<ent::Locked> population;  // the entity lock, taken before the player table
  // Lends the world to the scripts' readers around hooks (a `lease::Loan`); holds the path pool.
  lease::Lease lease;
  // Which chunks the scripts' queued writes have paid to be produced; the edits phase says
  // when nothing waits. None without a mod host.
  std::shared_ptr<lease::FarWrites> far_writes;
  // The scripts' entity access; the tick drains its queues after the hooks.
  std::shared_ptr<ent::Shared> entity_access;
  // The scripts' domain access; the tick destroys its doomed instances and writes its lists.
  std::shared_ptr<domains::Shared> domain_access;
  // The materials with a random-tick handler.
  std::set<vossik_core::material::MaterialId> random_tick_materials;
  mount::Rides rides;  // who rode what at the end of the last tick
  // What each connected player's client was last told of the entities around it: the tracker
  // of the session the player's updates go to, and those of its other live sessions, kept for
  // when an older connection takes over again.
  struct Viewer {
    std::uint64_t session = 0;
    vossik_core::ent::replicate::Tracker tracker;
    std::map<std::uint64_t, vossik_core::ent::replicate::Tracker> resting;
  };
  std::map<vossik_core::identity::PlayerUuid, Viewer> trackers;
  // Slot selections mods asked for that no outbox has taken yet, the latest for each player.
  std::map<vossik_core::identity::PlayerUuid, std::uint16_t> owed_selections;
  // The entities by column, rebuilt every tick; kept so that unchanged hands keep their number.
  vossik_core::ent::replicate::ColumnIndex entity_columns;
  std::vector<std::uint32_t> entity_domains;  // each slot's domain by number, rebuilt every tick
  storage::Shared storage;                    // the mods' stored keys
  // The named containers, behind their mutex (taken before the inventories' lock).
  std::shared_ptr<containers::Locked> containers = std::make_shared<containers::Locked>();
  // The plans' material names and the stamp queue the tick pumps. Declared after `source`, so
  // that the stamps, which hold charges on the mod host's memory, go before the host does.
  std::shared_ptr<const plans::Names> plan_names;
  std::shared_ptr<plans::Stamps> stamps;
  // What a stored stamp resumed from the file holds of the mod host's memory, charged to it.
  std::function<vossik_core::plan::Charge(std::size_t bytes)> stamp_charge;
  std::optional<worldgen::Pool> pool;  // none without generation workers
  Parked parked;                       // chunk serving's state between ticks
  worldgen::Lag lag;
  // What body physics reads beside the terrain: the passable materials and the friction list.
  std::vector<vossik_core::material::MaterialId> passable;
  std::vector<vossik_core::phys::voxels::Friction> friction;
  // The fluids that give or dim light, for relighting around fluid.
  std::set<vossik_core::fluid::FluidId> light_fluids;
  sim::Phases phases;
  // Every block a write of this tick changed, with its domain; emptied at each tick's start.
  std::vector<light::ChangedBlock> changed_blocks;
  // The last save step left dirty chunks unwritten.
  bool chunks_left = false;
  // A save is owed at the end of a tick whatever the cadence: one waited for held-back
  // writes, or an instance was destroyed and its rows go with the next moment.
  bool save_owed = false;
  // Ticks in a row a due save has waited for held-back writes.
  std::uint32_t save_waits = 0;
  // The cumulative ledger as the last minute report saw it.
  sim::PhaseLedger last_minute_ledger;
  // What this tick's chunk serving did, for the over-budget warning.
  ServingReport serving;
  // The per-tick trace VOSSIK_TRACE_SERVER asks for; none when it is unset.
  std::unique_ptr<trace::Trace> trace;
  // The open-dialog table of the scripts' dialog functions; none without them.
  std::shared_ptr<Screens> screens;
  // The players the tick has set up and not yet torn down, with their names as they were then.
  std::set<vossik_core::identity::PlayerUuid> known_players;
  std::map<vossik_core::identity::PlayerUuid, std::string> known_names;
  // Known players whose stored inventory could not be read: their stored row is never
  // overwritten by the fresh inventory they played with.
  std::set<vossik_core::identity::PlayerUuid> unreadable_inventories;
  // What each player's stored row holds as far as this run knows, read at the join or written
  // by a save: a save writes a connected player's inventory only when it differs.
  std::map<vossik_core::identity::PlayerUuid, vossik_core::inventory::slots::Slots> stored_inventories;
  // The inventories of players who left since the last save: the next save writes them with
  // the blocks and storage of the same moment, and a player back before then takes its own.
  std::map<vossik_core::identity::PlayerUuid, vossik_core::inventory::slots::Slots> left_inventories;
  // Per tick, from the players phase on: the players set up this tick in key order, the bodies
  // counted in a new block, and the rides that ended.
  std::vector<vossik_core::script::vm::JoinEvent> joined;
  std::vector<BlockMove> block_moves;
  std::vector<vossik_core::script::vm::DismountEvent> dismounts;
  // Far chunks the last search queued for unloading, each with its domain, front first.
  std::deque<std::pair<std::string, vossik_core::coords::ChunkPos>> unload_queue;
};

// One simulation step, tick number `n` (0 for the first tick run).
void run_tick(TickEnv& env, std::uint64_t n);

// ---- the steps of the frame, in the order the tick runs them

// Writes the identity registry's changes when it is free and has any; a registry held
// elsewhere skips the flush silently until a later tick.
void flush_identities(world::World& world, transport::endpoint::Shared& shared);

// Resumes the stored stamps waiting behind the queue as it has room (`resume_behind`), then
// hands this tick's share of the queued stamps to the edit queue; logs the units at DEBUG.
void pump_stamps(TickEnv& env, world::World& world);

// Closes the containers a leaving player holds into the player's live inventory.
void close_containers_of(TickEnv& env, const vossik_core::identity::PlayerUuid& player);

// The edits phase after the identity flush: the mods' queued writes, then the players' edits.
void apply_edits(TickEnv& env, world::World& world);
// The queued writes as the edits phase applies them, producing the chunks they need within
// `budget` (counted under `label`); answers whether writes wait behind one that did not fit.
bool apply_queued_writes(TickEnv& env, world::World& world, sim::Duration budget, std::string_view label);
// Before a due save: applies what this tick's phases queued after the edits phase, so that
// the save holds every write queued before it. Answers whether the save runs now; when far
// chunks' production holds writes back it waits for them, at most MOST_SAVE_WAITS ticks in a
// row, after which the rest is applied whatever it costs.
bool settle_writes_for_save(TickEnv& env, world::World& world);
// The edits that write a whole material as its shape (27 bits) into a block where an old whole
// material (the cells of `whole_cells`) stands in `ground`: the old cells outside the shape
// become air, then the new material fills its shape except the ground, cell by cell. None when
// the ground covers the whole shape.
[[nodiscard]] std::optional<std::vector<world::Edit>> swap_or_replace(vossik_core::coords::BlockPos block,
                                                                      vossik_core::material::MaterialId material,
                                                                      std::uint32_t shape, std::uint32_t whole_cells,
                                                                      std::uint32_t ground);

// The players phase: crowd separation and one movement step per player, reloading the chunks
// bodies met; then the entity sync, joins and leaves. Records "players".
void run_players(TickEnv& env, world::World& world, std::uint64_t n);
void move_players(TickEnv& env, world::World& world, std::uint64_t n);
void sync_joins_and_leaves(TickEnv& env, world::World& world);

// The digging phase: every dig in progress advanced by one tick, its crumbled cells removed
// and paid into the digger's inventory. Records "digging".
void run_digging(TickEnv& env, world::World& world);
// The placing phase: the queued placements, then the queued uses. Records "placing".
void run_placing(TickEnv& env, world::World& world);
void place_requests(TickEnv& env, world::World& world);
void run_uses(TickEnv& env, world::World& world);

// Chunk serving with its five timed parts, then every 20 ticks the generation-lag check;
// leaves the report in `env.serving`. Records nothing itself.
void serve_chunks(TickEnv& env, world::World& world, std::uint64_t n);
// The generation-lag check: warns when the workers, near fully busy, fall behind the waiting
// requests. Nothing without a pool.
void check_generation_lag(TickEnv& env, sim::Instant now);

// Advances the time of day by one tick; every 20 ticks tells every player.
void advance_time_of_day(transport::endpoint::Shared& shared, std::uint64_t n);
// Whether tick `n` saves: on the cadence, after a save that left chunks, or for a pending save
// request, which is consumed only when it is the reason.
[[nodiscard]] bool save_due(TickEnv& env, std::uint64_t n);
// The two saves of one moment of the world: the periodic one writes generated terrain within
// its budget, the final one writes everything.
enum class SaveKind { periodic, shutdown };
// One transaction for one moment of the world: the rows of destroyed instances and the domain
// lists, every edited chunk (and every chunk whose fluid is written) with the generated ones
// within the budget or all of them, the plans captured and forgotten since the last save, the
// waiting stamps with the entries they have done, the mods' storage, the time of day, the
// containers, the
// changed inventories with those of the players who left since, the entities and the fluid.
// A part that fails, a transaction SQLite ended on its own or a failed commit leaves nothing
// of it in the file and everything it took marked changed again. Answers whether it committed.
bool save_moment(TickEnv& env, world::World& world, SaveKind kind);
// The periodic save: `save_moment`, recording "save chunks", "save mod state" and "save
// entities". Answers whether it committed.
bool save_step(TickEnv& env, world::World& world);

// Writes the entities of every chunk the population marked changed. A failed write marks
// every taken chunk again, so the next save step writes them. Answers what was written.
std::vector<ent::DirtyEntities> save_changed_entities(TickEnv& env, world::World& world);
// Brings in the stored entities of every changed chunk whose rows were never read, each chunk in
// a transaction of its own: a row that can never be read is set aside as it is, with a WARN
// naming it, and the chunk is loaded without it. False, after an ERROR, when a chunk's rows
// could not be read at all (the database failed): that chunk stays unread and marked.
bool bring_in_stored_entities(TickEnv& env, world::World& world);
// What the population marked changed, taken for a save, after `bring_in_stored_entities`; none,
// with every mark left, when that failed.
std::optional<std::vector<ent::DirtyEntities>> take_changed_entities(TickEnv& env, world::World& world);
// Marks the taken chunks changed again, after their save did not commit.
void mark_entities_again(TickEnv& env, const std::vector<ent::DirtyEntities>& taken);

// The inventories a save wrote: they become the stored ones once its transaction commits.
struct InventoryWrites {
  std::vector<std::pair<vossik_core::identity::PlayerUuid, vossik_core::inventory::slots::Slots>> connected;
  std::vector<vossik_core::identity::PlayerUuid> left;
  bool failed = false;  // a write failed; it is tried again next time
};
// Writes every connected player's inventory that differs from what was last written of it and
// every inventory held for a player who left. The views of the containers a player holds are
// written as those containers' rows, never into the player's record. A failed write is
// logged and tried again next time.
[[nodiscard]] InventoryWrites save_changed_inventories(TickEnv& env, world::World& world);
// Takes the writes as stored: the players who left are forgotten.
void adopt_inventory_writes(TickEnv& env, InventoryWrites written);

// What the over-budget warning reads of the world.
class WorldFiguresOf final : public sim::WorldFigures {
 public:
  explicit WorldFiguresOf(world::World& world) : world_(world) {}
  [[nodiscard]] std::optional<std::uint64_t> wal_bytes() override { return world_.db().wal_bytes(); }
  [[nodiscard]] std::uint64_t dirty_chunks() override;
  [[nodiscard]] std::uint64_t summary_rows() override { return world_.db().summary_rows(); }

 private:
  world::World& world_;
};

// The serving report as the warning shows it.
[[nodiscard]] sim::ServingFigures figures_of(const ServingReport& report);

}  // namespace vossik_server::handle
