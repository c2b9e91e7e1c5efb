/*
 * Keeps the resident world, one `Space` per domain, on top of a `WorldDb`. A chunk request looks
 * in memory first, then in the database, then asks a `ChunkSource`. Generated or edited chunks are
 * put on the domain's dirty list, and `unload` will not drop a chunk on that list. Generated fluid
 * is written at adoption or queued and later written in batches, and a queued layer is kept in
 * memory until `load_fluid` asks for it. Every database call is timed into `calls_` under a fixed
 * label. The world seed is saved on the first open and read back on each later open.
 */
#include "server/world/world.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/log.hpp"
#include "server/world/log_target.hpp"

namespace vossik_server::world {

namespace log = vossik_core::log;
namespace block = vossik_core::block;
using vossik_core::chunk::Chunk;
using vossik_core::fluid::layer::FluidLayer;
using vossik_core::persist::WorldDb;

namespace {
// Meta key holding the seed as 8 little-endian bytes, written by `open` and read by `stored_seed`.
constexpr std::string_view WORLD_SEED = "world_seed";

// The block's 27 cells: an absent block is air throughout.
block::Cells cells_of(const Chunk& chunk, BlockPos pos) {
  auto view = chunk.get_block(pos);
  if (!view) return block::Cells{};
  return view->cells();
}

}  // namespace

std::string EditError::message() const {
  switch (kind) {
    case Kind::Unreachable: return fmt::format("could not reach the chunk holding {}", pos);
    case Kind::UnregisteredMaterial: return fmt::format("material id {} is not registered on this server", material);
    case Kind::OutsideWorld: return "position is outside the world";
  }
  return "edit error";
}

// There are three outcomes: the database error, an empty optional when no seed has been saved yet,
// or the decoded seed. A stored value of any length other than 8 is refused rather than read.
std::expected<std::optional<std::uint64_t>, WorldError> World::stored_seed(WorldDb& db) {
  auto stored = db.meta(WORLD_SEED);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<std::uint64_t>{};
  if ((*stored)->size() != 8) {
    return std::unexpected(WorldError::sql(std::make_shared<const vossik_core::MessageError>(fmt::format(
        "the stored `world_seed` holds {} bytes, and a seed holds 8; the world is not run on another seed, which "
        "would generate terrain that does not meet its stored chunks",
        (*stored)->size()))));
  }
  std::uint64_t kept = 0;
  // Byte i fills bits 8i to 8i+7. For example, a first byte of 0x01 and a second of 0x02 give
  // 0x0201.
  for (std::size_t i = 0; i < 8; ++i) kept |= std::uint64_t{(**stored)[i]} << (8 * i);
  return std::optional<std::uint64_t>{kept};
}

// A saved seed overrides `seed`, so reopening with another seed still generates terrain that
// matches the stored chunks. Without a saved seed, `seed` is written in the same byte order before
// the world is built.
std::expected<World, WorldError> World::open(WorldDb db, std::uint64_t seed) {
  auto stored = stored_seed(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    seed = **stored;
  } else {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    if (auto written = db.set_meta(WORLD_SEED, bytes); !written) return std::unexpected(std::move(written.error()));
  }
  World world(std::move(db), seed);
  // The checkpointer must use `world.db_`, because `db` has already been moved into the world.
  world.checkpointer_ = Checkpointer::start(world.db_.connection(), world.db_.path().string());
  return world;
}

// The first lookup of a domain creates an empty `Space`, so a domain can have a `Space` that holds
// no chunk.
Space& World::space_of(Spaces& spaces, std::string_view domain) {
  auto it = spaces.find(domain);
  if (it == spaces.end()) it = spaces.emplace(std::string(domain), Space{}).first;
  return it->second;
}

// Used for chunks that come from a source. Non-dry fluid is stored at once; if that write fails it
// is only logged, and the chunk is adopted all the same.
void World::adopt_into(WorldDb& db, sqlclock::CallLog& calls, Space& space, std::string_view domain, ChunkPos pos,
                       Chunk chunk, const FluidLayer& fluid) {
  // Only resident chunks are dirty (a dirty chunk is never unloaded), so this one is not.
  space.dirty.push_back(pos);
  if (!fluid.is_dry()) {
    auto stored =
        calls.timed(sqlclock::label::STORE_GENERATED_FLUID, [&] { return db.save_chunk_fluid_in(domain, pos, fluid); });
    if (!stored)
      log::error(TARGET, fmt::format("could not store generated fluid: {}", stored.error().message()), {{"pos", pos}});
  }
  space.resident_chunks.insert_or_assign(pos, std::move(chunk));
  space.arrived.push_back(pos);
}

std::expected<std::reference_wrapper<Chunk>, WorldError> World::chunk(std::string_view domain, ChunkPos pos,
                                                                      ChunkSource& source) {
  // Sparse and destroyed domains are refused before any `Space` is created for them.
  if (is_sparse(domain)) return std::unexpected(WorldError::no_voxels(std::string(domain)));
  if (is_destroyed(domain)) return std::unexpected(WorldError::destroyed(std::string(domain)));
  Space& space = space_of(spaces_, domain);
  if (auto it = space.resident_chunks.find(pos); it != space.resident_chunks.end()) return std::ref(it->second);
  auto loaded = calls_.timed(sqlclock::label::LOAD_CHUNK, [&] { return db_.load_chunk_in(domain, pos); });
  // A failed database read is returned as an error instead of falling through to generation, so a
  // stored chunk that cannot be read is never replaced by new terrain.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A chunk loaded from the database matches its stored row, so it is marked as arrived but not
  // dirty.
  if (*loaded) {
    auto [it, inserted] = space.resident_chunks.insert_or_assign(pos, std::move(**loaded));
    space.arrived.push_back(pos);
    return std::ref(it->second);
  }
  Generated made = source.generate_with_fluid(domain, pos, seed_);
  adopt_into(db_, calls_, space, domain, pos, std::move(made.chunk), made.fluid);
  // `adopt_into` has just inserted this position, so `at` finds it.
  return std::ref(space.resident_chunks.at(pos));
}

// Asks only the database: a chunk that was generated but not yet saved answers false here.
std::expected<bool, WorldError> World::is_stored(std::string_view domain, ChunkPos pos) {
  return calls_.timed(sqlclock::label::FIND_CHUNK, [&] { return db_.has_chunk_in(domain, pos); });
}

// Like `chunk`, but it never generates. The answer is true when the chunk is already resident or
// was loaded, and false when the database has no row for it.
std::expected<bool, WorldError> World::load_stored(std::string_view domain, ChunkPos pos) {
  if (is_sparse(domain)) return std::unexpected(WorldError::no_voxels(std::string(domain)));
  if (is_destroyed(domain)) return std::unexpected(WorldError::destroyed(std::string(domain)));
  Space& space = space_of(spaces_, domain);
  if (space.resident_chunks.contains(pos)) return true;
  auto loaded = calls_.timed(sqlclock::label::LOAD_CHUNK, [&] { return db_.load_chunk_in(domain, pos); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return false;
  space.resident_chunks.insert_or_assign(pos, std::move(**loaded));
  space.arrived.push_back(pos);
  return true;
}

// Takes a chunk generated elsewhere. An already resident chunk wins, and the new one is dropped.
std::expected<void, WorldError> World::adopt_generated(std::string_view domain, ChunkPos pos, Chunk chunk,
                                                       FluidLayer fluid) {
  if (is_sparse(domain)) return std::unexpected(WorldError::no_voxels(std::string(domain)));
  if (is_destroyed(domain)) return std::unexpected(WorldError::destroyed(std::string(domain)));
  Space& space = space_of(spaces_, domain);
  if (space.resident_chunks.contains(pos)) return {};
  // A layer the database would not give back unchanged is written now through `adopt_into`, so a
  // later load reads the database's own version.
  if (!fluid.is_dry() && !db_.loads_back_unchanged(fluid)) {
    // The database gives back another layer than this one: written now and read back.
    adopt_into(db_, calls_, space, domain, pos, std::move(chunk), fluid);
    return {};
  }
  space.dirty.push_back(pos);  // not resident, so not dirty
  // A dry layer is remembered as `nullopt`, so `load_fluid` can answer "no fluid" without a
  // database read.
  if (fluid.is_dry()) {
    space.adopted_fluid.insert_or_assign(pos, std::nullopt);
  } else {
    space.adopted_fluid.insert_or_assign(pos, fluid);
    space.fluid_to_store.emplace_back(pos, std::move(fluid));
  }
  space.resident_chunks.insert_or_assign(pos, std::move(chunk));
  space.arrived.push_back(pos);
  // The queue is written once it reaches `FLUID_STORE_BATCH` layers; smaller queues wait for an
  // explicit store or for `load_fluid`.
  if (space.fluid_to_store.size() >= FLUID_STORE_BATCH) store_adopted_fluid_in(domain, space);
  return {};
}

void World::store_adopted_fluid() {
  for (auto& [domain, space] : spaces_) store_adopted_fluid_in(domain, space);
}

void World::store_adopted_fluid_of(std::string_view domain) {
  if (auto s = spaces_.find(domain); s != spaces_.end()) store_adopted_fluid_in(domain, s->second);
}

// Writes a domain's queued fluid layers as one batch; if the batch fails, it falls back to writing
// each layer on its own.
void World::store_adopted_fluid_in(std::string_view domain, Space& space) {
  if (space.fluid_to_store.empty()) return;
  // The queue is emptied before writing, so no layer in it is queued a second time; `rows` points
  // into `waiting`, which outlives both writes.
  const auto waiting = std::exchange(space.fluid_to_store, {});
  std::vector<WorldDb::ChunkFluid> rows;
  rows.reserve(waiting.size());
  for (const auto& [pos, layer] : waiting) rows.push_back({pos, &layer});
  auto stored =
      calls_.timed(sqlclock::label::STORE_GENERATED_FLUID, [&] { return db_.save_chunk_fluid_batch_in(domain, rows); });
  if (stored) return;
  // Nothing of the batch was written; each layer on its own, so that one that cannot be
  // written keeps no other from the database.
  for (const auto& [pos, layer] : waiting) {
    auto one = calls_.timed(sqlclock::label::STORE_GENERATED_FLUID,
                            [&] { return db_.save_chunk_fluid_in(domain, pos, layer); });
    if (one) continue;
    log::error(TARGET, fmt::format("could not store generated fluid: {}", one.error().message()), {{"pos", pos}});
    // Not loaded yet: the first load reads the database, as after a failed write at adoption.
    space.adopted_fluid.erase(pos);
  }
}

// The path of an edit: find the target block, check the material, reach its chunk (loading or
// generating it), compare the block's cells before and after the write to count removed units,
// then mark the chunk dirty and edited.
std::expected<Applied, EditError> World::apply(std::string_view domain, const Edit& edit, ChunkSource& source) {
  struct Target {
    ChunkPos chunk;
    BlockPos block;
    std::uint16_t material;
  };
  const Target t = std::visit(
      [](const auto& e) -> Target {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, edit::Cell>) {
          return {e.pos.chunk(), e.pos.block(), e.material};
        } else {
          // An arithmetic shift by 4 divides by 16 rounding down, so x = -1 falls in chunk -1 and
          // x = 17 in chunk 1.
          return {ChunkPos{e.pos.x >> 4, e.pos.y >> 4, e.pos.z >> 4}, e.pos, e.material};
        }
      },
      edit);

  const auto& map = db_.material_map();
  // An identity material map accepts any id; any other map must give the id a world id.
  if (!map.is_identity() && !map.to_world(t.material)) {
    EditError e(EditError::Kind::UnregisteredMaterial);
    e.material = t.material;
    return std::unexpected(e);
  }

  auto reached = chunk(domain, t.chunk, source);
  if (!reached) {
    EditError e(EditError::Kind::Unreachable);
    e.pos = t.chunk;
    e.set_cause(vossik_core::share_error(std::move(reached.error())));
    return std::unexpected(e);
  }
  Chunk& c = reached->get();
  const block::Cells before = cells_of(c, t.block);

  // Checked before writing: a whole-block or partial edit of a block the chunk does not hold
  // writes nothing and fails as outside the world.
  const bool inside = c.get_block(t.block).has_value();
  // Masks to the coordinate inside the chunk, so -1 gives 15 and 17 gives 1.
  const auto local = [](std::int32_t v) { return static_cast<std::uint32_t>(v & 15); };
  bool written = std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, edit::Cell>) {
          // A cell edit succeeds only when `set_subnode` answers a value; otherwise the edit fails
          // as outside the world.
          return c.set_subnode(e.pos, e.material).has_value();
        } else {
          if (!inside) return false;
          block::BlockValue value = block::Whole{e.material};
          if constexpr (std::is_same_v<E, edit::Partial>) {
            // Bits past the 27 cells name no cell; only the cells' bits are written.
            const std::uint32_t mask = e.mask & block::FULL_MASK;
            // A mask that covers every cell is written as a whole block, so a partial value only
            // ever holds a strict subset of the cells.
            if (mask != block::FULL_MASK) value = block::Partial{e.material, mask};
          }
          c.set_block_local(local(e.pos.x), local(e.pos.y), local(e.pos.z), value);
          return true;
        }
      },
      edit);
  if (!written) return std::unexpected(EditError(EditError::Kind::OutsideWorld));

  const block::Cells after = cells_of(c, t.block);
  Applied applied{t.chunk, vossik_core::inventory::removed_units(before, after)};
  Space& space = space_of(spaces_, domain);
  // The dirty list is kept free of duplicates, because `unload` and `is_dirty` search it linearly.
  if (std::ranges::find(space.dirty, t.chunk) == space.dirty.end()) space.dirty.push_back(t.chunk);
  space.edited.insert(t.chunk);
  return applied;
}

// Reaching the block may load or generate its chunk, just as `chunk` does.
std::expected<block::Cells, WorldError> World::block_cells(std::string_view domain, BlockPos block,
                                                           ChunkSource& source) {
  auto reached = chunk(domain, ChunkPos{block.x >> 4, block.y >> 4, block.z >> 4}, source);
  if (!reached) return std::unexpected(std::move(reached.error()));
  return cells_of(reached->get(), block);
}

// Looks only in memory: null for an unknown domain or a chunk that is not resident; the database
// is never read.
const Chunk* World::resident(std::string_view domain, ChunkPos pos) const {
  auto s = spaces_.find(domain);
  if (s == spaces_.end()) return nullptr;
  auto it = s->second.resident_chunks.find(pos);
  return it == s->second.resident_chunks.end() ? nullptr : &it->second;
}

// Lists every domain that has a `Space`, including domains whose `Space` holds no chunks now.
std::vector<std::string> World::resident_domains() const {
  std::vector<std::string> ids;
  ids.reserve(spaces_.size());
  for (const auto& [id, space] : spaces_) ids.push_back(id);
  return ids;
}

std::vector<ChunkPos> World::resident_positions(std::string_view domain) const {
  std::vector<ChunkPos> out;
  auto s = spaces_.find(domain);
  if (s == spaces_.end()) return out;
  out.reserve(s->second.resident_chunks.size());
  for (const auto& [pos, c] : s->second.resident_chunks) out.push_back(pos);
  // Sorted by x, then y, then z, so callers get a fixed order whatever order the map keeps.
  std::ranges::sort(out, [](ChunkPos a, ChunkPos b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
  return out;
}

// A dirty chunk is never dropped. When a chunk is dropped, its arrival, edit and kept-fluid
// entries go with it.
bool World::unload(std::string_view domain, ChunkPos pos) {
  auto s = spaces_.find(domain);
  if (s == spaces_.end()) return false;
  Space& space = s->second;
  if (std::ranges::find(space.dirty, pos) != space.dirty.end()) return false;
  if (space.resident_chunks.erase(pos) == 0) return false;
  std::erase(space.arrived, pos);
  space.edited.erase(pos);
  space.adopted_fluid.erase(pos);
  return true;
}

// The destroyed mark is lifted only after the rows are deleted; if the delete fails, the domain
// stays refused by `chunk`, `load_stored` and `adopt_generated`.
std::expected<void, WorldError> World::forget_domain(std::string_view domain) {
  drop_domain(domain);
  auto deleted = delete_domain_rows(domain);
  if (deleted) domains_removed({std::string(domain)});
  return deleted;
}

// Erasing the `Space` discards its dirty chunks and queued fluid without writing them.
void World::drop_domain(std::string_view domain) {
  if (auto s = spaces_.find(domain); s != spaces_.end()) spaces_.erase(s);
  destroyed_.emplace(domain);
}

// Lifts the destroyed mark from each id; ids that carry no mark are ignored.
void World::domains_removed(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (auto it = destroyed_.find(id); it != destroyed_.end()) destroyed_.erase(it);
  }
}

std::expected<void, WorldError> World::delete_domain_rows(std::string_view domain) {
  return calls_.timed(sqlclock::label::REMOVE_DOMAIN, [&] { return db_.remove_domain(domain); });
}

// A kept layer is handed over once (`extract` removes it). Otherwise the domain's queue is written
// first, so the database read sees layers that were still waiting.
std::expected<std::optional<FluidLayer>, WorldError> World::load_fluid(std::string_view domain, ChunkPos pos) {
  if (auto s = spaces_.find(domain); s != spaces_.end()) {
    if (auto kept = s->second.adopted_fluid.extract(pos)) return std::move(kept.mapped());
    store_adopted_fluid_in(domain, s->second);
  }
  return calls_.timed(sqlclock::label::LOAD_FLUID, [&] { return db_.load_chunk_fluid_in(domain, pos); });
}

// A domain without a `Space` has no dirty chunks.
bool World::is_dirty(std::string_view domain, ChunkPos pos) const {
  auto s = spaces_.find(domain);
  return s != spaces_.end() && std::ranges::find(s->second.dirty, pos) != s->second.dirty.end();
}

}  // namespace vossik_server::world
