// The chunk, fluid and summary rows of a WorldDb.
#include <algorithm>

#include <fmt/format.h>

#include "core/fluid/codec.hpp"
#include "core/persist/codec.hpp"
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

namespace {

// Used by load_chunk_in through select_blob. No row means the chunk was never saved.
constexpr std::string_view LOAD_CHUNK = "SELECT data FROM chunks WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
// Selects a constant, so has_chunk_in learns that a row exists without reading the blob.
constexpr std::string_view FIND_CHUNK = "SELECT 1 FROM chunks WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
// The upsert rewrites version and data in place for an existing (domain, x, y, z).
constexpr std::string_view SAVE_CHUNK =
    "INSERT INTO chunks (domain, x, y, z, version, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(domain, x, y, z) DO UPDATE SET version = excluded.version, data = excluded.data";
constexpr std::string_view LOAD_FLUID =
    "SELECT data FROM chunk_fluid WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
// The fluid row is replaced whole. A dry layer is never written here; its row is deleted instead.
constexpr std::string_view SAVE_FLUID =
    "INSERT INTO chunk_fluid (domain, x, y, z, data) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(domain, x, y, z) DO UPDATE SET data = excluded.data";
constexpr std::string_view DELETE_FLUID = "DELETE FROM chunk_fluid WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
// level is bound as ?2, matching select_blob's bind order when a level is given.
constexpr std::string_view LOAD_SUMMARY =
    "SELECT data FROM chunk_summaries WHERE domain = ?1 AND level = ?2 AND x = ?3 AND y = ?4 "
    "AND z = ?5";
// Counts the rows for a chunk across all levels. write_summary_rows counts before and after its
// upserts to learn how many rows were new.
constexpr std::string_view COUNT_SUMMARIES =
    "SELECT COUNT(*) FROM chunk_summaries WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
constexpr std::string_view SAVE_SUMMARY =
    "INSERT INTO chunk_summaries (domain, level, x, y, z, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(domain, level, x, y, z) DO UPDATE SET data = excluded.data";
// Removes every level of one chunk's summaries, and is run whenever that chunk's chunk or fluid
// data is written.
constexpr std::string_view FORGET_SUMMARIES =
    "DELETE FROM chunk_summaries WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
// The summaries last: the count of rows it deleted is the one kept.
constexpr std::string_view DOMAIN_TABLES[] = {"chunks", "chunk_fluid", "entities", "entities_aside", "chunk_summaries"};

// Written into the version column of each chunk row by save_chunk_blobs_in.
constexpr std::uint8_t ROW_VERSION = 1;

// Helpers return the raw SqlError; the public methods wrap it with sql_error.
template <class T>
using Sql = std::expected<T, sql::SqlError>;

// Runs a select of one BLOB column keyed by (domain, pos), or (domain, level, pos).
Sql<std::optional<std::vector<std::uint8_t>>> select_blob(sql::Connection& conn, std::string_view query,
                                                          std::string_view domain, coords::ChunkPos pos,
                                                          std::optional<std::uint8_t> level = {}) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  // With a level, five values are bound (domain, level, x, y, z); without one, four. The count
  // must match the query passed in.
  Sql<void> b = level ? (*stmt)->bind_all(domain, std::int64_t{*level}, pos.x, pos.y, pos.z)
                      : (*stmt)->bind_all(domain, pos.x, pos.y, pos.z);
  if (!b) return std::unexpected(b.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  auto blob = (*stmt)->column_blob(0);
  if (!blob) return std::unexpected(blob.error());
  // A row whose data is NULL is a type error, not an absent chunk; only a missing row means
  // absent.
  if (!blob->has_value()) {
    return std::unexpected(sql::SqlError(SQLITE_MISMATCH, "column 0 (`data`) holds NULL where BLOB was expected"));
  }
  return std::move(*blob);
}

Sql<std::uint64_t> run_keyed(sql::Connection& conn, std::string_view query, std::string_view domain,
                             coords::ChunkPos pos) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = (*stmt)->bind_all(domain, pos.x, pos.y, pos.z); !b) return std::unexpected(b.error());
  // Gives the number of rows the statement changed, which forget_summaries passes to
  // lower_summary_rows.
  return (*stmt)->execute();
}

Sql<std::int64_t> count_keyed(sql::Connection& conn, std::string_view domain, coords::ChunkPos pos) {
  auto stmt = conn.prepare_cached(COUNT_SUMMARIES);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = (*stmt)->bind_all(domain, pos.x, pos.y, pos.z); !b) return std::unexpected(b.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) always yields a row, so a missing row is treated as an error. A NULL count reads as
  // 0.
  if (!*row) return std::unexpected(sql::SqlError(SQLITE_ERROR, "COUNT(*) returned no row"));
  auto n = (*stmt)->column_i64(0);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

// Whether rewriting through `table` gives back every state unchanged: `table` maps each id to
// itself and each state is 0 or an id of 1..15 with a volume of 1..27. The scan has no branch
// per state, so it runs over whole vectors of states.
bool translates_to_itself(const fluid::layer::FluidLayer& layer, const std::array<std::uint8_t, 16>& table) {
  // Only ids 1 to 15 are checked; entry 0 is never used for translation.
  for (std::size_t id = 1; id < table.size(); ++id) {
    if (table[id] != id) return false;
  }
  if (layer.is_dry()) return true;
  const fluid::Fluid* states = layer.states().data();
  unsigned bad = 0;
  for (std::size_t i = 0; i < fluid::layer::BLOCKS; ++i) {
    const unsigned s = states[i];
    // Unsigned wrap-around turns each range test into one comparison. s - 32 < 480 holds for s
    // from 32 to 511, which is ids 1 to 15. A volume of 0 minus 1 wraps to a huge value, so it
    // fails the test for volumes 1 to 27. For example, 33 is id 1 with volume 1 and passes; 32 has
    // volume 0 and 512 has id 16, and both count as bad.
    const unsigned wet = static_cast<unsigned>(s - 32u < 480u) & static_cast<unsigned>((s & 0x1Fu) - 1u < 27u);
    // bad is collected with OR and no early exit, so the loop has no branch per state.
    bad |= static_cast<unsigned>(s != 0) & (wet ^ 1u);
  }
  return bad == 0;
}

// Rewrites every fluid state through `table` (indexed by id): 0 stays 0; an id beyond the
// table or mapped to 0 is refused, naming `direction`.
std::expected<fluid::layer::FluidLayer, UnmappedFluid> translate_fluid(const fluid::layer::FluidLayer& layer,
                                                                       const std::array<std::uint8_t, 16>& table,
                                                                       const char* direction) {
  // When the table is identity and every state is valid, the layer is returned unchanged without
  // rebuilding it.
  if (translates_to_itself(layer, table)) return layer;
  // Starts as all zeros, so skipped states are stored as 0.
  std::vector<fluid::Fluid> out(fluid::layer::BLOCKS, 0);
  if (!layer.is_dry()) {
    const auto states = layer.states();
    for (std::size_t i = 0; i < states.size() && i < out.size(); ++i) {
      const fluid::Fluid s = states[i];
      const auto volume = static_cast<std::uint16_t>(s & 0x1F);
      const auto id = static_cast<std::uint8_t>((s >> 5) & 0xFF);
      // A state with volume 0 or id 0 is written as 0, so for example id 3 with volume 0 is
      // dropped.
      if (volume == 0 || id == 0) continue;
      // The table has 16 entries, so ids above 15 cannot be looked up and are refused along with
      // ids mapped to 0.
      if (id > 15 || table[id] == 0) return std::unexpected(UnmappedFluid(direction, id));
      // The volume is capped at 27. For example, id 2 mapped to 5 with volume 30 gives (5 << 5) |
      // 27 = 187.
      out[i] = static_cast<fluid::Fluid>((table[id] << 5) | std::min<std::uint16_t>(volume, 27));
    }
  }
  return fluid::layer::FluidLayer::from_blocks(out);
}

}  // namespace

// A missing row gives an empty optional. A decode failure is reported with the domain and position
// attached.
std::expected<std::optional<chunk::Chunk>, WorldError> WorldDb::load_chunk_in(std::string_view domain,
                                                                              coords::ChunkPos pos) {
  auto blob = select_blob(conn_, LOAD_CHUNK, domain, pos);
  if (!blob) return std::unexpected(sql_error(blob.error()));
  if (!blob->has_value()) return std::optional<chunk::Chunk>{};
  auto c = codec::decode_chunk(**blob, pos, material_map_, dictionaries_);
  if (!c) return std::unexpected(WorldError::chunk(std::string(domain), pos, share_error(c.error())));
  return std::optional<chunk::Chunk>{std::move(*c)};
}

std::expected<bool, WorldError> WorldDb::has_chunk_in(std::string_view domain, coords::ChunkPos pos) {
  auto stmt = conn_.prepare_cached(FIND_CHUNK);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = (*stmt)->bind_all(domain, pos.x, pos.y, pos.z); !b) return std::unexpected(sql_error(b.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  // found is taken before the reset, so the cached statement does not keep its row until its next
  // use.
  const bool found = *row;
  (*stmt)->reset();
  return found;
}

std::expected<std::vector<std::uint8_t>, WorldError> WorldDb::encode(std::string_view domain, coords::ChunkPos pos,
                                                                     const chunk::Chunk& chunk) const {
  // Encodes against the first dictionary, or with no dictionary when there is none.
  const Dictionary* dict = dictionaries_.empty() ? nullptr : &dictionaries_.front();
  auto blob = codec::encode_chunk(chunk, material_map_, dict);
  if (!blob) return std::unexpected(WorldError::chunk(std::string(domain), pos, share_error(blob.error())));
  return std::move(*blob);
}

// Upserts every blob and deletes the stale summaries in one transaction, then returns how many
// summary rows were deleted. An early return leaves the transaction uncommitted. The summary
// counter is lowered only after the commit.
std::expected<std::uint64_t, WorldError> WorldDb::save_chunk_blobs_in(std::string_view domain,
                                                                      std::span<const ChunkBlob> chunks) {
  std::uint64_t deleted = 0;
  {
    auto tx = sql::Transaction::begin(conn_);
    if (!tx) return std::unexpected(sql_error(tx.error()));
    {
      auto stmt = conn_.prepare_cached(SAVE_CHUNK);
      if (!stmt) return std::unexpected(sql_error(stmt.error()));
      for (const ChunkBlob& c : chunks) {
        (*stmt)->reset();
        auto b = (*stmt)->bind_all(domain, c.pos.x, c.pos.y, c.pos.z, std::int64_t{ROW_VERSION}, c.data);
        if (!b) return std::unexpected(sql_error(b.error()));
        if (auto n = (*stmt)->execute(); !n) return std::unexpected(sql_error(n.error()));
      }
    }
    // A written chunk's stored summaries are stale. The count of summary rows is exact, so
    // when the connection sees none there is nothing to delete.
    for (const ChunkBlob& c : chunks) forget_kept_summaries(domain, c.pos);
    // Memory copies are forgotten for every chunk even when the SQL deletes are skipped.
    if (summary_rows_->visible() != 0) {
      auto stmt = conn_.prepare_cached(FORGET_SUMMARIES);
      if (!stmt) return std::unexpected(sql_error(stmt.error()));
      for (const ChunkBlob& c : chunks) {
        (*stmt)->reset();
        if (auto b = (*stmt)->bind_all(domain, c.pos.x, c.pos.y, c.pos.z); !b) {
          return std::unexpected(sql_error(b.error()));
        }
        auto n = (*stmt)->execute();
        if (!n) return std::unexpected(sql_error(n.error()));
        deleted += *n;
      }
    }
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  }
  // Runs after the transaction scope has closed, so lower_summary_rows sees whether an enclosing
  // transaction is still open.
  lower_summary_rows(deleted);
  return deleted;
}

std::expected<std::optional<fluid::layer::FluidLayer>, WorldError> WorldDb::load_chunk_fluid_in(std::string_view domain,
                                                                                                coords::ChunkPos pos) {
  auto blob = select_blob(conn_, LOAD_FLUID, domain, pos);
  if (!blob) return std::unexpected(sql_error(blob.error()));
  if (!blob->has_value()) return std::optional<fluid::layer::FluidLayer>{};
  auto layer = fluid::codec::decode(**blob);
  if (!layer) {
    return std::unexpected(WorldError::fluid(std::string(domain), pos, share_error(layer.error())));
  }
  // Without a map, ids are translated through the identity table; translates_to_itself then lets
  // most layers pass unchanged.
  const auto table = fluid_id_map_ ? fluid_id_map_->world_to_runtime : FluidIdMap::identity().world_to_runtime;
  auto runtime = translate_fluid(*layer, table, "world");
  // An id that cannot be mapped to a runtime id is reported as a fluid_id error, distinct from a
  // decode error.
  if (!runtime) return std::unexpected(WorldError::fluid_id(pos, share_error(runtime.error())));
  return std::optional<fluid::layer::FluidLayer>{std::move(*runtime)};
}

// True only when every non-zero state has an id of 1 to 15 and a volume of 1 to MAX_VOLUME, and
// its runtime id maps to a world id that maps back to the same id. For example, runtime 3 → world
// 7 requires world_to_runtime[7] == 3.
bool WorldDb::loads_back_unchanged(const fluid::layer::FluidLayer& layer) const {
  const FluidIdMap map = fluid_id_map_ ? *fluid_id_map_ : FluidIdMap::identity();
  for (const fluid::Fluid s : layer.states()) {
    if (s == 0) continue;
    const unsigned id = s >> 5;
    const unsigned volume = s & 0x1F;
    if (id == 0 || id > 15 || volume == 0 || volume > fluid::MAX_VOLUME) return false;
    const std::uint8_t world = map.runtime_to_world[id];
    if (world == 0 || world > 15 || map.world_to_runtime[world] != id) return false;
  }
  return true;
}

std::expected<fluid::layer::FluidLayer, WorldError> WorldDb::to_world_ids(coords::ChunkPos pos,
                                                                          const fluid::layer::FluidLayer& layer) const {
  const auto table = fluid_id_map_ ? fluid_id_map_->runtime_to_world : FluidIdMap::identity().runtime_to_world;
  // Unmappable runtime ids are refused under the name "session".
  auto world = translate_fluid(layer, table, "session");
  if (!world) return std::unexpected(WorldError::fluid_id(pos, share_error(world.error())));
  return std::move(*world);
}

std::expected<std::uint64_t, WorldError> WorldDb::save_chunk_fluid_batch_in(std::string_view domain,
                                                                            std::span<const ChunkFluid> chunks) {
  // An empty batch returns 0 without opening a transaction.
  if (chunks.empty()) return 0;
  // Rows first: none for a dry chunk, whose stored row goes.
  std::vector<std::optional<std::vector<std::uint8_t>>> rows;
  rows.reserve(chunks.size());
  const auto to_world = fluid_id_map_ ? fluid_id_map_->runtime_to_world : FluidIdMap::identity().runtime_to_world;
  // All layers are encoded before the transaction starts, so an unmappable id fails the call
  // before any row is written.
  for (const ChunkFluid& c : chunks) {
    if (c.layer->is_dry()) {
      rows.emplace_back();
      continue;
    }
    // An identity mapping skips to_world_ids and encodes the layer as it is.
    if (translates_to_itself(*c.layer, to_world)) {
      rows.emplace_back(fluid::codec::encode(*c.layer));
      continue;
    }
    auto world = to_world_ids(c.pos, *c.layer);
    if (!world) return std::unexpected(world.error());
    rows.emplace_back(fluid::codec::encode(*world));
  }

  std::uint64_t deleted = 0;
  {
    auto tx = sql::Transaction::begin(conn_);
    if (!tx) return std::unexpected(sql_error(tx.error()));
    auto upsert = conn_.prepare_cached(SAVE_FLUID);
    if (!upsert) return std::unexpected(sql_error(upsert.error()));
    auto remove = conn_.prepare_cached(DELETE_FLUID);
    if (!remove) return std::unexpected(sql_error(remove.error()));
    auto forget = conn_.prepare_cached(FORGET_SUMMARIES);
    if (!forget) return std::unexpected(sql_error(forget.error()));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const coords::ChunkPos pos = chunks[i].pos;
      // Unlike save_chunk_blobs_in, the SQL delete of summaries runs for each chunk whether or not
      // any summary rows are visible.
      forget_kept_summaries(domain, pos);
      (*forget)->reset();
      if (auto b = (*forget)->bind_all(domain, pos.x, pos.y, pos.z); !b) return std::unexpected(sql_error(b.error()));
      auto n = (*forget)->execute();
      if (!n) return std::unexpected(sql_error(n.error()));
      deleted += *n;
      // A row present means upsert with its payload; nullopt means the chunk is dry and its fluid
      // row is deleted.
      auto& stmt = rows[i] ? *upsert : *remove;
      stmt->reset();
      const Sql<void> bound =
          rows[i] ? stmt->bind_all(domain, pos.x, pos.y, pos.z, *rows[i]) : stmt->bind_all(domain, pos.x, pos.y, pos.z);
      if (!bound) return std::unexpected(sql_error(bound.error()));
      if (auto w = stmt->execute(); !w) return std::unexpected(sql_error(w.error()));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  }
  lower_summary_rows(deleted);
  return deleted;
}

std::expected<void, WorldError> WorldDb::save_chunk_fluid_in(std::string_view domain, coords::ChunkPos pos,
                                                             const fluid::layer::FluidLayer& layer) {
  // The summaries go first and stay gone even when the write below fails.
  if (auto f = forget_summaries(domain, pos); !f) return std::unexpected(f.error());
  if (layer.is_dry()) {
    if (auto n = run_keyed(conn_, DELETE_FLUID, domain, pos); !n) return std::unexpected(sql_error(n.error()));
    return {};
  }
  // A translation failure here comes after the summaries were already deleted.
  auto world = to_world_ids(pos, layer);
  if (!world) return std::unexpected(world.error());
  const std::vector<std::uint8_t> payload = fluid::codec::encode(*world);
  auto stmt = conn_.prepare_cached(SAVE_FLUID);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = (*stmt)->bind_all(domain, pos.x, pos.y, pos.z, payload); !b) {
    return std::unexpected(sql_error(b.error()));
  }
  if (auto n = (*stmt)->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> WorldDb::load_summary(std::string_view domain,
                                                                                          std::uint8_t level,
                                                                                          coords::ChunkPos pos) {
  // Runs first so that, after a rollback, cached summaries are rebuilt before they are trusted.
  check_summary_cache();
  if (const auto* kept = summaries_.find(domain, level, pos)) return *kept;
  auto blob = select_blob(conn_, LOAD_SUMMARY, domain, pos, level);
  if (!blob) return std::unexpected(sql_error(blob.error()));
  // Only found rows are cached, so a missing summary is queried from the file on every call.
  if (*blob) summaries_.put(domain, level, pos, **blob);
  return std::move(*blob);
}

namespace {

using SummaryLevels = std::span<const std::pair<std::uint8_t, std::vector<std::uint8_t>>>;

// Writes one chunk's rows inside the caller's transaction; gives the rows added.
Sql<std::int64_t> write_summary_rows(sql::Connection& conn, std::string_view domain, coords::ChunkPos pos,
                                     SummaryLevels levels) {
  // An upsert cannot tell an insert from an update, so the rows are counted around it. For
  // example, with levels 0 and 1 stored, writing 0, 1 and 2 counts 2 before and 3 after, giving 1
  // added.
  auto before = count_keyed(conn, domain, pos);
  if (!before) return std::unexpected(before.error());
  auto stmt = conn.prepare_cached(SAVE_SUMMARY);
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& [level, blob] : levels) {
    (*stmt)->reset();
    auto bound = (*stmt)->bind_all(domain, std::int64_t{level}, pos.x, pos.y, pos.z, blob);
    if (!bound) return std::unexpected(bound.error());
    if (auto n = (*stmt)->execute(); !n) return std::unexpected(n.error());
  }
  auto after = count_keyed(conn, domain, pos);
  if (!after) return std::unexpected(after.error());
  return *after - *before;
}

}  // namespace

std::expected<void, WorldError> WorldDb::save_summaries(std::string_view domain, coords::ChunkPos pos,
                                                        SummaryLevels levels) {
  // Filled inside the scope; used only once the commit has succeeded.
  std::int64_t added = 0;
  {
    auto tx = sql::Transaction::begin(conn_);
    if (!tx) return std::unexpected(sql_error(tx.error()));
    auto rows = write_summary_rows(conn_, domain, pos, levels);
    if (!rows) return std::unexpected(sql_error(rows.error()));
    added = *rows;
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  }
  // The cache is updated only after the commit, so a failed save leaves memory as it was.
  for (const auto& [level, blob] : levels) summaries_.put(domain, level, pos, blob);
  if (added >= 0) raise_summary_rows(static_cast<std::uint64_t>(added));
  return {};
}

void WorldDb::stage_summaries(std::string_view domain, coords::ChunkPos pos, SummaryLevels levels) {
  // Keeps one staged entry per (domain, pos). A level staged again replaces its earlier blob.
  auto staged = std::ranges::find_if(staged_, [&](const Staged& s) { return s.pos == pos && s.domain == domain; });
  if (staged == staged_.end()) staged = staged_.insert(staged_.end(), Staged{std::string(domain), pos, {}});
  for (const auto& [level, blob] : levels) {
    auto kept = std::ranges::find_if(staged->levels, [&](const auto& l) { return l.first == level; });
    if (kept == staged->levels.end()) {
      staged->levels.emplace_back(level, blob);
    } else {
      kept->second = blob;
    }
    // The cache is filled at once, so load_summary returns staged data before it is stored.
    summaries_.put(domain, level, pos, blob);
  }
}

std::expected<void, WorldError> WorldDb::store_staged_summaries() {
  if (staged_.empty()) return {};
  // staged_ is emptied before writing, so after a failure the staged levels are not retried; the
  // memory copies are also dropped.
  const std::vector<Staged> staged = std::exchange(staged_, {});
  auto written = [&]() -> Sql<std::int64_t> {
    auto tx = sql::Transaction::begin(conn_);
    if (!tx) return std::unexpected(tx.error());
    std::int64_t added = 0;
    for (const Staged& s : staged) {
      auto rows = write_summary_rows(conn_, s.domain, s.pos, s.levels);
      if (!rows) return std::unexpected(rows.error());
      added += *rows;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return added;
  }();
  if (!written) {
    // Memory keeps nothing the database does not.
    for (const Staged& s : staged) summaries_.forget(s.domain, s.pos);
    return std::unexpected(sql_error(written.error()));
  }
  // A negative difference leaves the counter as it is.
  if (*written >= 0) raise_summary_rows(static_cast<std::uint64_t>(*written));
  return {};
}

void WorldDb::follow_transactions() {
  // The counters are captured by pointer value, so the callback updates the same counters the
  // WorldDb reads. On commit, stored takes the visible count; on rollback, the flag makes
  // check_summary_cache rebuild the cache. Either way, the per-transaction added and deleted
  // counts restart at zero.
  conn_.on_transaction_end([rows = summary_rows_](bool committed) {
    if (committed) {
      rows->stored = rows->visible();
    } else {
      rows->rolled_back = true;
    }
    rows->added = 0;
    rows->deleted = 0;
  });
}

void WorldDb::lower_summary_rows(std::uint64_t n) {
  SummaryRows& rows = *summary_rows_;
  if (conn_.in_transaction()) {
    // Inside a transaction, deletions are held in deleted, saturating at UINT64_MAX, until the end
    // callback settles them.
    rows.deleted = n > UINT64_MAX - rows.deleted ? UINT64_MAX : rows.deleted + n;
  } else {
    // Outside a transaction, stored drops directly with a floor of 0: stored 5 lowered by 7 gives
    // 0.
    rows.stored = n > rows.stored ? 0 : rows.stored - n;
  }
}

void WorldDb::raise_summary_rows(std::uint64_t n) {
  SummaryRows& rows = *summary_rows_;
  // Picks the per-transaction counter or the stored count, then adds with saturation.
  std::uint64_t& count = conn_.in_transaction() ? rows.added : rows.stored;
  count = n > UINT64_MAX - count ? UINT64_MAX : count + n;
}

void WorldDb::check_summary_cache() {
  if (!summary_rows_->rolled_back) return;
  summary_rows_->rolled_back = false;
  // Rollbacks come of failures and are rare: the cache fills again from the file.
  summaries_.clear();
  for (const Staged& s : staged_) {
    for (const auto& [level, blob] : s.levels) summaries_.put(s.domain, level, s.pos, blob);
  }
}

void WorldDb::forget_kept_summaries(std::string_view domain, coords::ChunkPos pos) {
  summaries_.forget(domain, pos);
  // Skips the erase scan when nothing is staged.
  if (!staged_.empty()) {
    std::erase_if(staged_, [&](const Staged& s) { return s.pos == pos && s.domain == domain; });
  }
}

std::expected<std::uint64_t, WorldError> WorldDb::forget_summaries(std::string_view domain, coords::ChunkPos pos) {
  forget_kept_summaries(domain, pos);
  // Runs as its own statement; there is no transaction here unless the caller has one open.
  auto n = run_keyed(conn_, FORGET_SUMMARIES, domain, pos);
  if (!n) return std::unexpected(sql_error(n.error()));
  lower_summary_rows(*n);
  return *n;
}

std::expected<void, WorldError> WorldDb::remove_domain(std::string_view domain) {
  // The overworld is refused before any memory or table is touched.
  if (domain == "overworld") return std::unexpected(WorldError(WorldError::Kind::OverworldIsNotDestroyable));
  summaries_.forget_domain(domain);
  std::erase_if(staged_, [&](const Staged& s) { return s.domain == domain; });
  std::uint64_t last = 0;
  {
    auto tx = sql::Transaction::begin(conn_);
    if (!tx) return std::unexpected(sql_error(tx.error()));
    for (std::string_view table : DOMAIN_TABLES) {
      // Table names cannot be bound as SQL parameters, so each DELETE is formatted from the
      // constant table list and prepared uncached.
      auto stmt = conn_.prepare(fmt::format("DELETE FROM {} WHERE domain = ?1", table));
      if (!stmt) return std::unexpected(sql_error(stmt.error()));
      if (auto b = stmt->bind(1, domain); !b) return std::unexpected(sql_error(b.error()));
      auto n = stmt->execute();
      if (!n) return std::unexpected(sql_error(n.error()));
      last = *n;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  }
  // Lowers the counter by the rows deleted from chunk_summaries, the last table in the list.
  lower_summary_rows(last);
  return {};
}

}  // namespace vossik_core::persist
