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
// Any other value in the column is reported by stamp_source_of as an unknown kind.
constexpr std::int64_t STAMP_OF_SCHEMATIC = 1;
// The most material names a schematic's blocks can name: one per material id.
constexpr std::size_t STAMP_MAX_NAMES = material::MAX_MATERIALS;

// Inserting at a seq that is already stored replaces that row.
constexpr std::string_view STAMP_INSERT =
    "INSERT OR REPLACE INTO stamps (seq, domain, x, y, z, kind, source, progress) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// A seq with no row changes nothing, and this is not reported as an error here.
constexpr std::string_view STAMP_PROGRESS = "UPDATE stamps SET progress = ?2 WHERE seq = ?1";
constexpr std::string_view STAMP_REMOVE = "DELETE FROM stamps WHERE seq = ?1";
// Rows come back in queue order; the FROM form starts at a given seq, inclusive.
constexpr std::string_view STAMP_ROWS = "SELECT seq, domain, x, y, z, kind, source, progress FROM stamps ORDER BY seq";
constexpr std::string_view STAMP_ROWS_FROM =
    "SELECT seq, domain, x, y, z, kind, source, progress FROM stamps WHERE seq >= ?1 ORDER BY seq";

// Writes the name count, each name, the block count, then each block's three offsets, name index
// and mask; decode_stamp_blocks reads the same order.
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

// A schematic's names and blocks, each count checked against what a queued stamp can hold
// before anything of that count is kept.
std::expected<NamedBlocks, std::string> decode_stamp_blocks(std::span<const std::uint8_t> bytes) {
  // Every decoding failure is reported as one message prefixed with what failed.
  const auto undecodable = [](const compact::DecodeError& e) {
    return std::unexpected(fmt::format("the schematic does not decode: {}", e.message()));
  };
  compact::Reader r(bytes);
  NamedBlocks s;
  const auto names = r.len(1);
  if (!names) return undecodable(names.error());
  // The count is refused before anything is reserved, so an oversized count cannot drive an
  // allocation.
  if (*names > STAMP_MAX_NAMES) {
    return std::unexpected(
        fmt::format("the schematic names {} materials, more than the {} there can be", *names, STAMP_MAX_NAMES));
  }
  stored_stacks::reserve_capped(s.names, *names);
  std::size_t name_bytes = 0;
  for (std::size_t i = 0; i < *names; ++i) {
    // Its length is checked against what the names may still hold before it is copied.
    const auto length = r.len(1);
    if (!length) return undecodable(length.error());
    // name_bytes never passes STAMP_NAME_BYTES, so the subtraction cannot wrap; with a limit L and
    // 10 bytes used, a name of L - 9 bytes is refused.
    if (*length > STAMP_NAME_BYTES - name_bytes) {
      return std::unexpected(fmt::format("the schematic's material names hold more than the {} bytes a stamp's may",
                                         STAMP_NAME_BYTES));
    }
    name_bytes += *length;
    auto name = r.text(*length);
    if (!name) return undecodable(name.error());
    s.names.push_back(std::move(*name));
  }
  const auto blocks = r.len(5);
  if (!blocks) return undecodable(blocks.error());
  // The block count is checked against plan::MAX_STAMP_BLOCKS before space is reserved.
  if (*blocks > plan::MAX_STAMP_BLOCKS) {
    return std::unexpected(fmt::format("the schematic holds {} blocks, more than the {} a stamp may hold", *blocks,
                                       plan::MAX_STAMP_BLOCKS));
  }
  stored_stacks::reserve_capped(s.blocks, *blocks);
  for (std::size_t i = 0; i < *blocks; ++i) {
    // Each VOSSIK_TRY returns from this lambda on a short or bad read, so a block is kept only
    // once all five fields have been read.
    auto block = [&]() -> compact::Result<NamedBlock> {
      NamedBlock b;
      b.dx = VOSSIK_TRY(r.i32());
      b.dy = VOSSIK_TRY(r.i32());
      b.dz = VOSSIK_TRY(r.i32());
      b.name = VOSSIK_TRY(r.u32());
      b.mask = VOSSIK_TRY(r.u32());
      if (b.name > s.names.size()) {
        return std::unexpected(compact::DecodeError(compact::DecodeError::Kind::OutOfRange, b.name));
      }
      return b;
    }();
    if (!block) return undecodable(block.error());
    s.blocks.push_back(*block);
  }
  return s;
}

// The row's source read back, or why it cannot be.
std::expected<std::variant<plan::Plan, NamedBlocks>, std::string> stamp_source_of(std::int64_t kind,
                                                                            std::span<const std::uint8_t> blob) {
  if (kind == STAMP_OF_PLAN) {
    auto plan = read_plan_blob(blob);
    // The plan's own error is not carried into the message.
    if (!plan) return std::unexpected(std::string("the plan blob does not load"));
    return std::move(*plan);
  }
  if (kind == STAMP_OF_SCHEMATIC) {
    auto blocks = [&] {
      // Decompression is limited to STAMP_SCHEMATIC_LIMIT bytes, so a small blob cannot expand
      // without limit.
      auto raw = zstd::decompress(blob, STAMP_SCHEMATIC_LIMIT);
      if (!raw) {
        return std::expected<NamedBlocks, std::string>(std::unexpected(
            fmt::format("the schematic does not decompress: {}", raw.error().message())));
      }
      return decode_stamp_blocks(*raw);
    }();  // the decompressed bytes are gone before the blocks are kept
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    return std::move(*blocks);
  }
  // The row is reported with its kind number.
  return std::unexpected(fmt::format("unknown kind {}", kind));
}

// Inserts a row whose source is `encoded` before compression.
std::expected<void, WorldError> insert_stamp_row(sql::Connection& conn, std::int64_t order, std::string_view domain,
                                           coords::BlockPos origin, std::uint64_t progress, std::int64_t kind,
                                           const std::vector<std::uint8_t>& encoded) {
  // The whole encoded source is compressed as one frame; a failure is reported as a SqlError with
  // SQLITE_ERROR, so callers see a single error type.
  auto blob = zstd::compress(encoded);
  if (!blob) {
    return std::unexpected(sql_error(
        sql::SqlError(SQLITE_ERROR, fmt::format("could not compress stamp {}: {}", order, blob.error().message()))));
  }
  // A cached statement is reused across calls, and bind_all fills ?1 to ?8 in column order.
  auto cached = conn.prepare_cached(STAMP_INSERT);
  if (!cached) return std::unexpected(sql_error(cached.error()));
  sql::Statement* stmt = &**cached;
  // Progress is stored as a signed 64-bit value; load_stamps skips any row whose progress reads as
  // negative.
  if (auto b = stmt->bind_all(order, domain, origin.x, origin.y, origin.z, kind, *blob,
                              static_cast<std::int64_t>(progress));
      !b) {
    return std::unexpected(sql_error(b.error()));
  }
  if (auto n = stmt->execute(); !n) return std::unexpected(sql_error(n.error()));
  return {};
}

}  // namespace

// The kind column is chosen by the overload: a plan is stored as its plan blob.
std::expected<void, WorldError> WorldDb::insert_stamp(std::int64_t order, std::string_view domain,
                                                      coords::BlockPos origin, std::uint64_t progress,
                                                      const plan::Plan& source) {
  return insert_stamp_row(conn_, order, domain, origin, progress, STAMP_OF_PLAN, encode_plan(source));
}

// A schematic is stored as its names and blocks in the encode_stamp_blocks layout.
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

// Each row lands in exactly one list: skipped (bad seq or undecodable), elsewhere (refused by
// takes_room), over (past `most`) or stamps; with most 2 and rows 1, 2, 3 where row 2 is corrupt,
// row 1 loads, row 2 is skipped and row 3 is over.
std::expected<StampsRead, WorldError> WorldDb::load_stamps(
    std::size_t most, const std::function<bool(std::string_view domain)>& takes_room,
    std::optional<std::int64_t> from) {
  auto stmt = conn_.prepare(from ? STAMP_ROWS_FROM : STAMP_ROWS);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  if (from) {
    if (auto b = stmt->bind(1, *from); !b) return std::unexpected(sql_error(b.error()));
  }
  StampsRead read;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(sql_error(step.error()));
    if (!*step) break;
    auto order = row_reads::i64(*stmt, 0);
    if (!order) return std::unexpected(sql_error(order.error()));
    // Later stamps are numbered past every stored one: a number without room after it cannot
    // be resumed.
    if (*order < 1 || *order > MAX_STAMP_SEQ) {
      read.skipped.emplace_back(*order, fmt::format("seq {} is out of range", *order));
      continue;
    }
    // An empty takes_room accepts every domain.
    if (takes_room) {
      // A domain that cannot be read is the row's fault, named below as for any other.
      if (auto domain = row_reads::text(*stmt, 1); domain && !takes_room(*domain)) {
        read.elsewhere.emplace_back(*order, std::move(*domain));
        continue;
      }
    }
    if (read.decoded >= most) {
      read.over.push_back(*order);
      continue;
    }
    // A row counts toward `most` before it decodes, so corrupt rows use up the limit too.
    ++read.decoded;
    auto row = [&]() -> std::expected<StampRow, std::string> {
      StampRow r;
      r.order = *order;
      auto domain = row_reads::text(*stmt, 1);
      if (!domain) return std::unexpected(domain.error().message());
      r.domain = std::move(*domain);
      std::int32_t* axes[] = {&r.origin.x, &r.origin.y, &r.origin.z};
      for (int c = 0; c < 3; ++c) {
        auto v = row_reads::i64(*stmt, 2 + c);
        if (!v) return std::unexpected(v.error().message());
        // Each origin axis must fit in 32 bits, or the row is skipped.
        if (!std::in_range<std::int32_t>(*v)) return std::unexpected(fmt::format("origin {} is out of range", *v));
        *axes[c] = static_cast<std::int32_t>(*v);
      }
      auto kind = row_reads::i64(*stmt, 5);
      if (!kind) return std::unexpected(kind.error().message());
      auto blob = row_reads::blob(*stmt, 6);
      if (!blob) return std::unexpected(blob.error().message());
      // Counts the stored blob's size for every row that reaches this point, even if a later field
      // fails.
      read.decoded_bytes += blob->size();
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
