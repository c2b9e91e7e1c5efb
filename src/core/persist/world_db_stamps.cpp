// Waiting stamp rows: one row per stamp still queued when the world was saved, keyed by its
// place in the queue. A plan's source is its plan blob; a schematic's is one zstd frame of its
// material names and blocks.
#include <fmt/format.h>

#include <type_traits>

#include "core/persist/row_reads.hpp"
#include "core/persist/stored_stacks.hpp"
#include "core/persist/world_db.hpp"
#include "core/zstd.hpp"

namespace vossik_core::persist {

namespace {

// The source's kind in the `kind` column.
constexpr std::int64_t STAMP_OF_PLAN = 0;
constexpr std::int64_t STAMP_OF_SCHEMATIC = 1;
// The most bytes a schematic's encoding may decompress to.
constexpr std::size_t STAMP_SCHEMATIC_LIMIT = 64u << 20;

constexpr std::string_view STAMP_INSERT =
    "INSERT OR REPLACE INTO stamps (seq, domain, x, y, z, kind, source, progress) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view STAMP_PROGRESS = "UPDATE stamps SET progress = ?2 WHERE seq = ?1";
constexpr std::string_view STAMP_REMOVE = "DELETE FROM stamps WHERE seq = ?1";
constexpr std::string_view STAMP_ROWS = "SELECT seq, domain, x, y, z, kind, source, progress FROM stamps ORDER BY seq";

std::vector<std::uint8_t> encode_stamp_blocks(const NamedBlocks& s) {
  compact::Writer w;
  w.len(s.names.size());
  for (const auto& n : s.names) w.str(n);
  w.len(s.blocks.size());
  for (const NamedBlock& b : s.blocks) {
    w.i32(b.dx);
    w.i32(b.dy);
    w.i32(b.dz);
    w.u32(b.name);
    w.u32(b.mask);
  }
  return std::move(w).take();
}

compact::Result<NamedBlocks> decode_stamp_blocks(std::span<const std::uint8_t> bytes) {
  compact::Reader r(bytes);
  NamedBlocks s;
  const std::size_t names = VOSSIK_TRY(r.len(1));
  stored_stacks::reserve_capped(s.names, names);
  for (std::size_t i = 0; i < names; ++i) s.names.push_back(VOSSIK_TRY(r.str()));
  const std::size_t blocks = VOSSIK_TRY(r.len(5));
  stored_stacks::reserve_capped(s.blocks, blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    NamedBlock b;
    b.dx = VOSSIK_TRY(r.i32());
    b.dy = VOSSIK_TRY(r.i32());
    b.dz = VOSSIK_TRY(r.i32());
    b.name = VOSSIK_TRY(r.u32());
    b.mask = VOSSIK_TRY(r.u32());
    if (b.name > s.names.size()) return std::unexpected(compact::DecodeError(compact::DecodeError::Kind::OutOfRange, b.name));
    s.blocks.push_back(b);
  }
  return s;
}

// The row's source read back, or why it cannot be.
std::expected<std::variant<plan::Plan, NamedBlocks>, std::string> stamp_source_of(std::int64_t kind,
                                                                            std::span<const std::uint8_t> blob) {
  if (kind == STAMP_OF_PLAN) {
    auto plan = read_plan_blob(blob);
    if (!plan) return std::unexpected(std::string("the plan blob does not load"));
    return std::move(*plan);
  }
  if (kind == STAMP_OF_SCHEMATIC) {
    auto raw = zstd::decompress(blob, STAMP_SCHEMATIC_LIMIT);
    if (!raw) return std::unexpected(fmt::format("the schematic does not decompress: {}", raw.error().message()));
    auto blocks = decode_stamp_blocks(*raw);
    if (!blocks) return std::unexpected(fmt::format("the schematic does not decode: {}", blocks.error().message()));
    return std::move(*blocks);
  }
  return std::unexpected(fmt::format("unknown kind {}", kind));
}

// Inserts a row whose source is `encoded` before compression.
std::expected<void, WorldError> insert_stamp_row(sql::Connection& conn, std::int64_t order, std::string_view domain,
                                           coords::BlockPos origin, std::uint64_t progress, std::int64_t kind,
                                           const std::vector<std::uint8_t>& encoded) {
  auto blob = zstd::compress(encoded);
  if (!blob) {
    return std::unexpected(sql_error(
        sql::SqlError(SQLITE_ERROR, fmt::format("could not compress stamp {}: {}", order, blob.error().message()))));
  }
  auto cached = conn.prepare_cached(STAMP_INSERT);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind_all(order, domain, origin.x, origin.y, origin.z, kind, *blob,
                              static_cast<std::int64_t>(progress));
      !b) {
    return std::unexpected(sql_error(b.error()));
  }
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

}  // namespace

std::expected<void, WorldError> WorldDb::insert_stamp(std::int64_t order, std::string_view domain,
                                                      coords::BlockPos origin, std::uint64_t progress,
                                                      const plan::Plan& source) {
  return insert_stamp_row(conn_, order, domain, origin, progress, STAMP_OF_PLAN, encode_plan(source));
}

std::expected<void, WorldError> WorldDb::insert_stamp(std::int64_t order, std::string_view domain,
                                                      coords::BlockPos origin, std::uint64_t progress,
                                                      const NamedBlocks& source) {
  return insert_stamp_row(conn_, order, domain, origin, progress, STAMP_OF_SCHEMATIC, encode_stamp_blocks(source));
}

std::expected<void, WorldError> WorldDb::set_stamp_progress(std::int64_t order, std::uint64_t progress) {
  auto cached = conn_.prepare_cached(STAMP_PROGRESS);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind_all(order, static_cast<std::int64_t>(progress)); !b) {
    return std::unexpected(sql_error(b.error()));
  }
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<void, WorldError> WorldDb::delete_stamp(std::int64_t order) {
  auto cached = conn_.prepare_cached(STAMP_REMOVE);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  if (auto b = stmt->bind(1, order); !b) return std::unexpected(sql_error(b.error()));
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

std::expected<StampsRead, WorldError> WorldDb::load_stamps() {
  auto stmt = conn_.prepare(STAMP_ROWS);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  StampsRead read;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(sql_error(step.error()));
    if (!*step) break;
    auto order = row_reads::i64(*stmt, 0);
    if (!order) return std::unexpected(sql_error(order.error()));
    auto row = [&]() -> std::expected<StampRow, std::string> {
      // Later stamps are numbered past every stored one: a number without room after it
      // cannot be resumed.
      if (*order < 1 || *order > MAX_STAMP_SEQ) return std::unexpected(fmt::format("seq {} is out of range", *order));
      StampRow r;
      r.order = *order;
      auto domain = row_reads::text(*stmt, 1);
      if (!domain) return std::unexpected(domain.error().message());
      r.domain = std::move(*domain);
      std::int32_t* axes[] = {&r.origin.x, &r.origin.y, &r.origin.z};
      for (int c = 0; c < 3; ++c) {
        auto v = row_reads::i64(*stmt, 2 + c);
        if (!v) return std::unexpected(v.error().message());
        if (!std::in_range<std::int32_t>(*v)) return std::unexpected(fmt::format("origin {} is out of range", *v));
        *axes[c] = static_cast<std::int32_t>(*v);
      }
      auto kind = row_reads::i64(*stmt, 5);
      if (!kind) return std::unexpected(kind.error().message());
      auto blob = row_reads::blob(*stmt, 6);
      if (!blob) return std::unexpected(blob.error().message());
      auto progress = row_reads::i64(*stmt, 7);
      if (!progress) return std::unexpected(progress.error().message());
      if (*progress < 0) return std::unexpected(fmt::format("progress {} is negative", *progress));
      r.progress = static_cast<std::uint64_t>(*progress);
      auto source = stamp_source_of(*kind, *blob);
      if (!source) return std::unexpected(std::move(source.error()));
      r.source = std::move(*source);
      return r;
    }();
    if (row) {
      read.stamps.push_back(std::move(*row));
    } else {
      read.skipped.emplace_back(*order, std::move(row.error()));
    }
  }
  return read;
}

}  // namespace vossik_core::persist
