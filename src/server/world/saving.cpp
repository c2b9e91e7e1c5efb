// Dirty saving and level-of-detail summaries of the resident world.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <functional>
#include <map>
#include <thread>

#include "core/lod.hpp"
#include "core/log.hpp"
#include "server/world/log_target.hpp"
#include "server/world/world.hpp"

namespace vossik_server::world {

namespace log = vossik_core::log;
using vossik_core::chunk::Chunk;
using vossik_core::fluid::layer::FluidLayer;
using vossik_core::persist::WorldDb;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Below this many chunks a batch is encoded on the calling thread alone.
constexpr std::size_t SPREAD_FROM = 8;
// Caps the helpers a pool is built with: with 8 reported cores the pool gets min(3, 7) = 3
// helpers, and with 2 cores it gets 1.
constexpr unsigned MAX_HELPERS = 3;

}  // namespace

// Encoding reads only the chunks and the world's material map (compression contexts are per
// thread), so a large batch is shared among the encode helpers; the bytes and their order are
// those of encoding one by one, and the first failure in batch order is answered.
std::expected<void, WorldError> World::encode_batch(std::string_view domain, std::span<const ChunkPos> positions,
                                                    std::span<const Chunk* const> chunks,
                                                    std::vector<WorldDb::ChunkBlob>& blobs) {
  // One slot per position, so each result lands at its batch index whichever thread encodes it,
  // and the results are read back in batch order afterwards.
  const std::size_t n = positions.size();
  std::vector<std::optional<std::expected<Bytes, WorldError>>> done(n);
  // The lambda calls encode through a const reference to the database, so helpers share it only
  // through its const interface.
  const WorldDb& db = db_;
  const std::function<void(std::size_t)> encode_one = [&](std::size_t i) {
    done[i] = db.encode(domain, positions[i], *chunks[i]);
  };
  // The pool is built lazily by the first batch large enough to be spread, then kept in
  // `encoders_` for every later batch; small batches never create it.
  if (n >= SPREAD_FROM && !encoders_) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    encoders_ = std::make_unique<EncodePool>(std::min(MAX_HELPERS, cores - 1));
  }
  // A batch of 5 runs the loop below on this thread; a batch of 32 is handed to the pool.
  if (n >= SPREAD_FROM) {
    encoders_->run(n, encode_one);
  } else {
    for (std::size_t i = 0; i < n; ++i) encode_one(i);
  }
  blobs.reserve(n);
  // Walks in batch order, so if positions 5, 15 and 25 all fail, the error of 5 is answered; blobs
  // pushed before the failure stay in the caller's vector, which write_batch discards with its
  // local.
  for (std::size_t i = 0; i < n; ++i) {
    // Every slot is read here, so the pool's run must have called encode_one for each index before
    // returning.
    if (!*done[i]) return std::unexpected(std::move(done[i]->error()));
    blobs.push_back({positions[i], std::move(**done[i])});
  }
  return {};
}

// Resolves positions to resident chunks, encodes and stores them as one database step, and records
// the call's time whether it succeeds or fails. On failure the kept positions go back to the end
// of `dirty`; on success their edited marks are cleared and, while tracking, each write is
// recorded. Answers how many chunks were written.
std::expected<std::size_t, WorldError> World::write_batch(const std::string& domain, Space& space,
                                                          std::span<const ChunkPos> batch) {
  std::vector<const Chunk*> chunks;
  std::vector<ChunkPos> kept;
  chunks.reserve(batch.size());
  kept.reserve(batch.size());
  for (ChunkPos pos : batch) {
    auto it = space.resident_chunks.find(pos);
    // An evicted position is logged and dropped, not requeued, so it is forgotten after this one
    // warning.
    if (it == space.resident_chunks.end()) {
      log::warn(TARGET, "a dirty chunk was evicted before it could be saved", {{"domain", domain}, {"pos", pos}});
      continue;
    }
    chunks.push_back(&it->second);
    kept.push_back(pos);
  }
  // When every position was evicted, nothing is encoded, stored or timed.
  if (kept.empty()) return 0;

  const auto start = sqlclock::Clock::now();
  // An immediately invoked lambda, so an early return from the encode step leaves only the lambda
  // and the timing below is still recorded.
  auto written = [&]() -> std::expected<std::size_t, WorldError> {
    std::vector<WorldDb::ChunkBlob> blobs;
    VOSSIK_TRY_VOID(encode_batch(domain, kept, chunks, blobs));
    // The rows, the stale summaries' deletes, the rollback of a failure and the world's count
    // of summary rows are all the database's own step.
    auto saved = db_.save_chunk_blobs_in(domain, blobs);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return kept.size();
  }();
  calls_.record(sqlclock::label::SAVE_CHUNK_BATCH, start, sqlclock::CallLog::since(start));

  if (!written) {
    log::warn(TARGET, fmt::format("could not save {} chunks: {}", kept.size(), written.error().message()),
              {{"domain", domain}});
    // The whole kept batch is appended after whatever is still waiting, so those waiting positions
    // are tried first next time; evicted positions are not among them.
    space.dirty.insert(space.dirty.end(), kept.begin(), kept.end());
    // The failure flag is only kept while writes are being tracked.
    if (tracked_) writes_failed_ = true;
    return written;
  }
  for (ChunkPos pos : kept) {
    // Whether the position was edited is remembered with the write so put_back_writes can restore
    // the mark.
    const bool edited = space.edited.erase(pos) > 0;
    if (tracked_) tracked_->push_back({domain, pos, edited});
  }
  return written;
}

// Writes only dirty positions that are also marked edited, domain by domain, in slices of
// SAVE_BATCH; dirty positions not edited stay queued in their order. Answers the number written.
std::size_t World::save_edited() {
  store_adopted_fluid();
  std::size_t written = 0;
  for (auto& [domain, space] : spaces_) {
    if (space.edited.empty()) continue;
    std::vector<ChunkPos> batch;
    // erase_if keeps the order of the positions that stay, and the batch takes the edited ones in
    // dirty order.
    std::erase_if(space.dirty, [&](ChunkPos pos) {
      if (!space.edited.contains(pos)) return false;
      batch.push_back(pos);
      return true;
    });
    for (std::size_t at = 0; at < batch.size(); at += SAVE_BATCH) {
      const std::size_t n = std::min(SAVE_BATCH, batch.size() - at);
      // A failed slice has already been put back by write_batch, so only the count of written
      // chunks matters here.
      if (auto done = write_batch(domain, space, std::span<const ChunkPos>(batch).subspan(at, n))) written += *done;
      if (stopped_by_failure()) {
        // With 70 edited and batches of 32, a stop after the first slice appends the 38 untried
        // positions after the 32 just requeued; later domains are not visited.
        space.dirty.insert(space.dirty.end(), batch.begin() + static_cast<std::ptrdiff_t>(at + n), batch.end());
        return written;
      }
    }
  }
  return written;
}

// Batches nest through a counter; only the last one to end flushes the staged summaries.
World::SummaryBatch::~SummaryBatch() {
  if (--world_->summary_batches_ == 0) world_->store_batched_summaries();
}

// A no-op when nothing is staged; a failed store is logged, not returned.
void World::store_batched_summaries() {
  if (!db_.has_staged_summaries()) return;
  auto stored = calls_.timed(sqlclock::label::SAVE_SUMMARIES, [&] { return db_.store_staged_summaries(); });
  if (!stored) log::warn(TARGET, fmt::format("could not store summaries: {}", stored.error().message()));
}

// Flushes staged summaries, then writes every dirty position of every domain in slices, carrying
// on past failures unless stopped_by_failure says to stop; answers the first failure.
std::expected<void, WorldError> World::save_all() {
  store_batched_summaries();
  store_adopted_fluid();
  std::optional<WorldError> first_failure;
  for (auto& [domain, space] : spaces_) {
    std::vector<ChunkPos> all = std::move(space.dirty);
    // Clearing gives the moved-from list a known empty state, since write_batch appends failed
    // slices to it.
    space.dirty.clear();
    for (std::size_t at = 0; at < all.size(); at += SAVE_BATCH) {
      const std::size_t n = std::min(SAVE_BATCH, all.size() - at);
      auto done = write_batch(domain, space, std::span<const ChunkPos>(all).subspan(at, n));
      if (!done && !first_failure) first_failure = std::move(done.error());
      // With 100 positions in slices of 32, 32, 32 and 4 and the second failing, the loop goes on
      // unless stopped and writes 68.
      if (first_failure && stopped_by_failure()) {
        // The slices not yet tried go back after the failed one; the domains after this one keep
        // their dirty lists untouched.
        space.dirty.insert(space.dirty.end(), all.begin() + static_cast<std::ptrdiff_t>(at + n), all.end());
        return std::unexpected(std::move(*first_failure));
      }
    }
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

// Starts an empty record of writes and clears the failure flag, so a later put_back_writes sees
// only writes made from here.
void World::track_writes() {
  tracked_.emplace();
  writes_failed_ = false;
}

void World::forget_writes() { tracked_.reset(); }

// Drops every pending write and edited mark in all domains; the error log only appears when
// something was dropped.
void World::abandon_unsaved() {
  std::size_t dropped = 0;
  for (auto& [domain, space] : spaces_) {
    dropped += space.dirty.size();
    space.dirty.clear();
    space.edited.clear();
  }
  if (dropped > 0) log::error(TARGET, "closing without the chunks of a moment that could not be saved whole",
                              {{"chunks", dropped}});
}

// Only a position already queued is marked edited; an unknown domain or a clean position is
// ignored, so this never queues a write by itself.
void World::write_with_next_save(std::string_view domain, ChunkPos pos) {
  auto it = spaces_.find(domain);
  if (it == spaces_.end()) return;
  Space& space = it->second;
  if (std::ranges::find(space.dirty, pos) != space.dirty.end()) space.edited.insert(pos);
}

// Requeues each tracked write whose chunk is still resident, restoring its edited mark. Positions
// are grouped per domain so each domain gets one insert at the front of `dirty`, in recorded
// order, ahead of positions that became dirty later; positions already queued are not duplicated.
// Tracking ends afterwards.
void World::put_back_writes() {
  if (!tracked_) return;
  std::map<std::string, std::vector<ChunkPos>, std::less<>> back;
  for (const Written& w : *tracked_) {
    auto it = spaces_.find(w.domain);
    if (it == spaces_.end() || !it->second.resident_chunks.contains(w.pos)) continue;
    Space& space = it->second;
    if (w.edited) space.edited.insert(w.pos);
    if (std::ranges::find(space.dirty, w.pos) == space.dirty.end()) back[w.domain].push_back(w.pos);
  }
  for (auto& [domain, positions] : back) {
    Space& space = space_of(spaces_, domain);
    space.dirty.insert(space.dirty.begin(), positions.begin(), positions.end());
  }
  tracked_.reset();
}

// Gives each domain with dirty positions at most one batch of its oldest SAVE_BATCH positions,
// stopping once something was written and the budget has run out, or on a failure stop. Answers
// written and still waiting.
std::pair<std::size_t, std::size_t> World::save_dirty_within(std::chrono::nanoseconds budget) {
  const auto start = sqlclock::Clock::now();
  store_adopted_fluid();
  std::size_t written = 0;
  std::size_t left = 0;
  std::size_t tried = 0;
  std::size_t failed = 0;
  for (auto& [domain, space] : spaces_) {
    if (space.dirty.empty()) continue;
    // Requiring `written > 0` means a zero budget still writes one batch; a failed batch writes
    // nothing, so the next domain still gets its turn.
    if (stopped_by_failure() || (written > 0 && sqlclock::CallLog::since(start) >= budget)) {
      left += space.dirty.size();
      continue;
    }
    std::vector<ChunkPos> batch = std::move(space.dirty);
    space.dirty.clear();
    if (batch.size() > SAVE_BATCH) {
      // With 70 dirty, positions 32..69 stay queued and 0..31 are tried, so 38 are counted as
      // left.
      space.dirty.assign(batch.begin() + SAVE_BATCH, batch.end());
      batch.resize(SAVE_BATCH);
      left += space.dirty.size();
    }
    // After a failure, the growth of `dirty` beyond this count is the requeued batch: 8 waiting
    // plus 32 requeued gives 40 - 8 = 32 added to `left`.
    const std::size_t waiting = space.dirty.size();
    auto done = write_batch(domain, space, batch);
    ++tried;
    if (done) {
      written += *done;
    } else {
      // write_batch put the batch back at the end of `dirty`.
      left += space.dirty.size() - waiting;
      ++failed;
    }
  }
  // False when no batch was tried at all, so an idle call never reports that every batch failed.
  every_batch_failed_ = tried > 0 && failed == tried;
  return {written, left};
}

std::expected<void, WorldError> World::close(World&& closing) {
  // The world is moved into a local so it is destroyed when close returns, whatever the result.
  World world = std::move(closing);
  // Nothing checkpoints behind the last save; the connection does it itself from here on.
  world.checkpointer_.reset();
  auto saved = world.save_all();
  // The checkpoint is attempted even after a failed save; the save's failure is answered ahead of
  // the checkpoint's result.
  auto checkpoint = world.db_.checkpoint_passive();
  if (!saved) return saved;
  return checkpoint;
}

// Builds one summary per level from the chunk and its fluid and encodes each with its level. With
// a non-identity map every cell becomes a world id, and a cell with none becomes 1, so an unmapped
// material summarises like material 1.
SummaryChain World::encode_chain(const Chunk& chunk, const FluidLayer& fluid, const vossik_core::fluid::Fluids& fluids,
                                 const vossik_core::persist::MaterialMap& map) {
  auto summaries = vossik_core::lod::Summary::chain_wet(chunk, fluid, fluids);
  SummaryChain chain;
  chain.reserve(summaries.size());
  for (auto& s : summaries) {
    if (!map.is_identity()) {
      for (auto& cell : s.cells) cell = map.to_world(cell).value_or(1);
    }
    chain.emplace_back(s.level, vossik_core::lod::codec::encode(s));
  }
  return chain;
}

// Checks the level (1..5) and the domain's kind before any database access. A clean position
// answers its stored summary; otherwise the chunk, resident or loaded, is summarised with its
// stored fluid and adopted. An empty optional means there is nothing stored to summarise.
std::expected<std::optional<Bytes>, WorldError> World::summary_stored(std::string_view domain, std::uint8_t level,
                                                                      ChunkPos pos) {
  if (level < vossik_core::lod::MIN_LEVEL || level > vossik_core::lod::MAX_LEVEL)
    return std::unexpected(WorldError::no_such_level(level));
  if (is_sparse(domain)) return std::unexpected(WorldError::no_voxels(std::string(domain)));
  store_adopted_fluid_of(domain);
  // A dirty position's resident chunk holds unsaved changes, so its summary is always rebuilt
  // rather than read.
  if (!is_dirty(domain, pos)) {
    auto stored = calls_.timed(sqlclock::label::LOAD_SUMMARY, [&] { return db_.load_summary(domain, level, pos); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(*stored);
  }
  auto fluid = calls_.timed(sqlclock::label::LOAD_FLUID, [&] { return db_.load_chunk_fluid_in(domain, pos); });
  if (!fluid) return std::unexpected(std::move(fluid.error()));
  // A position with no stored fluid is summarised with an empty layer.
  const FluidLayer layer = fluid->value_or(FluidLayer{});

  SummaryChain chain;
  if (const Chunk* held = resident(domain, pos)) {
    chain = encode_chain(*held, layer, fluids_, db_.material_map());
  } else {
    auto loaded = calls_.timed(sqlclock::label::LOAD_CHUNK, [&] { return db_.load_chunk_in(domain, pos); });
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Neither resident nor stored is not an error: the empty answer lets the caller generate.
    if (!*loaded) return std::optional<Bytes>{};
    chain = encode_chain(**loaded, layer, fluids_, db_.material_map());
  }
  auto blob = adopt_summaries(domain, level, pos, chain);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return std::move(*blob);
}

// Falls back to generating the terrain when nothing is stored; the generated chunk is summarised
// but never made resident or written as a chunk.
std::expected<Bytes, WorldError> World::summary(std::string_view domain, std::uint8_t level, ChunkPos pos,
                                                ChunkSource& source) {
  auto stored = summary_stored(domain, level, pos);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return std::move(**stored);
  Generated made = source.generate_with_fluid(domain, pos, seed_);
  return adopt_summaries(domain, level, pos, encode_chain(made.chunk, made.fluid, fluids_, db_.material_map()));
}

// Picks the blob for the level. For a dirty position it is returned without storing; inside a
// summary batch the chain is staged; otherwise the chain is saved at once and a failed save is
// answered as an error even though the blob exists.
std::expected<Bytes, WorldError> World::adopt_summaries(std::string_view domain, std::uint8_t level, ChunkPos pos,
                                                        const SummaryChain& chain) {
  auto entry = std::ranges::find_if(chain, [&](const auto& e) { return e.first == level; });
  if (entry == chain.end()) return std::unexpected(WorldError::no_such_level(level));
  if (is_dirty(domain, pos)) return entry->second;
  if (summary_batches_ > 0) {
    db_.stage_summaries(domain, pos, chain);
    return entry->second;
  }
  auto saved = calls_.timed(sqlclock::label::SAVE_SUMMARIES, [&] { return db_.save_summaries(domain, pos, chain); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return entry->second;
}

}  // namespace vossik_server::world
