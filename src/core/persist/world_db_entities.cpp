// Entity rows: one row per entity, grouped by domain and chunk, read in the order of their
// last save and replaced a domain's batch at a time.
#include <fmt/format.h>

#include "core/persist/cutcells.hpp"
#include "core/persist/entities.hpp"
#include "core/persist/migrate_entity.hpp"
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

namespace {

constexpr std::string_view LOAD_ENTITIES =
    "SELECT version, data FROM entities\n"
    "WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4\n"
    "ORDER BY id";
constexpr std::string_view REMOVE_ENTITIES =
    "DELETE FROM entities\n"
    "WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4";
constexpr std::string_view INSERT =
    "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The item's materials, world to runtime; a cut passes through its normal form.
std::expected<void, std::string> thaw_item(ent::Entity& e, const MaterialMap& map) {
  if (!e.item) return {};
  auto material = map.to_runtime(e.item->material);
  if (!material) {
    return std::unexpected(fmt::format("the stack it is names no material of this world: {}",
                                       IdMapError::unmapped_world(e.item->material).message()));
  }
  e.item->material = *material;
  if (e.item->cells) {
    auto cells = cutcells::to_runtime(*e.item->cells, map);
    if (!cells) return std::unexpected(std::string("a cell of the stack it is names no material of this world"));
    e.item->cells = *cells;
    e.item = inventory::Stack::canonical(std::move(*e.item));
  }
  return {};
}
}  // namespace

const ent::Entity& StoredEntity::get() const { return owned ? *owned : *borrowed; }

std::expected<std::vector<ent::Entity>, WorldError> WorldDb::load_chunk_entities_in(
    std::string_view domain, coords::ChunkPos chunk) {
  auto fail = [&](std::string reason) {
    return std::unexpected(WorldError::entity(std::string(domain), chunk, std::move(reason)));
  };
  auto stmt = conn_.prepare(LOAD_ENTITIES);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind_all(domain, chunk.x, chunk.y, chunk.z); !b) {
    return std::unexpected(sql_error(b.error()));
  }
  std::vector<ent::Entity> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto version = row_reads::i64(*stmt, 0);
    if (!version) return std::unexpected(sql_error(version.error()));
    auto data = row_reads::blob(*stmt, 1);
    if (!data) return std::unexpected(sql_error(data.error()));

    std::optional<ent::Entity> entity;
    if (*version < 0 || *version > 255) {
      return fail(fmt::format("stored in format version {}, this build writes {}", *version,
                              entities::VERSION));
    }
    if (*version == entities::VERSION) {
      auto e = entities::decode(*data);
      if (!e) return fail(e.error().message());
      entity = std::move(*e);
    } else {
      auto e = migrate::migrate_entity(static_cast<std::uint8_t>(*version), *data);
      if (!e) return fail(e.error().message());
      entity = std::move(*e);
    }
    if (auto t = thaw_item(*entity, material_map_); !t) return fail(t.error());
    out.push_back(std::move(*entity));
  }
  return out;
}

std::expected<StoredEntity, WorldError> WorldDb::stored(const ent::Entity& entity,
                                                         std::string_view domain,
                                                         coords::ChunkPos chunk) const {
  if (!entity.item) return StoredEntity{&entity, std::nullopt};
  auto fail = [&](std::string reason) {
    return std::unexpected(WorldError::entity(std::string(domain), chunk, std::move(reason)));
  };
  auto material = material_map_.to_world(entity.item->material);
  if (!material) {
    return fail(fmt::format("the stack it is cannot be named on disk: {}",
                            IdMapError::unmapped_runtime(entity.item->material).message()));
  }
  StoredEntity out{nullptr, entity};
  out.owned->item->material = *material;
  if (entity.item->cells) {
    auto cells = cutcells::to_world(*entity.item->cells, material_map_);
    if (!cells) return fail("a cell of the stack it is cannot be named on disk");
    std::copy(cells->begin(), cells->end(), out.owned->item->cells->begin());
  }
  return out;
}

std::expected<void, WorldError> WorldDb::save_chunk_entities_batch_in(
    std::string_view domain, std::span<const ChunkEntities> batch) {
  std::vector<ChunkEntitiesRef> refs;
  refs.reserve(batch.size());
  for (const auto& [chunk, list] : batch) refs.push_back({chunk, list, false});
  return save_chunk_entities_batch_in(domain, refs);
}

std::expected<void, WorldError> WorldDb::save_chunk_entities_batch_in(
    std::string_view domain, std::span<const ChunkEntitiesRef> batch) {
  // Everything is encoded before the transaction begins.
  std::vector<std::vector<std::vector<std::uint8_t>>> records;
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

  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto remove = conn_.prepare_cached(REMOVE_ENTITIES);
  if (!remove) return std::unexpected(sql_error(remove.error()));
  auto insert = conn_.prepare_cached(INSERT);
  if (!insert) return std::unexpected(sql_error(insert.error()));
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
