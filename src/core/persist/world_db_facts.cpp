// World facts in meta: world options, domain instances, positions and sky overrides.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

namespace {
using Bytes = std::vector<std::uint8_t>;

// Reads one meta key and answers a key never written as empty bytes, so each reader below parses
// an absent fact the same as an empty one; only a database failure is passed up.
std::expected<Bytes, WorldError> read_or_empty(WorldDb& db, std::string_view key) {
  auto v = db.meta(key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(Bytes{});
}

// A domain fact the start cannot read whole: the domains' lists are written back whole at the
// next save, so a line left out here would be lost with it.
WorldError unreadable_fact(std::string_view key, std::string why) {
  // Sent up as an sql-kind WorldError carrying only this text: e.g. key domain_positions with why
  // "holds 2 lines this build cannot read" gives "the stored `domain_positions` holds 2 lines this
  // build cannot read; it is kept as it is...".
  return WorldError::sql(std::make_shared<const MessageError>(
      fmt::format("the stored `{}` {}; it is kept as it is, and the world is not run without it", key, why)));
}

WorldError skipped_lines(std::string_view key, std::size_t skipped) {
  // The plural follows the count: 1 gives "1 line", 2 gives "2 lines".
  return unreadable_fact(key, fmt::format("holds {} line{} this build cannot read", skipped, skipped == 1 ? "" : "s"));
}
}  // namespace

std::expected<facts::Pairs, WorldError> WorldDb::world_options() {
  auto v = read_or_empty(*this, facts::WORLD_OPTIONS);
  if (!v) return std::unexpected(v.error());
  // The false flag lets a pair with an empty value stand, and no skip count is asked for, so an
  // option line that cannot be read is dropped instead of refusing the options.
  return facts::parse_pairs(*v, false);
}

std::expected<void, WorldError> WorldDb::set_world_options(const facts::Pairs& options) {
  return set_meta(facts::WORLD_OPTIONS, facts::format_pairs(options));
}

std::expected<facts::Pairs, sql::SqlError> WorldDb::peek_world_options(const std::filesystem::path& world_dir) {
  auto file = world_dir / "world.sqlite";
  std::error_code ec;
  // A missing world, or one whose file cannot be checked, answers no options without opening
  // anything.
  if (!std::filesystem::is_regular_file(file, ec)) return facts::Pairs{};
  auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) {
    // A database with no meta table has no options yet; any other failure to prepare is passed up.
    if (stmt.error().text.find("no such table") != std::string::npos) return facts::Pairs{};
    return std::unexpected(stmt.error());
  }
  if (auto b = stmt->bind(1, std::string_view(facts::WORLD_OPTIONS)); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row for the key means no options were stored.
  if (!*row) return facts::Pairs{};
  auto value = row_reads::blob(*stmt, 0);
  if (!value) return std::unexpected(value.error());
  return facts::parse_pairs(*value, false);
}

std::expected<facts::Pairs, WorldError> WorldDb::domain_instances() {
  auto v = read_or_empty(*this, facts::DOMAIN_INSTANCES);
  if (!v) return std::unexpected(v.error());
  std::size_t skipped = 0;
  auto pairs = facts::parse_pairs(*v, true, &skipped);
  // Any skipped line refuses the whole list: e.g. "m:dungeon#a\tm:dungeon\nm:dungeon#b" parses one
  // pair and skips one, and answering that one pair would let the next save drop the other.
  if (skipped != 0) return std::unexpected(skipped_lines(facts::DOMAIN_INSTANCES, skipped));
  return pairs;
}

std::expected<void, WorldError> WorldDb::set_domain_instances(const facts::Pairs& instances) {
  return set_meta(facts::DOMAIN_INSTANCES, facts::format_pairs(instances));
}

std::expected<std::vector<facts::DomainPosition>, WorldError> WorldDb::domain_positions() {
  auto v = read_or_empty(*this, facts::DOMAIN_POSITIONS);
  if (!v) return std::unexpected(v.error());
  std::size_t skipped = 0;
  auto positions = facts::parse_positions(*v, &skipped);
  // Same rule as the instances: one line that will not parse refuses them all.
  if (skipped != 0) return std::unexpected(skipped_lines(facts::DOMAIN_POSITIONS, skipped));
  return positions;
}

std::expected<void, WorldError> WorldDb::set_domain_positions(const std::vector<facts::DomainPosition>& positions) {
  return set_meta(facts::DOMAIN_POSITIONS, facts::format_positions(positions));
}

std::expected<facts::Skies, WorldError> WorldDb::domain_skies() {
  auto v = read_or_empty(*this, facts::DOMAIN_SKIES);
  if (!v) return std::unexpected(v.error());
  // Checked before decoding, so a key never written, or one stored empty, reads as no sky
  // overrides.
  if (v->empty()) return facts::Skies{};
  auto skies = facts::decode_skies(*v);
  if (!skies) return std::unexpected(unreadable_fact(facts::DOMAIN_SKIES, fmt::format("does not decode as a list of skies ({})", skies.error().message())));
  return std::move(*skies);
}

std::expected<void, WorldError> WorldDb::set_domain_skies(const facts::Skies& skies) {
  return set_meta(facts::DOMAIN_SKIES, facts::encode_skies(skies));
}

}  // namespace vossik_core::persist
