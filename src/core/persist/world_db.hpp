// WorldDb: one open world, its SQLite connection with the material and fluid id tables and
// the counters every reader and writer of the world needs. It belongs to one thread at a
// time (start-up builds it, the resident world owns it) and is never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/detgen/buffer.hpp"
#include "core/fluid/layer.hpp"
#include "core/fluid/registry.hpp"
#include "core/material.hpp"
#include "core/persist/dictionary.hpp"
#include "core/persist/error.hpp"
#include "core/persist/idmap.hpp"
#include "core/persist/player_rows.hpp"
#include "core/ent/entity.hpp"
#include "core/persist/facts.hpp"
#include "core/plan.hpp"
#include "core/detgen/map.hpp"
#include "core/persist/sql.hpp"
#include "core/persist/summary_cache.hpp"
#include "core/storage.hpp"

namespace vossik_core::persist {

// One chunk's entities in a domain's save batch.
using ChunkEntities = std::pair<coords::ChunkPos, std::vector<ent::Entity>>;
// The same, borrowing the entities from the caller's list.
// Who made a stored container and how many slots it has, kept beside its blob.
struct ContainerOwner {
  std::string name;
  std::string mod;                     // empty: stored without one
  std::optional<std::uint32_t> slots;  // none: stored without one
  friend bool operator==(const ContainerOwner&, const ContainerOwner&) = default;
};

struct ChunkEntitiesRef {
  coords::ChunkPos pos;
  std::span<const ent::Entity> entities;
  // Adds the entities beside the chunk's stored rows instead of replacing them: for a chunk
  // whose stored rows were never read, which must not be lost.
  bool keep_stored = false;
};

// A schematic block of a stored stamp: its material by name, as the stamps table keeps it.
struct NamedBlock {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t dz = 0;
  std::uint32_t name = 0;  // 0: air; otherwise the stamp's names[name - 1]
  std::uint32_t mask = 0;
  friend bool operator==(const NamedBlock&, const NamedBlock&) = default;
};
struct NamedBlocks {
  std::vector<std::string> names;
  std::vector<NamedBlock> blocks;
  friend bool operator==(const NamedBlocks&, const NamedBlocks&) = default;
};
// One waiting stamp as stored: its place in the queue, where it writes, what, and how many of
// its entries were done.
struct StampRow {
  std::int64_t order = 0;
  std::string domain;
  coords::BlockPos origin;
  std::variant<plan::Plan, NamedBlocks> source;
  std::uint64_t progress = 0;
};
// The largest number a stored stamp may have to be resumed; later stamps are numbered past it.
inline constexpr std::int64_t MAX_STAMP_SEQ = std::int64_t{1} << 62;
// The stored stamps in queue order, and each row that cannot be read with why.
struct StampsRead {
  std::vector<StampRow> stamps;
  std::vector<std::pair<std::int64_t, std::string>> skipped;
  // The rows after the last one decoded, in order, left undecoded.
  std::vector<std::int64_t> over;
  // The rows whose columns and source were decoded, read or refused, and the bytes of their
  // stored sources: what a read costs, whatever the rows hold.
  std::size_t decoded = 0;
  std::uint64_t decoded_bytes = 0;
  // The rows aimed at a domain the reader said takes no room in the queue, by number and
  // domain, in order, left undecoded.
  std::vector<std::pair<std::int64_t, std::string>> elsewhere;
};
// The most bytes a stored schematic's encoding may decompress to: its blocks at their longest
// and room for its material names.
inline constexpr std::size_t STAMP_SCHEMATIC_LIMIT = 32u << 20;
// The most bytes a stored schematic's material names may hold together. They are names the
// world's materials had, and every material's name goes to a client in one login message,
// which a start refuses past the frame limit, so no stamp names more.
inline constexpr std::size_t STAMP_NAME_BYTES = 1'048'576;

// The plan blob's encoding before compression, and a stored (compressed) plan blob read back:
// none when it does not load.
std::vector<std::uint8_t> encode_plan(const plan::Plan& plan);
std::optional<plan::Plan> read_plan_blob(std::span<const std::uint8_t> blob);

// One chunk's stored entities as a save reads them: the readable ones, and for each row set
// aside, its id and why it cannot be read.
struct ChunkEntitiesRead {
  std::vector<ent::Entity> entities;
  std::vector<std::pair<std::int64_t, std::string>> set_aside;
};

// An entity ready to be written: borrowed when it needs no translation, else an owned copy.
struct StoredEntity {
  const ent::Entity* borrowed = nullptr;
  std::optional<ent::Entity> owned;
  [[nodiscard]] const ent::Entity& get() const;
};

// One stored map with its owner and name.
struct StoredMap {
  std::string mod_id;
  std::string name;
  detgen::map::Map map;
};

class WorldDb {
 public:
  // Opens a world on a connection: pragmas, schema, schema version, engine version, summary
  // rule, material id table (reconciled against `registry`, which may gain placeholders),
  // fluid id table, summary row count. Nothing is undone when a step fails.
  static std::expected<WorldDb, WorldError> from_connection(sql::Connection conn, std::filesystem::path path,
                                                            material::Registry& registry);

  WorldDb(WorldDb&&) noexcept = default;
  WorldDb& operator=(WorldDb&&) noexcept = default;

  // ---- meta
  // The stored bytes of a key, none without a row; a value that is not a BLOB is an error.
  std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> meta(std::string_view key);
  std::expected<void, WorldError> set_meta(std::string_view key, std::span<const std::uint8_t> value);
  // An integer fact: present only when its value is exactly 8 bytes (little-endian).
  std::expected<std::optional<std::int64_t>, sql::SqlError> read_meta_i64(std::string_view key);
  std::expected<void, sql::SqlError> write_meta_i64(std::string_view key, std::int64_t value);

  // The size of the write-ahead log file, or none when it cannot be read.
  [[nodiscard]] std::optional<std::uint64_t> wal_bytes() const;

  // Gives every registered fluid its world id and registers placeholders for stored fluids
  // no mod registers; on success the fluid id map is replaced, on failure kept.
  std::expected<void, WorldError> reconcile_fluids(fluid::Fluids& fluids);

  // A passive checkpoint, run by the owner when it closes the world after its last save.
  std::expected<void, WorldError> checkpoint_passive();

  // ---- chunk, fluid and summary rows (world_db_rows.cpp)

  // The stored chunk with runtime ids, or none when the row is absent.
  std::expected<std::optional<chunk::Chunk>, WorldError> load_chunk_in(std::string_view domain, coords::ChunkPos pos);
  // Whether the chunk has a stored row, without reading it.
  std::expected<bool, WorldError> has_chunk_in(std::string_view domain, coords::ChunkPos pos);
  // The chunk blob, stored and sent alike; domain and pos only label an error.
  std::expected<std::vector<std::uint8_t>, WorldError> encode(std::string_view domain, coords::ChunkPos pos,
                                                              const chunk::Chunk& chunk) const;

  struct ChunkBlob {
    coords::ChunkPos pos;
    std::vector<std::uint8_t> data;  // from `encode`
  };
  // Writes the chunk rows of one save batch in one transaction and forgets each chunk's
  // summaries there too; gives the number of summary rows deleted. On failure nothing is
  // written.
  std::expected<std::uint64_t, WorldError> save_chunk_blobs_in(std::string_view domain,
                                                               std::span<const ChunkBlob> chunks);

  // The stored fluid with runtime fluid ids (dry when no cell holds fluid), or none when the
  // chunk has no row.
  std::expected<std::optional<fluid::layer::FluidLayer>, WorldError> load_chunk_fluid_in(std::string_view domain,
                                                                                         coords::ChunkPos pos);
  // Forgets the chunk's summaries, then stores a wet layer or deletes the row of a dry one.
  std::expected<void, WorldError> save_chunk_fluid_in(std::string_view domain, coords::ChunkPos pos,
                                                      const fluid::layer::FluidLayer& layer);
  // One chunk's fluid in a domain's save batch, borrowed from the caller.
  struct ChunkFluid {
    coords::ChunkPos pos;
    const fluid::layer::FluidLayer* layer;
  };
  // Writes the fluid of one save batch in one transaction: each chunk's summaries are
  // deleted, then a wet layer is stored and a dry one's row deleted. Every layer is translated
  // and encoded before the transaction begins, so a fluid without a world id writes nothing.
  // The count of summary rows is lowered only once the commit succeeded. Gives the number of
  // summary rows deleted; an empty batch sends no statement.
  std::expected<std::uint64_t, WorldError> save_chunk_fluid_batch_in(std::string_view domain,
                                                                     std::span<const ChunkFluid> chunks);
  // Whether a wet layer stored by `save_chunk_fluid_in` loads back through
  // `load_chunk_fluid_in` as this very layer: every state is 0 or a wet state whose id goes to
  // the world and back unchanged.
  [[nodiscard]] bool loads_back_unchanged(const fluid::layer::FluidLayer& layer) const;
  // A copy of the layer with world fluid ids; pos only labels an error.
  std::expected<fluid::layer::FluidLayer, WorldError> to_world_ids(coords::ChunkPos pos,
                                                                   const fluid::layer::FluidLayer& layer) const;

  // The stored summary blob of one level, or none. Summaries read or written lately are
  // answered from memory.
  std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> load_summary(std::string_view domain,
                                                                                   std::uint8_t level,
                                                                                   coords::ChunkPos pos);
  // Writes (level, blob) rows in one transaction, replacing those levels.
  std::expected<void, WorldError> save_summaries(
      std::string_view domain, coords::ChunkPos pos,
      std::span<const std::pair<std::uint8_t, std::vector<std::uint8_t>>> levels);
  // Keeps (level, blob) rows to be written by the next `store_staged_summaries`, replacing
  // those levels; until then reads answer them from memory. Any write that deletes the chunk's
  // summaries drops them.
  void stage_summaries(std::string_view domain, coords::ChunkPos pos,
                       std::span<const std::pair<std::uint8_t, std::vector<std::uint8_t>>> levels);
  // Writes every staged chunk's rows in one transaction. On failure nothing is written and
  // the staged rows are dropped: summaries are made again when asked for.
  std::expected<void, WorldError> store_staged_summaries();
  [[nodiscard]] bool has_staged_summaries() const { return !staged_.empty(); }
  // Deletes every level of the chunk's summaries; gives the number deleted.
  std::expected<std::uint64_t, WorldError> forget_summaries(std::string_view domain, coords::ChunkPos pos);
  // Deletes a domain's chunks, fluid, entities and summaries; "overworld" is refused.
  std::expected<void, WorldError> remove_domain(std::string_view domain);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const MaterialMap& material_map() const { return material_map_; }
  [[nodiscard]] const std::vector<Dictionary>& dictionaries() const { return dictionaries_; }
  [[nodiscard]] sql::Connection& connection() { return conn_; }
  [[nodiscard]] const IdTable& id_table() const { return id_table_; }
  [[nodiscard]] const FluidIdTable& fluid_id_table() const { return fluid_id_table_; }
  // The summary rows the file holds: what statements inside a transaction added or deleted
  // counts once the transaction commits, and never when it rolls back.
  [[nodiscard]] std::uint64_t summary_rows() const { return summary_rows_ ? summary_rows_->stored : 0; }
  [[nodiscard]] const std::optional<FluidIdMap>& fluid_id_map() const { return fluid_id_map_; }

  // ---- stored records: mod storage (world_db_storage.cpp)
  // One mod's keys and values; the first value that will not decode fails the load.
  std::expected<storage::KeyValues, WorldError> load_mod_storage(std::string_view mod_id);
  // Writes each change in order (an upsert for a value, a delete for none), all in one
  // transaction: either every change is stored or none.
  std::expected<void, WorldError> save_mod_storage_changes(std::string_view mod_id,
                                                           std::span<const storage::Change> changes);

  // ---- stored records: players and identities (world_db_players.cpp)
  // The player blob, none without a row.
  std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> load_player(std::string_view uuid);
  std::expected<void, WorldError> save_player(std::string_view uuid, std::uint8_t version,
                                              std::span<const std::uint8_t> data);
  // Inserts the key; for a key already stored only its next key hash changes.
  std::expected<void, WorldError> add_player_key(const PlayerKeyRow& row);
  // Writes a key as memory holds it: a new row whole; for a stored one only its next key hash
  // and its revocation time (none: in force), keeping when and by whom it was first added.
  std::expected<void, WorldError> put_player_key(const PlayerKeyRow& row, std::optional<std::int64_t> revoked_at);
  // Sets the revocation time of a stored key; a missing key changes nothing.
  std::expected<void, WorldError> revoke_player_key(std::string_view uuid, std::span<const std::uint8_t> pubkey,
                                                    std::int64_t revoked_at);
  // The identity's keys, oldest first, then by key bytes.
  std::expected<std::vector<StoredPlayerKey>, WorldError> all_player_keys(std::string_view uuid);
  // Every uuid with at least one key row, ascending.
  std::expected<std::vector<std::string>, WorldError> all_player_uuids();
  // Every (server name, uuid) binding, by name.
  std::expected<std::vector<std::pair<std::string, std::string>>, WorldError> all_name_bindings();
  std::expected<void, WorldError> set_name(std::string_view server_name, std::string_view uuid);
  std::expected<void, WorldError> release_name(std::string_view server_name);

  // ---- stored records: containers (world_db_containers.cpp)
  // Every (name, blob) row, in no particular order.
  std::expected<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>, WorldError> load_containers();
  // Every container row's maker (empty when stored without one) and slot count (none then).
  std::expected<std::vector<ContainerOwner>, WorldError> container_owners();
  // Writes or replaces a row; `mod` and `slots` are kept beside the blob for the quota and the
  // size a load gives the container.
  std::expected<void, WorldError> save_container(std::string_view name, std::uint8_t version,
                                                 std::span<const std::uint8_t> data, std::string_view mod = {},
                                                 std::optional<std::uint32_t> slots = std::nullopt);
  std::expected<void, WorldError> delete_container(std::string_view name);

  // ---- stored records: world facts in meta (world_db_facts.cpp)
  // Malformed stored values are passed over: a bad line is skipped, a bad sky list reads as
  // none. Only database failures are errors.
  std::expected<facts::Pairs, WorldError> world_options();
  std::expected<void, WorldError> set_world_options(const facts::Pairs& options);
  // The world options of the world file in `world_dir`, read before any WorldDb is opened:
  // empty when there is no such file or it has no meta table.
  static std::expected<facts::Pairs, sql::SqlError> peek_world_options(const std::filesystem::path& world_dir);
  std::expected<facts::Pairs, WorldError> domain_instances();
  std::expected<void, WorldError> set_domain_instances(const facts::Pairs& instances);
  std::expected<std::vector<facts::DomainPosition>, WorldError> domain_positions();
  std::expected<void, WorldError> set_domain_positions(const std::vector<facts::DomainPosition>& positions);
  std::expected<facts::Skies, WorldError> domain_skies();
  std::expected<void, WorldError> set_domain_skies(const facts::Skies& skies);

  // ---- stored records: plans and maps (world_db_plans.cpp, world_db_maps.cpp)
  // A failure to encode or compress is a ModStorage error naming the mod and the plan.
  std::expected<void, WorldError> save_plan(std::string_view mod_id, std::string_view name, const plan::Plan& plan);
  // The two halves of save_plan: the row's bytes (the encoding, compressed), then their write.
  std::expected<std::vector<std::uint8_t>, WorldError> plan_row(std::string_view mod_id, std::string_view name,
                                                                const plan::Plan& plan) const;
  std::expected<void, WorldError> store_plan_row(std::string_view mod_id, std::string_view name,
                                                 std::span<const std::uint8_t> row);
  // The stored bytes of one plan's row, none without one; of all of a mod's plan rows.
  std::expected<std::optional<std::uint64_t>, WorldError> plan_row_bytes(std::string_view mod_id,
                                                                         std::string_view name);
  std::expected<std::uint64_t, WorldError> plan_bytes(std::string_view mod_id);
  // None when the plan is absent or its blob does not load.
  std::expected<std::optional<plan::Plan>, WorldError> load_plan(std::string_view mod_id, std::string_view name);
  // The mod's plan names in byte order; unreadable rows are passed over.
  std::expected<std::vector<std::string>, WorldError> plan_names(std::string_view mod_id);
  // True when a row was deleted.
  std::expected<bool, WorldError> delete_plan(std::string_view mod_id, std::string_view name);
  std::expected<void, WorldError> save_map(std::string_view mod_id, std::string_view name, const detgen::map::Map& map);
  // Every stored map that passes the shape checks; each one skipped is logged.
  std::expected<std::vector<StoredMap>, WorldError> all_maps();

  // ---- stored records: waiting stamps (world_db_stamps.cpp)
  // A plan's source is stored as its plan blob, a schematic's as its blocks with material names.
  std::expected<void, WorldError> insert_stamp(std::int64_t order, std::string_view domain, coords::BlockPos origin,
                                               std::uint64_t progress, const plan::Plan& source);
  std::expected<void, WorldError> insert_stamp(std::int64_t order, std::string_view domain, coords::BlockPos origin,
                                               std::uint64_t progress, const NamedBlocks& source);
  std::expected<void, WorldError> set_stamp_progress(std::int64_t order, std::uint64_t progress);
  std::expected<void, WorldError> delete_stamp(std::int64_t order);
  // The stored stamps in order, at most `most` rows decoded: a row that cannot be read (its
  // columns, kind or source, or a source holding more than a queued stamp can) is passed over
  // and named in `skipped`, and counts toward the `most` as one read does; the rows after the
  // `most`th decoded are named in `over` and not decoded. A row holds at most one decoded
  // source at a time beside those kept. With `takes_room`, a row whose domain it denies is
  // named in `elsewhere`, undecoded, and takes none of the `most`. With `from`, only the rows
  // numbered from it on are read. Only a failure of the database itself is an error.
  std::expected<StampsRead, WorldError> load_stamps(std::size_t most,
                                                    const std::function<bool(std::string_view domain)>& takes_room = {},
                                                    std::optional<std::int64_t> from = std::nullopt);

  // ---- stored records: entities (world_db_entities.cpp)
  // Every stored entity of one chunk of one domain, in the order of its last save, with
  // runtime material ids; older record versions are migrated. Any bad row fails the chunk.
  std::expected<std::vector<ent::Entity>, WorldError> load_chunk_entities_in(std::string_view domain,
                                                                             coords::ChunkPos chunk);
  // The same, for a save about to replace the chunk's rows: a row that can never be read (its
  // columns, its record or its stack's material) is moved, as it is, into `entities_aside` with
  // why, and named in the answer; only a failure of the database itself fails the chunk.
  std::expected<ChunkEntitiesRead, WorldError> load_chunk_entities_setting_aside(std::string_view domain,
                                                                                coords::ChunkPos chunk);
  // The same for many chunks of one domain at once, in a few queries: one answer per chunk
  // given, in their order (a chunk given twice gets the same answer twice). Each chunk fails
  // or succeeds on its own rows as `load_chunk_entities_in` would; a query that fails fails
  // every chunk it was reading.
  std::vector<std::expected<std::vector<ent::Entity>, WorldError>> load_entities_of_chunks_in(
      std::string_view domain, std::span<const coords::ChunkPos> chunks);
  // The entity as it is written: itself when it carries no item, else a copy whose item has
  // world ids. The domain and chunk label the error.
  std::expected<StoredEntity, WorldError> stored(const ent::Entity& entity, std::string_view domain,
                                                 coords::ChunkPos chunk) const;
  // Replaces each chunk's rows in the domain by the given entities (adds them for a chunk
  // marked `keep_stored`), all or nothing: every entity is encoded first, then one transaction
  // runs the deletes and inserts.
  std::expected<void, WorldError> save_chunk_entities_batch_in(std::string_view domain,
                                                               std::span<const ChunkEntities> batch);
  std::expected<void, WorldError> save_chunk_entities_batch_in(std::string_view domain,
                                                               std::span<const ChunkEntitiesRef> batch);

 private:
  WorldDb() = default;
  // One stored entity row as a runtime entity, or why it cannot be one.
  [[nodiscard]] std::expected<ent::Entity, std::string> entity_of_row(std::int64_t version,
                                                                      std::span<const std::uint8_t> data) const;
  // The count of summary rows, kept across the transactions of the connection: the rows of
  // the last commit, and what the open transaction's statements added and deleted since. The
  // connection's transaction listener holds it too: a commit takes the open transaction's
  // changes in, a rollback drops them.
  struct SummaryRows {
    std::uint64_t stored = 0;
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
    // A transaction rolled back since the cache was last checked: blobs it wrote may be in
    // the cache and not in the file.
    bool rolled_back = false;

    // The rows this connection sees now, the open transaction's changes included.
    [[nodiscard]] std::uint64_t visible() const {
      const std::uint64_t with = added > UINT64_MAX - stored ? UINT64_MAX : stored + added;
      return deleted > with ? 0 : with - deleted;
    }
  };
  // Listens to the connection's transactions for the count of summary rows.
  void follow_transactions();
  // Drops what memory holds of the chunk's summaries, staged or read.
  void forget_kept_summaries(std::string_view domain, coords::ChunkPos pos);
  // Counts rows deleted or added by statements that succeeded: in the file at once outside a
  // transaction, else once the open one commits.
  void lower_summary_rows(std::uint64_t n);
  void raise_summary_rows(std::uint64_t n);
  // After a rollback, empties the cache of what the rolled-back writes may have put there,
  // keeping the staged rows, which are still to be written.
  void check_summary_cache();

  std::filesystem::path path_;
  MaterialMap material_map_;
  std::vector<Dictionary> dictionaries_;
  sql::Connection conn_;
  IdTable id_table_;
  FluidIdTable fluid_id_table_;
  std::shared_ptr<SummaryRows> summary_rows_;
  // Every statement here that deletes summary rows forgets them in the cache first; a
  // rollback empties it before the next read.
  SummaryCache summaries_;
  struct Staged {
    std::string domain;
    coords::ChunkPos pos;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> levels;
  };
  std::vector<Staged> staged_;
  std::optional<FluidIdMap> fluid_id_map_;
};

}  // namespace vossik_core::persist
