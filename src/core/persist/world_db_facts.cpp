// World facts in meta: world options, domain instances, positions and sky overrides.
#include <sys/stat.h>

#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

namespace {
using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, WorldError> read_or_empty(WorldDb& db, std::string_view key) {
  auto v = db.meta(key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(Bytes{});
}
}  // namespace

std::expected<facts::Pairs, WorldError> WorldDb::world_options() {
  auto v = read_or_empty(*this, facts::WORLD_OPTIONS);
  if (!v) return std::unexpected(v.error());
  return facts::parse_pairs(*v, false);
}

std::expected<void, WorldError> WorldDb::set_world_options(const facts::Pairs& options) {
  return set_meta(facts::WORLD_OPTIONS, facts::format_pairs(options));
}

std::expected<facts::Pairs, sql::SqlError> WorldDb::peek_world_options(const std::filesystem::path& world_dir) {
  auto file = world_dir / "world.sqlite";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return facts::Pairs{};
  auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) {
    if (stmt.error().text.find("no such table") != std::string::npos) return facts::Pairs{};
    return std::unexpected(stmt.error());
  }
  if (auto b = stmt->bind(1, std::string_view(facts::WORLD_OPTIONS)); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return facts::Pairs{};
  auto value = row_reads::blob(*stmt, 0);
  if (!value) return std::unexpected(value.error());
  return facts::parse_pairs(*value, false);
}

std::expected<facts::Pairs, WorldError> WorldDb::domain_instances() {
  auto v = read_or_empty(*this, facts::DOMAIN_INSTANCES);
  if (!v) return std::unexpected(v.error());
  return facts::parse_pairs(*v, true);
}

std::expected<void, WorldError> WorldDb::set_domain_instances(const facts::Pairs& instances) {
  return set_meta(facts::DOMAIN_INSTANCES, facts::format_pairs(instances));
}

std::expected<std::vector<facts::DomainPosition>, WorldError> WorldDb::domain_positions() {
  auto v = read_or_empty(*this, facts::DOMAIN_POSITIONS);
  if (!v) return std::unexpected(v.error());
  return facts::parse_positions(*v);
}

std::expected<void, WorldError> WorldDb::set_domain_positions(const std::vector<facts::DomainPosition>& positions) {
  return set_meta(facts::DOMAIN_POSITIONS, facts::format_positions(positions));
}

std::expected<facts::Skies, WorldError> WorldDb::domain_skies() {
  auto v = read_or_empty(*this, facts::DOMAIN_SKIES);
  if (!v) return std::unexpected(v.error());
  auto skies = facts::decode_skies(*v);
  if (!skies) return facts::Skies{};
  return std::move(*skies);
}

std::expected<void, WorldError> WorldDb::set_domain_skies(const facts::Skies& skies) {
  return set_meta(facts::DOMAIN_SKIES, facts::encode_skies(skies));
}

}  // namespace vossik_core::persist
