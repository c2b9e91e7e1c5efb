// The server's resident world: the open world database and, per domain, the chunks held in
// memory. A chunk is answered from memory, else from the database, else generated through a
// `ChunkSource` and adopted. Edits mark chunks dirty; the dirty save writes them back in
// transactions of at most SAVE_BATCH chunks and only clean chunks can be unloaded. The
// world's records (plans, containers, mod storage, player slots) are read and written here
// too, so that every database call is timed in the call log.
//
// The World has one user at a time (the simulation thread, or a script call it is lent to)
// and holds no lock. Its own threads do no work of the world's user: the checkpointer of the
// write-ahead log and the helpers that encode large save batches. A database failure comes
// back as the call's WorldError and leaves memory consistent; nothing aborts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/block.hpp"
#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/error.hpp"
#include "core/fluid/layer.hpp"
#include "core/fluid/registry.hpp"
#include "core/identity.hpp"
#include "core/inventory/slots.hpp"
#include "core/inventory/stack.hpp"
#include "core/persist/error.hpp"
#include "core/persist/idmap.hpp"
#include "core/persist/world_db.hpp"
#include "core/plan.hpp"
#include "core/proto/client.hpp"
#include "core/storage.hpp"
#include "server/world/checkpointer.hpp"
#include "server/world/encode_pool.hpp"
#include "server/world/source.hpp"
#include "server/world/sqlclock.hpp"

namespace vossik_server::world {

using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::coords::SubNodePos;
using vossik_core::persist::WorldError;

// One edit as players send it: a whole block, one cell, or the masked cells of a block.
namespace edit = vossik_core::proto::edit;
using Edit = vossik_core::proto::Edit;

struct EditError final : vossik_core::ErrorWithSource {
  enum class Kind {
    Unreachable,           // pos; source: the WorldError that kept the chunk away
    UnregisteredMaterial,  // material
    OutsideWorld,          // nothing
  };
  Kind kind;
  ChunkPos pos{};
  std::uint16_t material = 0;

  explicit EditError(Kind k) : kind(k) {}
  [[nodiscard]] std::string message() const override;
};

// One domain's resident state.
struct Space {
  // Changed in memory since last written, oldest first, no repeats.
  std::vector<ChunkPos> dirty;
  // The dirty positions an edit changed; the others only came into being (generated terrain
  // comes back the same when it is made again).
  std::unordered_set<ChunkPos> edited;
  // Became resident since the tick last took the list.
  std::vector<ChunkPos> arrived;
  std::unordered_map<ChunkPos, vossik_core::chunk::Chunk> resident_chunks;
  // The fluid of chunks adopted from the generation pool, as `load_fluid` reads it back (none
  // when dry), kept for each chunk's first `load_fluid` or until it leaves.
  std::unordered_map<ChunkPos, std::optional<vossik_core::fluid::layer::FluidLayer>> adopted_fluid;
  // Wet layers of adopted chunks not yet written, in the order they came.
  std::vector<std::pair<ChunkPos, vossik_core::fluid::layer::FluidLayer>> fluid_to_store;
};

// Levels 1 to 5 of one chunk's summaries, each blob with world material ids.
using SummaryChain = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;

// What an edit touched and the units it removed.
struct Applied {
  ChunkPos pos;
  std::vector<vossik_core::inventory::Stack> removed;
};

// What saving a plan came to: saved, or refused because the mod's stored plans would pass
// their quota with it (`held` the bytes of its other plans, `size` this plan's).
struct PlanSave {
  bool saved = true;
  std::uint64_t held = 0;
  std::uint64_t size = 0;
};

// A plan change not yet written: the plan with its stored row, or no plan for one forgotten.
struct StagedPlan {
  std::optional<vossik_core::plan::Plan> plan;
  std::vector<std::uint8_t> row;
};
// Plan changes by mod id, then by plan name.
using StagedPlans = std::map<std::string, std::map<std::string, StagedPlan, std::less<>>, std::less<>>;

struct LoadedContainers {
  std::vector<std::pair<std::string, vossik_core::inventory::slots::View>> views;
  std::uint64_t dropped = 0;  // stacks the decoder left out, over every container
  // The rows that could not be read (empty, a version this build does not know, or damaged),
  // by name, with why; each is logged at WARN. They stay in the file as they are.
  std::vector<std::pair<std::string, std::string>> unreadable;
};

struct RestoredSlots {
  vossik_core::inventory::slots::Slots slots;
  std::uint32_t dropped = 0;
};

class World {
 public:
  // The most dirty chunks of one domain written in one transaction.
  static constexpr std::size_t SAVE_BATCH = 32;
  // The most adopted chunks whose fluid waits to be written.
  static constexpr std::size_t FLUID_STORE_BATCH = 32;

  // The stored `world_seed` (8 little-endian bytes) wins; a world that stores none gets `seed`,
  // stored. A stored value of any other length fails as `stored_seed` says, and nothing is
  // written. A world on a file with a write-ahead log starts its checkpointer.
  static std::expected<World, WorldError> open(vossik_core::persist::WorldDb db, std::uint64_t seed);
  // The seed `db` stores, none when it has no `world_seed` row. A stored value that is not 8
  // bytes is no seed the world's stored chunks were made with, so it is an error as a failed
  // read is: a world run on another seed would generate terrain that does not meet them.
  static std::expected<std::optional<std::uint64_t>, WorldError> stored_seed(vossik_core::persist::WorldDb& db);

  World(World&&) noexcept = default;
  World& operator=(World&&) noexcept = default;
  ~World() { checkpointer_.reset(); }

  // ---- resident chunks
  std::expected<std::reference_wrapper<vossik_core::chunk::Chunk>, WorldError> chunk(std::string_view domain,
                                                                                     ChunkPos pos, ChunkSource& source);
  // Whether the chunk has a stored row (resident or not); asks the database.
  std::expected<bool, WorldError> is_stored(std::string_view domain, ChunkPos pos);
  // Makes a stored chunk resident, never generating; true when the chunk is resident after.
  std::expected<bool, WorldError> load_stored(std::string_view domain, ChunkPos pos);
  // Adopts terrain generated elsewhere; a chunk resident meanwhile wins. Its wet fluid is
  // written with others in one transaction: by `store_adopted_fluid`, once FLUID_STORE_BATCH
  // layers wait, or before anything reads the domain's fluid or summaries or saves chunks.
  std::expected<void, WorldError> adopt_generated(std::string_view domain, ChunkPos pos,
                                                  vossik_core::chunk::Chunk chunk,
                                                  vossik_core::fluid::layer::FluidLayer fluid);
  // Writes the fluid of every adopted chunk still waiting; a layer that cannot be written is
  // logged and left unstored, as its own write would leave it.
  void store_adopted_fluid();
  std::expected<Applied, EditError> apply(std::string_view domain, const Edit& edit, ChunkSource& source);
  std::expected<vossik_core::block::Cells, WorldError> block_cells(std::string_view domain, BlockPos block,
                                                                   ChunkSource& source);
  [[nodiscard]] const vossik_core::chunk::Chunk* resident(std::string_view domain, ChunkPos pos) const;
  [[nodiscard]] std::vector<std::string> resident_domains() const;
  // Sorted by x, then y, then z.
  [[nodiscard]] std::vector<ChunkPos> resident_positions(std::string_view domain) const;
  // Drops a clean resident chunk; a dirty one stays.
  bool unload(std::string_view domain, ChunkPos pos);
  // Drops the domain's Space, then deletes its stored rows.
  std::expected<void, WorldError> forget_domain(std::string_view domain);
  // The two halves of `forget_domain`: the resident state goes at once, the stored rows with
  // the save that holds the moment after it. From the drop until `domains_removed` names it,
  // the domain is destroyed: no chunk of it is loaded, generated or adopted, so that nothing
  // of its old rows comes back and nothing is written after them.
  void drop_domain(std::string_view domain);
  std::expected<void, WorldError> delete_domain_rows(std::string_view domain);
  [[nodiscard]] bool is_destroyed(std::string_view domain) const { return destroyed_.contains(domain); }
  // A save that deleted these domains' rows committed: their ids may be made again.
  void domains_removed(const std::vector<std::string>& ids);
  // The chunk's stored fluid, or none. The fluid a generated chunk was adopted with is
  // answered from memory the first time, as the database would give it back.
  std::expected<std::optional<vossik_core::fluid::layer::FluidLayer>, WorldError> load_fluid(std::string_view domain,
                                                                                             ChunkPos pos);

  using Spaces = std::map<std::string, Space, std::less<>>;
  static Space& space_of(Spaces& spaces, std::string_view domain);
  // The shared step of generating and adopting a chunk that is not resident: dirty, fluid
  // stored at once, resident, arrived.
  static void adopt_into(vossik_core::persist::WorldDb& db, sqlclock::CallLog& calls, Space& space,
                         std::string_view domain, ChunkPos pos, vossik_core::chunk::Chunk chunk,
                         const vossik_core::fluid::layer::FluidLayer& fluid);

  // ---- dirty saving and summaries
  // At most one batch per domain, no new batch once `budget` is spent (the first batch that
  // writes anything always runs). Answers (written, left).
  std::pair<std::size_t, std::size_t> save_dirty_within(std::chrono::nanoseconds budget);
  // Writes every edited dirty chunk, in batches of SAVE_BATCH, with no time budget: a save of
  // one moment holds every block a player or a mod changed. Answers the chunks written; a
  // failed batch is logged and stays dirty, as in `save_dirty_within`.
  std::size_t save_edited();
  // Writes every dirty chunk with no time budget; answers the first failed batch's error.
  std::expected<void, WorldError> save_all();
  // The chunks written from `track_writes` on, for a caller whose enclosing transaction may
  // still fail: `put_back_writes` makes them dirty again (edited ones edited again), ahead of
  // the others; either call ends the tracking.
  void track_writes();
  void put_back_writes();
  void forget_writes();
  // Whether a batch failed since `track_writes`: its chunks are dirty again, and a save of one
  // moment cannot commit without them.
  [[nodiscard]] bool writes_failed() const { return writes_failed_; }
  // Whether a tracked batch failed: within a save nothing more is written, since it cannot
  // commit; what is left stays dirty.
  [[nodiscard]] bool stopped_by_failure() const { return tracked_.has_value() && writes_failed_; }
  // Marks every dirty chunk clean without writing it: the last moment could not be saved
  // whole, and closing must not write its blocks without the rest.
  void abandon_unsaved();
  // Makes the chunk, when dirty, one that every save writes whatever its budget (as an edit
  // would): its fluid is being written, and the two go into the file together.
  void write_with_next_save(std::string_view domain, ChunkPos pos);
  // Whether the last save_dirty_within tried at least one batch and every batch it tried
  // failed: the database refuses writes, and trying again at once would only fail again.
  [[nodiscard]] bool every_batch_failed() const { return every_batch_failed_; }
  // Stops the checkpointer, writes every dirty chunk, then checkpoints. Answers the first
  // failed batch's error, else the checkpoint's result. The world is closed either way.
  static std::expected<void, WorldError> close(World&& world);
  // Levels 1 to 5 of a chunk, cells translated to world ids (1 for a material the world
  // cannot name). Touches no world state.
  static SummaryChain encode_chain(const vossik_core::chunk::Chunk& chunk,
                                   const vossik_core::fluid::layer::FluidLayer& fluid,
                                   const vossik_core::fluid::Fluids& fluids,
                                   const vossik_core::persist::MaterialMap& map);
  // A stored or computed summary blob; none when neither the summary nor the chunk is stored.
  std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> summary_stored(std::string_view domain,
                                                                                     std::uint8_t level, ChunkPos pos);
  std::expected<std::vector<std::uint8_t>, WorldError> summary(std::string_view domain, std::uint8_t level,
                                                               ChunkPos pos, ChunkSource& source);
  // Stores the chain unless the chunk is dirty; answers the blob of `level`. Within a batch
  // (see `batch_summaries`) the chain is kept in memory and written when the batch ends.
  std::expected<std::vector<std::uint8_t>, WorldError> adopt_summaries(std::string_view domain, std::uint8_t level,
                                                                       ChunkPos pos, const SummaryChain& chain);
  // While the guard lives, the summaries adopted are written together, in one transaction,
  // when it ends (or at the next save). A failed write is logged; the summaries are made
  // again when next asked for.
  class SummaryBatch {
   public:
    explicit SummaryBatch(World& world) : world_(&world) { ++world.summary_batches_; }
    SummaryBatch(const SummaryBatch&) = delete;
    SummaryBatch& operator=(const SummaryBatch&) = delete;
    ~SummaryBatch();

   private:
    World* world_;
  };
  [[nodiscard]] SummaryBatch batch_summaries() { return SummaryBatch(*this); }
  // Writes the summaries a batch kept, if any.
  void store_batched_summaries();

  // ---- world records
  // Plans are saved and forgotten in memory and written by the next save, in its transaction,
  // with the blocks of the same moment; the readers and the quota see the staged state.
  std::expected<std::vector<std::string>, WorldError> plan_names(std::string_view mod_id);
  // Stages the plan's removal; false when the mod has no plan of that name.
  std::expected<bool, WorldError> delete_plan(std::string_view mod_id, std::string_view name);
  std::expected<void, WorldError> delete_container(std::string_view name);
  std::expected<vossik_core::storage::KeyValues, WorldError> load_mod_storage(std::string_view mod_id);
  std::expected<void, WorldError> save_mod_storage_changes(std::string_view mod_id,
                                                           std::span<const vossik_core::storage::Change> changes);
  std::expected<std::optional<vossik_core::plan::Plan>, WorldError> load_plan(std::string_view mod_id,
                                                                              std::string_view name);
  // Stages the mod's plan of that name, replacing any, unless the mod's plans would then take
  // more than `quota` stored bytes. Each mod's total is read once and then kept with its saves
  // and deletes.
  std::expected<PlanSave, WorldError> save_plan(std::string_view mod_id, std::string_view name,
                                                const vossik_core::plan::Plan& plan,
                                                std::uint64_t quota = vossik_core::plan::QUOTA_BYTES);
  // Writes the staged plan changes, within the caller's transaction, and answers those written;
  // a change whose write fails is logged at ERROR and stays staged.
  StagedPlans store_staged_plans();
  // Stages written changes again after the transaction that wrote them failed to commit; a
  // change staged since for the same plan is newer and stays.
  void put_back_plans(const StagedPlans& written);
  [[nodiscard]] bool plans_staged() const { return !staged_plans_.empty(); }
  // Writes the container's slots with the mod that made it (empty: none known) and its slot
  // count, which the load gives it back. `earlier`: the row keeps the mark of a row an earlier
  // build wrote, no slot count, which the load reads as the default of 256 slots; the
  // container must hold that many.
  std::expected<void, WorldError> save_container(std::string_view name,
                                                 const vossik_core::inventory::slots::View& container,
                                                 std::string_view mod = {}, bool earlier = false);
  // Every stored container's maker and slot count (none for rows stored without one), by name.
  std::expected<std::map<std::string, vossik_core::persist::ContainerOwner, std::less<>>, WorldError>
  container_owners();
  // `size_of` gives a container's slot count, none for the default of 256.
  std::expected<LoadedContainers, WorldError> load_containers(
      const std::function<std::optional<std::size_t>(std::string_view)>& size_of);
  std::expected<void, WorldError> save_player_slots(const vossik_core::identity::PlayerUuid& player,
                                                    const vossik_core::inventory::slots::Slots& slots);
  std::expected<std::optional<RestoredSlots>, WorldError> load_player_slots(
      const vossik_core::identity::PlayerUuid& player, const vossik_core::inventory::slots::Slots& fresh);

  // ---- state
  [[nodiscard]] vossik_core::persist::WorldDb& db() { return db_; }
  [[nodiscard]] std::uint64_t seed() const { return seed_; }
  [[nodiscard]] vossik_core::fluid::Fluids& fluids() { return fluids_; }
  [[nodiscard]] std::set<std::string, std::less<>>& sparse_domains() { return sparse_domains_; }
  [[nodiscard]] Spaces& spaces() { return spaces_; }
  [[nodiscard]] const Spaces& spaces() const { return spaces_; }
  [[nodiscard]] sqlclock::CallLog& calls() { return calls_; }
  // None for a world without a write-ahead log.
  [[nodiscard]] const Checkpointer* checkpointer() const { return checkpointer_.get(); }

 private:
  World(vossik_core::persist::WorldDb db, std::uint64_t seed) : db_(std::move(db)), seed_(seed) {}
  [[nodiscard]] bool is_sparse(std::string_view domain) const { return sparse_domains_.contains(domain); }
  [[nodiscard]] bool is_dirty(std::string_view domain, ChunkPos pos) const;
  // Writes the domain's adopted fluid still waiting, if any.
  void store_adopted_fluid_of(std::string_view domain);
  void store_adopted_fluid_in(std::string_view domain, Space& space);
  // Encodes and writes one batch of one domain's positions; answers the chunks written. On
  // failure the batch's positions go back to the end of `dirty`.
  std::expected<std::size_t, WorldError> write_batch(const std::string& domain, Space& space,
                                                     std::span<const ChunkPos> batch);
  std::expected<void, WorldError> encode_batch(std::string_view domain, std::span<const ChunkPos> positions,
                                               std::span<const vossik_core::chunk::Chunk* const> chunks,
                                               std::vector<vossik_core::persist::WorldDb::ChunkBlob>& blobs);

  // First, so that an assignment stops it before the connection it watches is replaced; the
  // destructor stops it before the connection closes.
  std::unique_ptr<Checkpointer> checkpointer_;
  vossik_core::persist::WorldDb db_;
  vossik_core::fluid::Fluids fluids_;
  std::uint64_t seed_ = 0;
  std::set<std::string, std::less<>> sparse_domains_;
  std::set<std::string, std::less<>> destroyed_;
  Spaces spaces_;
  sqlclock::CallLog calls_;
  // Helpers that encode large save batches, started with the first one.
  std::unique_ptr<EncodePool> encoders_;
  // Open summary batches.
  int summary_batches_ = 0;
  // The stored bytes of each mod's plans, for the mods that saved or deleted one.
  std::map<std::string, std::uint64_t, std::less<>> plan_bytes_;
  // The plan changes the next save writes. A mod with any is in `plan_bytes_`.
  StagedPlans staged_plans_;
  // The mod's plan bytes with its staged changes, from `plan_bytes_` or the database.
  std::expected<std::uint64_t, WorldError> plan_bytes_of(std::string_view mod_id);
  // The bytes of the plan's row as staged or stored; none without a plan of that name.
  std::expected<std::optional<std::uint64_t>, WorldError> plan_row_bytes(std::string_view mod_id,
                                                                         std::string_view name);
  // The staged change of the plan, null when none.
  [[nodiscard]] const StagedPlan* staged_plan(std::string_view mod_id, std::string_view name) const;
  // Written since `track_writes`: domain, position, whether an edit had changed it.
  struct Written {
    std::string domain;
    ChunkPos pos;
    bool edited = false;
  };
  std::optional<std::vector<Written>> tracked_;
  bool writes_failed_ = false;
  bool every_batch_failed_ = false;
};

}  // namespace vossik_server::world
