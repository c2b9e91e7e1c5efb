// Container rows: one blob per named world container.
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

#include <cstdint>
#include <optional>

namespace vossik_core::persist {

namespace {

// Reads every container row with no filter and no ORDER BY, so callers get all names in whatever
// order the database returns them.
constexpr std::string_view LOAD_CONTAINER = "SELECT name, data FROM containers";
// Upsert keyed on name: saving a name that already has a row overwrites its version, data, mod_id
// and slots instead of failing or adding a second row.
constexpr std::string_view SAVE_CONTAINER =
    "INSERT INTO containers (name, version, data, mod_id, slots) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(name) DO UPDATE SET version = excluded.version, data = excluded.data, mod_id = excluded.mod_id, "
    "slots = excluded.slots";
constexpr std::string_view CONTAINER_OWNERS = "SELECT name, mod_id, slots FROM containers";
constexpr std::string_view REMOVE_CONTAINER = "DELETE FROM containers WHERE name = ?1";
}  // namespace

// Steps until the statement reports no more rows. Any failed step or column read returns that
// error and drops the pairs read so far, so the caller gets all rows or none.
std::expected<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>, WorldError> WorldDb::load_containers() {
  auto stmt = conn_.prepare(LOAD_CONTAINER);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto name = row_reads::text(*stmt, 0);
    if (!name) return std::unexpected(sql_error(name.error()));
    auto data = row_reads::blob(*stmt, 1);
    if (!data) return std::unexpected(sql_error(data.error()));
    out.emplace_back(std::move(*name), std::move(*data));
  }
  return out;
}

// Gives name and mod_id for every row, plus slots when the stored value fits. The version and data
// columns are not read.
std::expected<std::vector<ContainerOwner>, WorldError> WorldDb::container_owners() {
  auto stmt = conn_.prepare(CONTAINER_OWNERS);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  std::vector<ContainerOwner> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto name = row_reads::text(*stmt, 0);
    if (!name) return std::unexpected(sql_error(name.error()));
    auto mod = row_reads::text(*stmt, 1);
    if (!mod) return std::unexpected(sql_error(mod.error()));
    ContainerOwner owner{std::move(*name), std::move(*mod), std::nullopt};
    auto slots = stmt->column_i64(2);
    if (!slots) return std::unexpected(sql_error(slots.error()));
    // A null slots column, a negative value or one above UINT32_MAX leaves slots empty rather than
    // failing. For example, -1 and 4294967296 both give nullopt, while 12 gives 12.
    if (*slots && **slots >= 0 && **slots <= std::int64_t{UINT32_MAX}) owner.slots = static_cast<std::uint32_t>(**slots);
    out.push_back(std::move(owner));
  }
  return out;
}

std::expected<void, WorldError> WorldDb::save_container(std::string_view name, std::uint8_t version,
                                                        std::span<const std::uint8_t> data, std::string_view mod,
                                                        std::optional<std::uint32_t> slots) {
  // Cached: a shutdown writes every container in one go.
  auto cached = conn_.prepare_cached(SAVE_CONTAINER);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement& stmt = **cached;
  // bind_all fills places 1 to 4 as name, version, data, mod, so slots is bound on its own at
  // place 5, either as an integer or as a null.
  if (auto b = stmt.bind_all(name, version, data, mod); !b) return std::unexpected(sql_error(b.error()));
  const auto bound = slots ? stmt.bind(5, std::int64_t{*slots}) : stmt.bind_null(5);
  if (!bound) return std::unexpected(sql_error(bound.error()));
  if (auto n = stmt.execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

// Deletes by exact name. The result of execute is only checked for failure, so a name with no row
// is not reported as an error.
std::expected<void, WorldError> WorldDb::delete_container(std::string_view name) {
  auto stmt = conn_.prepare(REMOVE_CONTAINER);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(sql_error(b.error()));
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

}  // namespace vossik_core::persist
