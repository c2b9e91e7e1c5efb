// Container rows: one blob per named world container.
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

namespace {

constexpr std::string_view LOAD_CONTAINER = "SELECT name, data FROM containers";
constexpr std::string_view SAVE_CONTAINER =
    "INSERT INTO containers (name, version, data) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(name) DO UPDATE SET version = excluded.version, data = excluded.data";
constexpr std::string_view REMOVE_CONTAINER = "DELETE FROM containers WHERE name = ?1";
}  // namespace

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

std::expected<void, WorldError> WorldDb::save_container(std::string_view name, std::uint8_t version,
                                                        std::span<const std::uint8_t> data) {
  auto stmt = conn_.prepare(SAVE_CONTAINER);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind_all(name, version, data); !b) return std::unexpected(sql_error(b.error()));
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<void, WorldError> WorldDb::delete_container(std::string_view name) {
  auto stmt = conn_.prepare(REMOVE_CONTAINER);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(sql_error(b.error()));
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

}  // namespace vossik_core::persist
