// Map rows: a map's shape in columns beside one zstd frame of its little-endian samples.
#include <cstring>

#include "core/log.hpp"
#include "core/persist/row_reads.hpp"
#include "core/persist/world_db.hpp"
#include "core/zstd.hpp"

namespace vossik_core::persist {

namespace {

// Enough for the largest map, 1024 x 1024 samples of 4 bytes.
constexpr std::size_t MAP_LIMIT = 4'195'328;

// INSERT OR REPLACE: saving a map under a mod and name already stored replaces it, as the map test
// shows.
constexpr std::string_view SAVE_MAP =
    "INSERT OR REPLACE INTO mod_maps (mod_id, name, side, scale, origin_x, origin_z, samples) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view LOAD_MAP = "SELECT mod_id, name, side, scale, origin_x, origin_z, samples FROM mod_maps";

// Warns with the reason and the row's mod_id and name; the load goes on with the next row.
void skip(const std::string& mod_id, const std::string& name, const char* why) {
  log::warn("vossik_core::persist", why, {{"mod_id", mod_id}, {"name", name}});
}

// Range checks on the 64-bit columns, made before the narrowing casts at the end of the load.
bool fits_u32(std::int64_t v) { return v >= 0 && v <= 0xFFFFFFFFLL; }
bool fits_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
}  // namespace

std::expected<void, WorldError> WorldDb::save_map(std::string_view mod_id, std::string_view name,
                                                  const detgen::map::Map& map) {
  // Each sample's float bits go out as four little-endian bytes whatever the host order, so NaN
  // payloads and -0 survive; the sample count is not checked against side here.
  std::vector<std::uint8_t> raw(map.samples.size() * 4);
  for (std::size_t i = 0; i < map.samples.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &map.samples[i], 4);
    for (std::size_t b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  auto blob = zstd::compress(raw);
  if (!blob) {
    return std::unexpected(WorldError::mod_storage(std::string(mod_id), std::string(name), blob.error().message()));
  }
  auto stmt = conn_.prepare(SAVE_MAP);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (auto b = stmt->bind_all(mod_id, name, map.side, map.scale, map.origin_x, map.origin_z, *blob); !b) {
    return std::unexpected(sql_error(b.error()));
  }
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<std::vector<StoredMap>, WorldError> WorldDb::all_maps() {
  auto stmt = conn_.prepare(LOAD_MAP);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  std::vector<StoredMap> out;
  // A database failure or a column of the wrong type fails the whole load; a row whose shape or
  // samples are wrong is only skipped with a warning.
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto mod_id = row_reads::text(*stmt, 0);
    if (!mod_id) return std::unexpected(sql_error(mod_id.error()));
    auto name = row_reads::text(*stmt, 1);
    if (!name) return std::unexpected(sql_error(name.error()));
    std::int64_t shape[4];
    for (int c = 0; c < 4; ++c) {
      auto v = row_reads::i64(*stmt, 2 + c);
      if (!v) return std::unexpected(sql_error(v.error()));
      shape[c] = *v;
    }
    auto blob = row_reads::blob(*stmt, 6);
    if (!blob) return std::unexpected(sql_error(blob.error()));

    auto [side, scale, origin_x, origin_z] = shape;
    // E.g. a side of -1, a scale of 2^32 or an origin of 2^31 is out of range.
    if (!fits_u32(side) || !fits_u32(scale) || !fits_i32(origin_x) || !fits_i32(origin_z)) {
      skip(*mod_id, *name, "skipping a map whose shape will not fit");
      continue;
    }
    // The side must be 1 to MAX_SIDE and the scale nonzero.
    if (side < 1 || side > detgen::map::MAX_SIDE || scale == 0) {
      skip(*mod_id, *name, "skipping a map with an impossible shape");
      continue;
    }
    // MAP_LIMIT bounds the output: a side of 1024 needs 4,194,304 bytes, below the limit.
    auto raw = zstd::decompress(*blob, MAP_LIMIT);
    if (!raw) {
      skip(*mod_id, *name, "skipping a map that will not decompress");
      continue;
    }
    // E.g. a side of 2 needs 4 samples, 16 bytes, so a 20-byte frame is the wrong length.
    auto count = static_cast<std::size_t>(side * side);
    if (raw->size() != count * 4) {
      skip(*mod_id, *name, "skipping a map of the wrong length");
      continue;
    }
    detgen::map::Map map;
    map.side = static_cast<std::uint32_t>(side);
    map.scale = static_cast<std::uint32_t>(scale);
    map.origin_x = static_cast<std::int32_t>(origin_x);
    map.origin_z = static_cast<std::int32_t>(origin_z);
    // The version is not stored, so each loaded map gets 1.
    map.version = 1;
    map.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t bits = 0;
      // Reassembles the little-endian bytes that save_map wrote.
      for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>((*raw)[4 * i + b]) << (8 * b);
      std::memcpy(&map.samples[i], &bits, 4);
    }
    out.push_back(StoredMap{std::move(*mod_id), std::move(*name), std::move(map)});
  }
  return out;
}

}  // namespace vossik_core::persist
