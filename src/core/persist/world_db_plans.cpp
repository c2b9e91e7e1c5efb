// Plan rows: one zstd frame per plan holding its size, material names and entries.
#include <algorithm>

#include "core/persist/row_reads.hpp"
#include "core/persist/stored_stacks.hpp"
#include "core/persist/world_db.hpp"
#include "core/zstd.hpp"

namespace vossik_core::persist {

namespace {

// The most bytes a plan's encoding may decompress to.
constexpr std::size_t PLAN_LIMIT = 1'114'112;

// INSERT OR REPLACE: saving a plan under a mod and name already stored replaces it, as the plan
// test shows.
constexpr std::string_view SAVE_PLAN = "INSERT OR REPLACE INTO mod_plans (mod_id, name, data) VALUES (?1, ?2, ?3)";
constexpr std::string_view LOAD_PLAN = "SELECT data FROM mod_plans WHERE mod_id = ?1 AND name = ?2";
constexpr std::string_view NAMES = "SELECT name FROM mod_plans WHERE mod_id = ?1 ORDER BY name";
constexpr std::string_view REMOVE_PLAN = "DELETE FROM mod_plans WHERE mod_id = ?1 AND name = ?2";
// length() of a blob is its byte count, here the stored compressed size.
constexpr std::string_view ROW_BYTES = "SELECT length(data) FROM mod_plans WHERE mod_id = ?1 AND name = ?2";
// SUM over no rows is NULL, and COALESCE turns it into 0, so a mod with no plans answers 0.
constexpr std::string_view MOD_BYTES = "SELECT COALESCE(SUM(length(data)), 0) FROM mod_plans WHERE mod_id = ?1";

}  // namespace

// The layout is three u16 sizes, the name count and names, the entry count, then each entry as a
// u32 index, u16 material and u32 mask. Entries are written as they stand, with no check against
// the size or the names.
std::vector<std::uint8_t> encode_plan(const plan::Plan& p) {
  compact::Writer w;
  for (auto s : p.size) w.u16(s);
  w.len(p.names.size());
  for (const auto& n : p.names) w.str(n);
  w.len(p.cells.size());
  for (const auto& c : p.cells) {
    w.u32(c.index);
    w.u16(c.material);
    w.u32(c.mask);
  }
  return std::move(w).take();
}

namespace {

// A plan holds at most MAX_NAMES names and MAX_ENTRIES entries; a blob declaring more is
// refused before any of them is kept.
compact::Result<plan::Plan> decode_plan(std::span<const std::uint8_t> bytes) {
  // Builds an OutOfRange error carrying the declared count.
  const auto too_many = [](std::size_t n) {
    return std::unexpected(compact::DecodeError(compact::DecodeError::Kind::OutOfRange, n));
  };
  compact::Reader r(bytes);
  plan::Plan p;
  // A read that fails, as on input ending inside an entry, ends the decode with no plan, as the
  // damaged-plan test shows.
  for (auto& s : p.size) s = VOSSIK_TRY(r.u16());
  std::size_t names = VOSSIK_TRY(r.len(1));
  // The count is checked before anything is reserved or read, so a blob declaring more than
  // MAX_NAMES names is refused at once.
  if (names > plan::MAX_NAMES) return too_many(names);
  stored_stacks::reserve_capped(p.names, names);
  for (std::size_t i = 0; i < names; ++i) p.names.push_back(VOSSIK_TRY(r.str()));
  std::size_t cells = VOSSIK_TRY(r.len(3));
  // The same cap applies to entries, against MAX_ENTRIES.
  if (cells > plan::MAX_ENTRIES) return too_many(cells);
  stored_stacks::reserve_capped(p.cells, cells);
  for (std::size_t i = 0; i < cells; ++i) {
    plan::PlanCell c;
    c.index = VOSSIK_TRY(r.u32());
    c.material = VOSSIK_TRY(r.u16());
    c.mask = VOSSIK_TRY(r.u32());
    p.cells.push_back(c);
  }
  // Bytes left after the last entry are not checked.
  return p;
}

}  // namespace

// Any failure answers no plan and the reason is dropped, whether the frame will not decompress
// within PLAN_LIMIT bytes or its content will not decode.
std::optional<plan::Plan> read_plan_blob(std::span<const std::uint8_t> blob) {
  auto raw = zstd::decompress(blob, PLAN_LIMIT);
  if (!raw) return std::nullopt;
  auto plan = decode_plan(*raw);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// Encoding and writing are split: plan_row builds the compressed row without touching the
// database, and store_plan_row writes those bytes.
std::expected<void, WorldError> WorldDb::save_plan(std::string_view mod_id, std::string_view name,
                                                   const plan::Plan& plan) {
  auto row = plan_row(mod_id, name, plan);
  if (!row) return std::unexpected(std::move(row.error()));
  return store_plan_row(mod_id, name, *row);
}

std::expected<std::vector<std::uint8_t>, WorldError> WorldDb::plan_row(std::string_view mod_id, std::string_view name,
                                                                       const plan::Plan& plan) const {
  auto blob = zstd::compress(encode_plan(plan));
  if (!blob) {
    // A compression failure is reported as a mod storage error naming the mod and the plan.
    return std::unexpected(WorldError::mod_storage(std::string(mod_id), std::string(name), blob.error().message()));
  }
  return std::move(*blob);
}

std::expected<void, WorldError> WorldDb::store_plan_row(std::string_view mod_id, std::string_view name,
                                                        std::span<const std::uint8_t> row) {
  auto cached = conn_.prepare_cached(SAVE_PLAN);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  // bind_all binds mod_id, name and the row bytes to ?1 to ?3 in that order.
  if (auto b = stmt->bind_all(mod_id, name, row); !b) return std::unexpected(sql_error(b.error()));
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<std::optional<std::uint64_t>, WorldError> WorldDb::plan_row_bytes(std::string_view mod_id,
                                                                                std::string_view name) {
  auto cached = conn_.prepare_cached(ROW_BYTES);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind_all(mod_id, name); !b) return std::unexpected(sql_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  // No row means the plan is not stored, and that is answered as nothing rather than 0.
  if (!*row) return std::optional<std::uint64_t>{};
  auto bytes = row_reads::i64(*stmt, 0);
  if (!bytes) return std::unexpected(sql_error(bytes.error()));
  // A negative result is clamped to 0 before the unsigned cast.
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(std::max<std::int64_t>(*bytes, 0))};
}

std::expected<std::uint64_t, WorldError> WorldDb::plan_bytes(std::string_view mod_id) {
  auto cached = conn_.prepare_cached(MOD_BYTES);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind(1, mod_id); !b) return std::unexpected(sql_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  // An aggregate without GROUP BY yields a row even for no plans; this branch only keeps a missing
  // row from being read.
  if (!*row) return std::uint64_t{0};
  auto bytes = row_reads::i64(*stmt, 0);
  if (!bytes) return std::unexpected(sql_error(bytes.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*bytes, 0));
}

// There are three answers: an error for a database failure or a data column that is not a blob,
// nothing for no row or a damaged blob, and the plan otherwise.
std::expected<std::optional<plan::Plan>, WorldError> WorldDb::load_plan(std::string_view mod_id,
                                                                        std::string_view name) {
  auto cached = conn_.prepare_cached(LOAD_PLAN);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind_all(mod_id, name); !b) return std::unexpected(sql_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<plan::Plan>{};
  auto blob = row_reads::blob(*stmt, 0);
  if (!blob) return std::unexpected(sql_error(blob.error()));
  // A damaged plan is as good as none.
  return read_plan_blob(*blob);
}

std::expected<std::vector<std::string>, WorldError> WorldDb::plan_names(std::string_view mod_id) {
  auto cached = conn_.prepare_cached(NAMES);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind(1, mod_id); !b) return std::unexpected(sql_error(b.error()));
  std::vector<std::string> out;
  for (;;) {
    // A failing step is the database's failure, never a shorter list: with the statement
    // kept compiled, a missing table shows here rather than at preparing.
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    // A name that will not read as text is left out instead of failing the list.
    auto name = row_reads::text(*stmt, 0);
    if (name) out.push_back(std::move(*name));
  }
  return out;
}

std::expected<bool, WorldError> WorldDb::delete_plan(std::string_view mod_id, std::string_view name) {
  auto cached = conn_.prepare_cached(REMOVE_PLAN);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind_all(mod_id, name); !b) return std::unexpected(sql_error(b.error()));
  auto n = stmt->execute();
  if (!n) return std::unexpected(sql_error(n.error()));
  // True only if a row was deleted: false for a name never saved or already deleted.
  return *n > 0;
}

}  // namespace vossik_core::persist
