#include "core/persist/idmap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

namespace vossik_core::persist {

namespace {

constexpr std::string_view LOAD_MATERIALS = "SELECT string_id, numeric_id FROM id_map";
constexpr std::string_view ADD_MATERIAL = "INSERT OR REPLACE INTO id_map (string_id, numeric_id) VALUES (?1, ?2)";
constexpr std::string_view LOAD_FLUIDS = "SELECT string_id, numeric_id FROM fluid_ids";
constexpr std::string_view ADD_FLUID = "INSERT OR REPLACE INTO fluid_ids (string_id, numeric_id) VALUES (?1, ?2)";

// Reads (string_id, numeric_id) rows; a NULL in either column is a type error.
template <class OnRow>
std::expected<void, sql::SqlError> read_rows(sql::Connection& conn, std::string_view query, OnRow on_row) {
  auto stmt = conn.prepare(query);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto name = stmt->column_text(0);
    if (!name) return std::unexpected(name.error());
    auto num = stmt->column_i64(1);
    if (!num) return std::unexpected(num.error());
    if (!name->has_value() || !num->has_value()) {
      return std::unexpected(sql::SqlError(SQLITE_MISMATCH, "an id table row holds NULL"));
    }
    if (auto r = on_row(std::move(**name), **num); !r) return r;
  }
}

std::expected<void, sql::SqlError> write_row(sql::Connection& conn, std::string_view query, std::string_view name,
                                             std::int64_t id) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = (*stmt)->bind_all(name, id); !b) return b;
  auto n = (*stmt)->execute();
  if (!n) return std::unexpected(n.error());
  return {};
}

// Keeps a pair of name <-> id maps as INSERT OR REPLACE leaves the rows: any entry that held
// this name or this id is dropped, then the pair is added.
template <class Id>
void replace_pair(std::map<std::string, Id, std::less<>>& by_name, std::map<Id, std::string>& by_id,
                  std::string_view name, Id id) {
  if (auto old = by_name.find(name); old != by_name.end()) {
    by_id.erase(old->second);
    by_name.erase(old);
  }
  if (auto old = by_id.find(id); old != by_id.end()) {
    by_name.erase(old->second);
    by_id.erase(old);
  }
  by_name.emplace(std::string(name), id);
  by_id.emplace(id, std::string(name));
}

}  // namespace

// ---- errors

IdMapError IdMapError::unmapped_runtime(std::uint16_t id) {
  IdMapError e(Kind::UnmappedRuntimeId);
  e.id = id;
  return e;
}

IdMapError IdMapError::unmapped_world(std::uint16_t id) {
  IdMapError e(Kind::UnmappedWorldId);
  e.id = id;
  return e;
}

std::string IdMapError::message() const {
  switch (kind) {
    case Kind::Sql: return "world database error while mapping material ids";
    case Kind::IdOutOfRange:
      return fmt::format("material `{}` has stored numeric id {}, which is out of range", name, numeric);
    case Kind::Exhausted: return "world material id space is exhausted";
    case Kind::Alias: return fmt::format("could not alias absent material `{}`", name);
    case Kind::UnmappedRuntimeId:
      return fmt::format("runtime material id {} was never reconciled against this world", id);
    case Kind::UnmappedWorldId: return fmt::format("world material id {} is not in this world's id table", id);
    case Kind::ReservedIdTaken:
      return fmt::format(
          "world material id {} belongs to `{}`, but it is reserved for `{}`; the world's id "
          "table is damaged",
          id, name, reserved);
    case Kind::UnmappedMarkStored:
      return fmt::format(
          "material `{}` has stored numeric id {}, which this engine keeps to mark a material "
          "without a world id; the world's id table is damaged or was written by another build",
          name, id);
  }
  return "material id mapping failed";
}

std::string FluidMapError::message() const {
  switch (kind) {
    case Kind::Sql: return "fluid id table";
    case Kind::IdOutOfRange:
      return fmt::format("the world stores fluid `{}` as id {}, which is outside 1..={}", name, numeric,
                         fluid::FLUID_ID_LIMIT);
    case Kind::Exhausted:
      return fmt::format(
          "this world has already used all {} fluid ids, so `{}` cannot be given one. Fluid ids "
          "are four bits and a world's history shares them with the current mod set; an id "
          "already in use cannot be reassigned without changing what stored chunks mean.",
          fluid::FLUID_ID_LIMIT, name);
    case Kind::Placeholder: return fmt::format("could not register a placeholder for the world's fluid `{}`", name);
  }
  return "fluid id mapping failed";
}

std::string UnmappedFluid::message() const {
  return fmt::format("{} fluid id {} has no counterpart in this world's fluid table", direction, id);
}

// ---- MaterialMap

MaterialMap::MaterialMap(std::vector<std::uint16_t> runtime_to_world,
                         const std::map<std::uint16_t, MaterialId>& world_to_runtime, std::set<MaterialId> placeholders)
    : runtime_to_world_(std::move(runtime_to_world)), placeholders_(std::move(placeholders)) {
  const std::size_t top = world_to_runtime.empty() ? 0 : world_to_runtime.rbegin()->first + std::size_t{1};
  dense_world_to_runtime_.assign(top, NONE);
  for (auto [w, r] : world_to_runtime) dense_world_to_runtime_[w] = r;
  settle_identity();
}

MaterialMap MaterialMap::from_pairs(std::vector<std::uint16_t> runtime_to_world,
                                    std::span<const std::pair<std::uint16_t, MaterialId>> world_to_runtime,
                                    std::set<MaterialId> placeholders) {
  MaterialMap m;
  m.runtime_to_world_ = std::move(runtime_to_world);
  m.placeholders_ = std::move(placeholders);
  const std::size_t top = world_to_runtime.empty() ? 0 : world_to_runtime.back().first + std::size_t{1};
  m.dense_world_to_runtime_.assign(top, NONE);
  for (auto [w, r] : world_to_runtime) m.dense_world_to_runtime_[w] = r;
  m.settle_identity();
  return m;
}

void MaterialMap::settle_identity() {
  // The identity: every runtime id is its own world id, and no world id is left over.
  const auto mapped = static_cast<std::size_t>(std::count_if(
      dense_world_to_runtime_.begin(), dense_world_to_runtime_.end(), [](std::uint32_t r) { return r != NONE; }));
  identity_ = mapped == runtime_to_world_.size();
  for (std::size_t i = 0; identity_ && i < runtime_to_world_.size(); ++i) {
    identity_ = runtime_to_world_[i] == i;
  }
}

std::map<std::uint16_t, MaterialId> MaterialMap::world_to_runtime() const {
  std::map<std::uint16_t, MaterialId> out;
  for (std::size_t w = 0; w < dense_world_to_runtime_.size(); ++w) {
    if (dense_world_to_runtime_[w] != NONE) {
      out.emplace_hint(out.end(), static_cast<std::uint16_t>(w), static_cast<MaterialId>(dense_world_to_runtime_[w]));
    }
  }
  return out;
}

MaterialMap MaterialMap::identity(std::size_t count) {
  std::vector<std::uint16_t> r2w(count);
  std::vector<std::pair<std::uint16_t, MaterialId>> w2r(count);
  for (std::size_t i = 0; i < count; ++i) {
    r2w[i] = static_cast<std::uint16_t>(i);
    w2r[i] = {static_cast<std::uint16_t>(i), static_cast<MaterialId>(i)};
  }
  return from_pairs(std::move(r2w), w2r, {});
}

FluidIdMap FluidIdMap::identity() {
  FluidIdMap m;
  for (std::uint8_t i = 0; i < 16; ++i) m.runtime_to_world[i] = m.world_to_runtime[i] = i;
  return m;
}

// ---- IdTable

std::expected<IdTable, IdMapError> IdTable::load(sql::Connection& conn) {
  // The rows are gathered in file order, then each list is built in its own key order. Of
  // two rows with one name (or one id), the later one wins, as entering them one by one would
  // leave it.
  std::vector<std::pair<std::string, std::uint16_t>> rows;
  std::optional<IdMapError> bad;
  auto r =
      read_rows(conn, LOAD_MATERIALS, [&](std::string name, std::int64_t num) -> std::expected<void, sql::SqlError> {
        if (num < 0 || num > 65535) {
          if (!bad) {
            IdMapError e(IdMapError::Kind::IdOutOfRange);
            e.name = name;
            e.numeric = num;
            bad = std::move(e);
          }
          return {};
        }
        auto id = static_cast<std::uint16_t>(num);
        if (id == MaterialMap::UNMAPPED) {
          // Blocks of this material would load but never save, and its stacks would be dropped.
          if (!bad) {
            IdMapError e(IdMapError::Kind::UnmappedMarkStored);
            e.name = name;
            e.id = id;
            bad = std::move(e);
          }
          return {};
        }
        rows.emplace_back(std::move(name), id);
        return {};
      });
  if (!r) return std::unexpected(IdMapError::sql(r.error()));
  if (bad) return std::unexpected(std::move(*bad));

  IdTable t;
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // A table written by reconciliation is stored in id order already.
  const auto by_id = [&](std::uint32_t a, std::uint32_t b) { return rows[a].second < rows[b].second; };
  if (!std::is_sorted(order.begin(), order.end(), by_id)) std::stable_sort(order.begin(), order.end(), by_id);
  t.by_id_.reserve(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [name, id] = rows[order[i]];
    if (i + 1 < order.size() && rows[order[i + 1]].second == id) continue;
    t.by_id_.emplace_back(id, name);
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return rows[a].first < rows[b].first; });
  t.by_name_.reserve(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto& [name, id] = rows[order[i]];
    if (i + 1 < order.size() && rows[order[i + 1]].first == name) continue;
    t.by_name_.emplace_back(std::move(name), id);
  }
  return t;
}

std::map<std::string, std::uint16_t, std::less<>> IdTable::by_name() const {
  return {by_name_.begin(), by_name_.end()};
}

std::map<std::uint16_t, std::string> IdTable::by_id() const { return {by_id_.begin(), by_id_.end()}; }

std::vector<IdTable::NameEntry>::iterator IdTable::find_name(std::string_view name) {
  const auto at = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [](const NameEntry& e, std::string_view n) { return e.first < n; });
  return at != by_name_.end() && at->first == name ? at : by_name_.end();
}

std::vector<IdTable::IdEntry>::iterator IdTable::find_id(std::uint16_t id) {
  const auto at =
      std::lower_bound(by_id_.begin(), by_id_.end(), id, [](const IdEntry& e, std::uint16_t i) { return e.first < i; });
  return at != by_id_.end() && at->first == id ? at : by_id_.end();
}

void IdTable::replace_pair(std::string_view name, std::uint16_t id) {
  if (const auto old = find_name(name); old != by_name_.end()) {
    if (const auto held = find_id(old->second); held != by_id_.end()) by_id_.erase(held);
    by_name_.erase(old);
  }
  if (const auto old = find_id(id); old != by_id_.end()) {
    if (const auto named = find_name(old->second); named != by_name_.end()) by_name_.erase(named);
    by_id_.erase(old);
  }
  const auto name_at = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                        [](const NameEntry& e, std::string_view n) { return e.first < n; });
  by_name_.emplace(name_at, std::string(name), id);
  const auto id_at =
      std::lower_bound(by_id_.begin(), by_id_.end(), id, [](const IdEntry& e, std::uint16_t i) { return e.first < i; });
  by_id_.emplace(id_at, id, std::string(name));
}

void IdTable::drop_pair(std::string_view name, std::uint16_t id) {
  if (const auto at = find_name(name); at != by_name_.end()) by_name_.erase(at);
  if (const auto at = find_id(id); at != by_id_.end()) by_id_.erase(at);
}

std::expected<void, sql::SqlError> IdTable::insert(sql::Connection& conn, std::string_view name, std::uint16_t id) {
  if (auto w = write_row(conn, ADD_MATERIAL, name, id); !w) return w;
  replace_pair(name, id);
  return {};
}

std::expected<MaterialMap, IdMapError> IdTable::reconcile(sql::Connection& conn, material::Registry& registry) {
  // The rows this reconciliation adds are written together in one transaction: a world with
  // thousands of new names pays one commit, not one each, and a failed write leaves neither
  // the file nor this table changed. Steps 1 and 2 only add pairs whose name and id are both
  // free: step 1's go into the lists at once (step 2 looks its names up), step 2's once the
  // rows are written.
  std::vector<std::pair<std::string_view, std::uint16_t>> added;
  std::size_t reserved_added = 0;
  auto undo = [&] {
    for (std::size_t i = 0; i < reserved_added; ++i) drop_pair(added[i].first, added[i].second);
  };

  // 1. The two reserved names keep ids 0 and 1. A world that lacks one of them but has
  //    given its id to another name is damaged: writing the reserved row would silently
  //    replace that other row and turn its stored blocks into air or unknown.
  const std::pair<std::string_view, std::uint16_t> reserved[] = {{material::AIR_NAME, material::AIR},
                                                                 {material::UNKNOWN_NAME, material::UNKNOWN}};
  for (auto [name, id] : reserved) {
    if (find_name(name) != by_name_.end()) continue;
    if (auto holder = find_id(id); holder != by_id_.end()) {
      IdMapError e(IdMapError::Kind::ReservedIdTaken);
      e.id = id;
      e.name = holder->second;
      e.reserved = std::string(name);
      undo();
      return std::unexpected(std::move(e));
    }
    replace_pair(name, id);
    added.emplace_back(name, id);
    ++reserved_added;
  }

  // The runtime id of every stored name, in name order, found once: when every registered
  // name is among them (a world opened again with the same mods), step 2 has nothing to do
  // and step 3 uses them as they are.
  std::vector<std::optional<MaterialId>> runtime_of;
  runtime_of.reserve(by_name_.size());
  std::size_t registered_stored = 0;
  for (const auto& entry : by_name_) {
    runtime_of.push_back(registry.id_of(entry.first));
    if (runtime_of.back()) ++registered_stored;
  }

  // 2. Every registered name gets a world id: the smallest free one from 2. The last id,
  //    65,535, is never handed out: it is the "unmapped" marker of the translation. The ids
  //    handed out rise, so one walk over the taken ids finds each free one.
  std::uint32_t next = 2;
  auto taken = std::lower_bound(by_id_.begin(), by_id_.end(), next,
                                [](const IdEntry& e, std::uint32_t i) { return e.first < i; });
  const std::vector<std::string>& names = registry.names();
  const bool all_stored = registered_stored == names.size();
  for (const std::string& name : all_stored ? std::span<const std::string>() : std::span(names)) {
    if (find_name(name) != by_name_.end()) continue;
    while (next < MaterialMap::UNMAPPED && taken != by_id_.end() && taken->first == next) {
      ++next;
      ++taken;
    }
    if (next >= MaterialMap::UNMAPPED) {
      undo();
      return std::unexpected(IdMapError(IdMapError::Kind::Exhausted));
    }
    added.emplace_back(name, static_cast<std::uint16_t>(next));
    ++next;
  }

  if (!added.empty()) {
    auto written = [&]() -> std::expected<void, sql::SqlError> {
      auto tx = sql::Transaction::begin(conn);
      if (!tx) return std::unexpected(tx.error());
      for (const auto& [name, id] : added) {
        if (auto w = write_row(conn, ADD_MATERIAL, name, id); !w) return w;
      }
      return tx->commit();
    }();
    if (!written) {
      undo();
      return std::unexpected(IdMapError::sql(written.error()));
    }
  }
  if (added.size() > reserved_added) {
    // Step 2's pairs, in ascending id and in registry order, merged into the two lists.
    const std::span fresh(added.begin() + static_cast<std::ptrdiff_t>(reserved_added), added.end());
    const auto old_ids = static_cast<std::ptrdiff_t>(by_id_.size());
    for (const auto& [name, id] : fresh) by_id_.emplace_back(id, std::string(name));
    std::inplace_merge(by_id_.begin(), by_id_.begin() + old_ids, by_id_.end(),
                       [](const IdEntry& a, const IdEntry& b) { return a.first < b.first; });
    const auto old_names = static_cast<std::ptrdiff_t>(by_name_.size());
    for (const auto& [name, id] : fresh) by_name_.emplace_back(std::string(name), id);
    const auto by_key = [](const NameEntry& a, const NameEntry& b) { return a.first < b.first; };
    std::sort(by_name_.begin() + old_names, by_name_.end(), by_key);
    std::inplace_merge(by_name_.begin(), by_name_.begin() + old_names, by_name_.end(), by_key);
  }

  // 3. Stored names no mod registers become placeholders, in name order. Every stored name
  //    now has a runtime id, and every registered name is stored: (world id, runtime id) of
  //    each is kept for the translation.
  std::set<MaterialId> placeholders;
  std::vector<std::pair<std::uint16_t, MaterialId>> pairs;
  pairs.reserve(by_name_.size());
  std::size_t stored_at = 0;
  for (const auto& [name, id] : by_name_) {
    const auto runtime = added.empty() ? runtime_of[stored_at++] : registry.id_of(name);
    if (runtime) {
      pairs.emplace_back(id, *runtime);
      continue;
    }
    auto r = registry.register_name(name);
    if (!r) {
      IdMapError e(IdMapError::Kind::Alias, share_error(r.error()));
      e.name = name;
      return std::unexpected(std::move(e));
    }
    placeholders.insert(*r);
    pairs.emplace_back(id, *r);
  }

  // 4. The translation over the registry as it now stands. Of two runtime ids a damaged
  //    table gives one world id, the higher one translates back.
  std::vector<std::uint16_t> r2w(registry.size(), MaterialMap::UNMAPPED);
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [world, runtime] : pairs) r2w[runtime] = world;
  return MaterialMap::from_pairs(std::move(r2w), pairs, std::move(placeholders));
}

// ---- FluidIdTable

std::expected<FluidIdTable, FluidMapError> FluidIdTable::load(sql::Connection& conn) {
  FluidIdTable t;
  std::optional<FluidMapError> bad;
  auto r = read_rows(conn, LOAD_FLUIDS, [&](std::string name, std::int64_t num) -> std::expected<void, sql::SqlError> {
    if (num < 1 || num > static_cast<std::int64_t>(fluid::FLUID_ID_LIMIT)) {
      if (!bad) {
        FluidMapError e(FluidMapError::Kind::IdOutOfRange);
        e.name = name;
        e.numeric = num;
        bad = std::move(e);
      }
      return {};
    }
    auto id = static_cast<std::uint8_t>(num);
    t.by_id_[id] = name;
    t.by_name_[std::move(name)] = id;
    return {};
  });
  if (!r) return std::unexpected(FluidMapError::sql(r.error()));
  if (bad) return std::unexpected(std::move(*bad));
  return t;
}

std::expected<void, sql::SqlError> FluidIdTable::insert(sql::Connection& conn, std::string_view name, std::uint8_t id) {
  if (auto w = write_row(conn, ADD_FLUID, name, id); !w) return w;
  replace_pair(by_name_, by_id_, name, id);
  return {};
}

std::expected<FluidIdMap, FluidMapError> FluidIdTable::reconcile(sql::Connection& conn, fluid::Fluids& fluids) {
  // 1. Every registered fluid gets a world id, the smallest free one from 1.
  for (const fluid::Registered& f : fluids.entries()) {
    if (by_name_.contains(f.name)) continue;
    std::uint8_t free = 0;
    for (std::uint8_t id = 1; id <= fluid::FLUID_ID_LIMIT; ++id) {
      if (!by_id_.contains(id)) {
        free = id;
        break;
      }
    }
    if (free == 0) {
      FluidMapError e(FluidMapError::Kind::Exhausted);
      e.name = f.name;
      return std::unexpected(std::move(e));
    }
    if (auto w = insert(conn, f.name, free); !w) return std::unexpected(FluidMapError::sql(w.error()));
  }

  // 2. Stored names no registered fluid bears become placeholders, in name order.
  for (const auto& [name, id] : by_name_) {
    if (fluids.id_of(name)) continue;
    auto r = fluids.register_placeholder(name);
    if (!r) {
      FluidMapError e(FluidMapError::Kind::Placeholder, share_error(r.error()));
      e.name = name;
      return std::unexpected(std::move(e));
    }
  }

  // 3. The two tables over the registry as it now stands.
  FluidIdMap map;
  const auto& entries = fluids.entries();
  for (std::size_t i = 0; i < entries.size() && i + 1 < 16; ++i) {
    auto found = by_name_.find(entries[i].name);
    if (found == by_name_.end()) continue;
    auto rt = static_cast<std::uint8_t>(i + 1);
    map.runtime_to_world[rt] = found->second;
    map.world_to_runtime[found->second] = rt;
  }
  return map;
}

}  // namespace vossik_core::persist
