// Entity rows: one row per entity, grouped by domain and chunk, read in the order of their
// last save and replaced a domain's batch at a time.
#include <fmt/format.h>

#include "core/persist/cutcells.hpp"
#include "core/persist/entities.hpp"
#include "core/persist/migrate_entity.hpp"
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace vossik_core::persist {

namespace {

// Ordering by id returns a chunk's entities in the order the save path inserted them, since each
// save deletes the chunk's rows and reinserts its list.
constexpr std::string_view LOAD_ENTITIES =
    "SELECT version, data FROM entities\n"
    "WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4\n"
    "ORDER BY id";
// Used by the batch save only for chunks whose keep_stored flag is false.
constexpr std::string_view REMOVE_ENTITIES =
    "DELETE FROM entities\n"
    "WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4";
// id is not supplied, so the database assigns it; that id is what the loads order by.
constexpr std::string_view INSERT =
    "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Same selection as LOAD_ENTITIES but with id, so a row that cannot be read can be set aside and
// deleted by id.
constexpr std::string_view LOAD_ENTITY_ROWS =
    "SELECT id, version, data FROM entities\n"
    "WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4\n"
    "ORDER BY id";
// INSERT ... SELECT copies the row's columns inside the database, so even columns that could not
// be read in C++ move unchanged; ?2 is the reason text.
constexpr std::string_view SET_ASIDE =
    "INSERT INTO entities_aside (domain, chunk_x, chunk_y, chunk_z, version, data, reason)\n"
    "SELECT domain, chunk_x, chunk_y, chunk_z, version, data, ?2 FROM entities WHERE id = ?1";
constexpr std::string_view REMOVE_ENTITY = "DELETE FROM entities WHERE id = ?1";

// Only two query widths exist, so only two SQL texts are ever prepared for multi-chunk reads,
// whatever the number of chunks asked for.
constexpr std::size_t ENTITY_BATCH_SMALL = 16;
constexpr std::size_t ENTITY_BATCH_LARGE = 256;

// The rows of up to `width` chunks of one domain, in the order of their last save: ?1 the
// domain, then x, y and z of each chunk.
std::string load_entities_batch(std::size_t width) {
  // For width 2 this yields "... IN (VALUES (?2, ?3, ?4), (?5, ?6, ?7))\nORDER BY id".
  std::string sql =
      "SELECT chunk_x, chunk_y, chunk_z, version, data FROM entities\n"
      "WHERE domain = ?1 AND (chunk_x, chunk_y, chunk_z) IN (VALUES ";
  for (std::size_t k = 0; k < width; ++k) {
    // Place 1 is the domain, so chunk k starts at 2 + 3k: k = 0 gives ?2, k = 1 gives ?5.
    const std::size_t at = 2 + 3 * k;
    sql += fmt::format("{}(?{}, ?{}, ?{})", k == 0 ? "" : ", ", at, at + 1, at + 2);
  }
  // Rows of different chunks interleave, but each chunk's rows keep their id order, matching what
  // LOAD_ENTITIES gives for that chunk alone.
  sql += ")\nORDER BY id";
  return sql;
}
const std::string& load_entities_batch_small() {
  // A function-local static is built once, on the first call, and the same string is returned
  // afterwards.
  static const std::string sql = load_entities_batch(ENTITY_BATCH_SMALL);
  return sql;
}
const std::string& load_entities_batch_large() {
  static const std::string sql = load_entities_batch(ENTITY_BATCH_LARGE);
  return sql;
}

// The item's materials, world to runtime; a cut passes through its normal form.
std::expected<void, std::string> thaw_item(ent::Entity& e, const MaterialMap& map) {
  // An entity without an item has nothing stored in world ids, so it passes untouched.
  if (!e.item) return {};
  auto material = map.to_runtime(e.item->material);
  if (!material) {
    return std::unexpected(fmt::format("the stack it is names no material of this world: {}",
                                       IdMapError::unmapped_world(e.item->material).message()));
  }
  e.item->material = *material;
  // Cells are translated only when present, and only then is the stack rebuilt through canonical.
  // The tests show this can turn uniform cells into a shape without cells, or leave the entity
  // with no item at all.
  if (e.item->cells) {
    auto cells = cutcells::to_runtime(*e.item->cells, map);
    if (!cells) return std::unexpected(std::string("a cell of the stack it is names no material of this world"));
    e.item->cells = *cells;
    e.item = inventory::Stack::canonical(std::move(*e.item));
  }
  return {};
}
}  // namespace

// Prefers the owned copy; otherwise the borrowed entity must still be alive when this is called.
const ent::Entity& StoredEntity::get() const { return owned ? *owned : *borrowed; }

std::expected<ent::Entity, std::string> WorldDb::entity_of_row(std::int64_t version,
                                                               std::span<const std::uint8_t> data) const {
  // Checked before the narrowing cast below: without it, 256 would wrap to 0 and -1 to 255 and
  // reach the wrong migration.
  if (version < 0 || version > 255) {
    return std::unexpected(
        fmt::format("stored in format version {}, this build writes {}", version, entities::VERSION));
  }
  std::optional<ent::Entity> entity;
  // Both paths leave the item's materials in world ids, so thaw_item runs after either one.
  if (version == entities::VERSION) {
    auto e = entities::decode(data);
    if (!e) return std::unexpected(e.error().message());
    entity = std::move(*e);
  } else {
    auto e = migrate::migrate_entity(static_cast<std::uint8_t>(version), data);
    if (!e) return std::unexpected(e.error().message());
    entity = std::move(*e);
  }
  if (auto t = thaw_item(*entity, material_map_); !t) return std::unexpected(t.error());
  return std::move(*entity);
}

// One bad row fails the whole chunk: SQL read errors come back as sql_error, and decode or
// translation errors as WorldError::entity naming the domain and chunk.
std::expected<std::vector<ent::Entity>, WorldError> WorldDb::load_chunk_entities_in(std::string_view domain,
                                                                                    coords::ChunkPos chunk) {
  auto stmt = conn_.prepare_cached(LOAD_ENTITIES);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = (*stmt)->bind_all(domain, chunk.x, chunk.y, chunk.z); !b) {
    return std::unexpected(sql_error(b.error()));
  }
  std::vector<ent::Entity> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto version = row_reads::i64(**stmt, 0);
    if (!version) return std::unexpected(sql_error(version.error()));
    auto data = row_reads::blob(**stmt, 1);
    if (!data) return std::unexpected(sql_error(data.error()));
    auto entity = entity_of_row(*version, *data);
    if (!entity) return std::unexpected(WorldError::entity(std::string(domain), chunk, std::move(entity.error())));
    out.push_back(std::move(*entity));
  }
  return out;
}

// Unlike load_chunk_entities_in, a row that cannot be read or decoded does not fail the chunk. Its
// id and reason are collected, and the good rows are still returned.
std::expected<ChunkEntitiesRead, WorldError> WorldDb::load_chunk_entities_setting_aside(std::string_view domain,
                                                                                       coords::ChunkPos chunk) {
  ChunkEntitiesRead out;
  {
    auto stmt = conn_.prepare_cached(LOAD_ENTITY_ROWS);
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    if (auto b = (*stmt)->bind_all(domain, chunk.x, chunk.y, chunk.z); !b) {
      return std::unexpected(sql_error(b.error()));
    }
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      auto id = row_reads::i64(**stmt, 0);
      // Without an id the row cannot be set aside, so this case fails the whole call.
      if (!id) return std::unexpected(sql_error(id.error()));
      // Columns of the wrong kind are as unreadable as a record that does not decode.
      auto version = row_reads::i64(**stmt, 1);
      if (!version) {
        out.set_aside.emplace_back(*id, version.error().message());
        continue;
      }
      auto data = row_reads::blob(**stmt, 2);
      if (!data) {
        out.set_aside.emplace_back(*id, data.error().message());
        continue;
      }
      auto entity = entity_of_row(*version, *data);
      if (!entity) {
        out.set_aside.emplace_back(*id, std::move(entity.error()));
        continue;
      }
      out.entities.push_back(std::move(*entity));
    }
  }
  // Each row is copied to entities_aside before it is deleted, so a failed copy returns with the
  // row still in entities.
  for (const auto& [id, reason] : out.set_aside) {
    auto copy = conn_.prepare_cached(SET_ASIDE);
    if (!copy) return std::unexpected(sql_error(copy.error()));
    if (auto b = (*copy)->bind_all(id, reason); !b) return std::unexpected(sql_error(b.error()));
    if (auto n = (*copy)->execute(); !n) return std::unexpected(sql_error(n.error()));
    auto remove = conn_.prepare_cached(REMOVE_ENTITY);
    if (!remove) return std::unexpected(sql_error(remove.error()));
    if (auto b = (*remove)->bind_all(id); !b) return std::unexpected(sql_error(b.error()));
    if (auto n = (*remove)->execute(); !n) return std::unexpected(sql_error(n.error()));
  }
  return out;
}

// Each chunk's result matches load_chunk_entities_in for that chunk alone, but at most a few
// queries run. out starts with an empty vector per place, so chunks with no rows succeed empty.
std::vector<std::expected<std::vector<ent::Entity>, WorldError>> WorldDb::load_entities_of_chunks_in(
    std::string_view domain, std::span<const coords::ChunkPos> chunks) {
  using ChunkResult = std::expected<std::vector<ent::Entity>, WorldError>;
  std::vector<ChunkResult> out(chunks.size(), ChunkResult{});
  // Where each position's answer goes: its first place in `chunks`.
  std::map<coords::ChunkPos, std::size_t> first;
  std::vector<coords::ChunkPos> distinct;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Duplicates are dropped here and answered from their first place at the end; distinct keeps
    // first-appearance order.
    if (first.try_emplace(chunks[i], i).second) distinct.push_back(chunks[i]);
  }
  for (std::size_t from = 0; from < distinct.size();) {
    // More than 16 positions left selects 256. With 300 distinct positions, the parts are 256 and
    // then 44, both at width 256; with exactly 16 left, one part at width 16.
    const std::size_t width = distinct.size() - from > ENTITY_BATCH_SMALL ? ENTITY_BATCH_LARGE : ENTITY_BATCH_SMALL;
    const std::size_t count = std::min(width, distinct.size() - from);
    const std::span<const coords::ChunkPos> part(distinct.data() + from, count);
    from += count;
    // A failure of the query itself fails every chunk of the part.
    const auto fail_all = [&](const sql::SqlError& e) {
      for (const auto& pos : part) out[first[pos]] = std::unexpected(sql_error(e));
    };
    // The statement always has width places, even when count is smaller, hence the padding when
    // binding.
    auto stmt =
        conn_.prepare_cached(width == ENTITY_BATCH_LARGE ? load_entities_batch_large() : load_entities_batch_small());
    if (!stmt) {
      fail_all(stmt.error());
      continue;
    }
    // The part fills the statement's places in order; the last position fills what is left.
    sql::Result<void> bound = (*stmt)->bind(1, domain);
    for (std::size_t k = 0; k < width && bound; ++k) {
      // Repeating the last position adds no rows, because a tuple listed twice in IN still matches
      // each row once. With count 3 and width 16, places for k = 3..15 all take part[2].
      const auto& pos = part[std::min(k, count - 1)];
      const int at = static_cast<int>(2 + 3 * k);
      bound = (*stmt)->bind(at, std::int64_t{pos.x});
      if (bound) bound = (*stmt)->bind(at + 1, std::int64_t{pos.y});
      if (bound) bound = (*stmt)->bind(at + 2, std::int64_t{pos.z});
    }
    if (!bound) {
      fail_all(bound.error());
      continue;
    }
    // A chunk that already failed takes no further rows.
    std::set<coords::ChunkPos> failed;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) {
        fail_all(row.error());
        break;
      }
      if (!*row) break;
      // A row that does not say its chunk spoils the whole part; any other unreadable or
      // undecodable row fails its own chunk, as it would read alone.
      sql::Result<std::int64_t> where[] = {row_reads::i64(**stmt, 0), row_reads::i64(**stmt, 1),
                                           row_reads::i64(**stmt, 2)};
      const auto unreadable = std::find_if(std::begin(where), std::end(where), [](const auto& r) { return !r; });
      if (unreadable != std::end(where)) {
        fail_all(unreadable->error());
        break;
      }
      const coords::ChunkPos pos{static_cast<std::int32_t>(*where[0]), static_cast<std::int32_t>(*where[1]),
                                 static_cast<std::int32_t>(*where[2])};
      const auto at = first.find(pos);
      // Rows of a chunk already marked failed are skipped, as are positions that are not in the
      // map.
      if (at == first.end() || failed.contains(pos)) continue;
      auto version = row_reads::i64(**stmt, 3);
      // When version failed, the default data result is never inspected, because !version
      // short-circuits the test below.
      auto data = version ? row_reads::blob(**stmt, 4) : sql::Result<std::vector<std::uint8_t>>{};
      if (!version || !data) {
        failed.insert(pos);
        // The version error is reported before the data error, the same order in which a lone read
        // meets them.
        out[at->second] = std::unexpected(sql_error(!version ? version.error() : data.error()));
        continue;
      }
      auto entity = entity_of_row(*version, *data);
      if (!entity) {
        failed.insert(pos);
        out[at->second] = std::unexpected(WorldError::entity(std::string(domain), pos, std::move(entity.error())));
        continue;
      }
      out[at->second]->push_back(std::move(*entity));
    }
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Copies the finished answer to repeated places: for chunks [A, B, A], out[2] becomes a copy
    // of out[0].
    if (const std::size_t f = first[chunks[i]]; f != i) out[i] = out[f];
  }
  return out;
}

std::expected<StoredEntity, WorldError> WorldDb::stored(const ent::Entity& entity, std::string_view domain,
                                                        coords::ChunkPos chunk) const {
  // Without an item nothing needs renaming, so the entity is borrowed rather than copied.
  if (!entity.item) return StoredEntity{&entity, std::nullopt};
  auto fail = [&](std::string reason) {
    return std::unexpected(WorldError::entity(std::string(domain), chunk, std::move(reason)));
  };
  auto material = material_map_.to_world(entity.item->material);
  if (!material) {
    return fail(fmt::format("the stack it is cannot be named on disk: {}",
                            IdMapError::unmapped_runtime(entity.item->material).message()));
  }
  // Copies the whole entity into owned and rewrites only the item's material and cells to world
  // ids. Unlike loading, no canonical form is applied here.
  StoredEntity out{nullptr, entity};
  out.owned->item->material = *material;
  if (entity.item->cells) {
    auto cells = cutcells::to_world(*entity.item->cells, material_map_);
    if (!cells) return fail("a cell of the stack it is cannot be named on disk");
    std::copy(cells->begin(), cells->end(), out.owned->item->cells->begin());
  }
  return out;
}

std::expected<void, WorldError> WorldDb::save_chunk_entities_batch_in(std::string_view domain,
                                                                      std::span<const ChunkEntities> batch) {
  std::vector<ChunkEntitiesRef> refs;
  refs.reserve(batch.size());
  // keep_stored is false for every chunk, so each chunk's stored rows are replaced by its list.
  for (const auto& [chunk, list] : batch) refs.push_back({chunk, list, false});
  return save_chunk_entities_batch_in(domain, refs);
}

std::expected<void, WorldError> WorldDb::save_chunk_entities_batch_in(std::string_view domain,
                                                                      std::span<const ChunkEntitiesRef> batch) {
  // Everything is encoded before the transaction begins.
  std::vector<std::vector<std::vector<std::uint8_t>>> records;
  // Because every entity is translated and encoded first, a naming failure in any chunk returns
  // before the transaction, and no chunk is changed.
  records.reserve(batch.size());
  for (const ChunkEntitiesRef& chunk : batch) {
    auto& encoded = records.emplace_back();
    encoded.reserve(chunk.entities.size());
    for (const auto& e : chunk.entities) {
      auto s = stored(e, domain, chunk.pos);
      if (!s) return std::unexpected(s.error());
      encoded.push_back(entities::encode(s->get()));
    }
  }

  // An early return below skips commit; as the rollback test checks, none of the batch's deletes
  // or inserts then persist.
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto remove = conn_.prepare_cached(REMOVE_ENTITIES);
  if (!remove) return std::unexpected(sql_error(remove.error()));
  auto insert = conn_.prepare_cached(INSERT);
  if (!insert) return std::unexpected(sql_error(insert.error()));
  // Chunks are handled in batch order. A position listed twice has its earlier entry's rows
  // deleted by the later one, so the last entry wins; keep_stored appends without deleting.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& chunk = batch[i].pos;
    if (!batch[i].keep_stored) {
      (*remove)->reset();
      if (auto b = (*remove)->bind_all(domain, chunk.x, chunk.y, chunk.z); !b) {
        return std::unexpected(sql_error(b.error()));
      }
      if (auto n = (*remove)->execute(); !n) return std::unexpected(sql_error(n.error()));
    }
    for (const auto& record : records[i]) {
      (*insert)->reset();
      // Rows are always written in the current format version, whatever version they were read
      // from.
      if (auto b = (*insert)->bind_all(domain, chunk.x, chunk.y, chunk.z, entities::VERSION, record); !b) {
        return std::unexpected(sql_error(b.error()));
      }
      if (auto n = (*insert)->execute(); !n) return std::unexpected(sql_error(n.error()));
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
  return {};
}

}  // namespace vossik_core::persist
