/*
 * Fluid contents of the world are held as one sparse layer of per-block fluid states per chunk,
 * while the solver moves fluid between blocks. `Wet` is a short-lived view over those layers, the
 * material rules and a chunk map. It answers the solver's questions about fluid, occupancy,
 * absorbency and washing away, using one-entry caches for the last chunk and layer looked up.
 * `Fluidics` owns the layers and several chunk sets: `loaded_` (a stored layer was taken in),
 * `dirty_` (changed by direct edits) and `moved_` (changed by flow), plus flows from direct edits
 * waiting to be reported. Chunks arrive through `chunk_loaded`, `tick` runs the solver and reports
 * flows, and `take_dirty`, `take_moved` and `unload` hand layers back for saving.
 */
#include "server/fluid/fluidics.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "server/world/world.hpp"

namespace vossik_server::fluid {

namespace block = vossik_core::block;
namespace solver = vossik_core::fluid::solver;
using vossik_core::fluid::is_wet;
using vossik_core::fluid::MAX_VOLUME;
using vossik_core::fluid::state_id;
using vossik_core::fluid::state_volume;
using vossik_core::material::AIR;

namespace {

bool listed(const std::vector<MaterialId>& list, MaterialId m) {
  // A one-element list is compared directly. Longer lists go through `binary_search`, so they must
  // be sorted ascending.
  if (list.size() == 1) return list.front() == m;
  return std::binary_search(list.begin(), list.end(), m);
}

// This shared empty list is what an unset material list reads as.
const std::vector<MaterialId> NO_MATERIALS;

const std::vector<MaterialId>& or_none(const MaterialList& list) { return list ? *list : NO_MATERIALS; }

}  // namespace

// ---- Wet ----

const Chunk* Wet::chunk_of(BlockPos pos) const {
  // Without a chunk map every block reads as not present.
  if (chunks_ == nullptr) return nullptr;
  const ChunkPos c = pos.chunk();
  // The cache holds misses too, storing null, so repeated lookups in an absent chunk skip the map
  // search.
  if (last_chunk_ && last_chunk_->first == c) return last_chunk_->second;
  auto it = chunks_->find(c);
  const Chunk* found = it == chunks_->end() ? nullptr : &it->second;
  last_chunk_.emplace(c, found);
  return found;
}

FluidLayer* Wet::layer_of(ChunkPos c) const {
  // This cache also remembers misses. Any code that adds or removes a layer must refresh it, as
  // `set_fluid` does.
  if (last_layer_ && last_layer_->first == c) return last_layer_->second;
  auto it = layers_.find(c);
  FluidLayer* found = it == layers_.end() ? nullptr : &it->second;
  last_layer_.emplace(c, found);
  return found;
}

std::uint32_t Wet::absorbency(BlockPos pos, FluidId fluid) const {
  // With no absorb rules at all, the block lookup is skipped entirely.
  if (absorbs_.empty()) return 0;
  const Chunk* chunk = chunk_of(pos);
  if (chunk == nullptr) return 0;
  const block::BlockView view = chunk->get_block_index(pos.local_index());
  MaterialId m = AIR;
  if (const auto* whole = std::get_if<block::Whole>(&view)) {
    m = whole->material;
  } else if (const auto* partial = std::get_if<block::Partial>(&view)) {
    m = partial->material;
  } else {
    // Mixed blocks never absorb.
    return 0;
  }
  // `absorbs_` is indexed by material id. Ids past its end, or with an empty entry, absorb
  // nothing.
  if (m >= absorbs_.size() || !absorbs_[m]) return 0;
  const AbsorbRule& rule = *absorbs_[m];
  // A rule restricted by `only` absorbs just that one fluid and returns 0 for every other.
  if (rule.only && *rule.only != fluid) return 0;
  return rule.rate;
}

bool Wet::washes_away(BlockPos pos) const {
  if (washes_.empty()) return false;
  const Chunk* chunk = chunk_of(pos);
  if (chunk == nullptr) return false;
  const block::BlockView view = chunk->get_block_index(pos.local_index());
  if (const auto* whole = std::get_if<block::Whole>(&view)) {
    return whole->material != AIR && listed(washes_, whole->material);
  }
  if (const auto* partial = std::get_if<block::Partial>(&view)) {
    // A partial block washes away only if its mask overlaps `FULL_MASK` and its material is
    // listed.
    return partial->material != AIR && (partial->mask & block::FULL_MASK) != 0 && listed(washes_, partial->material);
  }
  // A mixed block washes away only when every non-air cell is listed and there is at least one
  // such cell. An all-air mixed block therefore returns false.
  const auto& cells = *std::get<block::MixedView>(view).cells;
  bool any = false;
  for (const MaterialId m : cells) {
    if (m == AIR) continue;
    if (!listed(washes_, m)) return false;
    any = true;
  }
  return any;
}

Fluid Wet::fluid(BlockPos pos) const {
  const FluidLayer* layer = layer_of(pos.chunk());
  // Chunks without a layer are dry, so they read as `Fluid{0}`.
  return layer == nullptr ? Fluid{0} : layer->get(pos.local_index());
}

std::optional<std::uint32_t> Wet::occupancy(BlockPos pos) const {
  const Chunk* chunk = chunk_of(pos);
  // An absent chunk gives no value, which callers treat differently from an occupancy of 0.
  if (chunk == nullptr) return std::nullopt;
  // A cell is solid when it is not air and not listed as passable. With an empty passable list,
  // every non-air material counts as solid.
  const auto solid = [&](MaterialId m) { return m != AIR && (passable_.empty() || !listed(passable_, m)); };
  const block::BlockView view = chunk->get_block_index(pos.local_index());
  // A solid whole block fills `MAX_VOLUME`, a solid partial block counts the cells in its mask,
  // and a mixed block counts its solid cells one by one.
  if (const auto* whole = std::get_if<block::Whole>(&view)) return solid(whole->material) ? MAX_VOLUME : 0u;
  if (const auto* partial = std::get_if<block::Partial>(&view)) {
    return solid(partial->material) ? block::mask_cells(partial->mask) : 0u;
  }
  std::uint32_t n = 0;
  for (const MaterialId m : *std::get<block::MixedView>(view).cells) n += solid(m) ? 1u : 0u;
  return n;
}

void Wet::set_fluid(BlockPos pos, Fluid state) {
  const ChunkPos c = pos.chunk();
  FluidLayer* layer = layer_of(c);
  if (layer == nullptr) {
    // Writing a dry state where no layer exists changes nothing, so no empty layer is ever
    // created.
    if (!is_wet(state)) return;
    layer = &layers_.emplace(c, FluidLayer{}).first->second;
    // The new layer replaces the cached miss for this chunk.
    last_layer_.emplace(c, layer);
  }
  layer->set(static_cast<std::uint32_t>(pos.x), static_cast<std::uint32_t>(pos.y), static_cast<std::uint32_t>(pos.z),
             state);
  // A layer that has become fully dry is dropped, and the cache records the miss so it never
  // points at the erased entry.
  if (layer->is_dry()) {
    layers_.erase(c);
    last_layer_.emplace(c, nullptr);
  }
}

// ---- Fluidics ----

Fluidics::Fluidics() : tunings_(solver::Tunings::uniform(solver::Tuning{})) {}

Fluidics::Fluidics(vossik_core::fluid::Fluids fluids)
    : fluids_(std::move(fluids)), tunings_(solver::Tunings::of(fluids_)) {
  // Fluid ids are 1-based, so entry i is id i + 1. Any non-placeholder fluid with a light falloff
  // sets `any_falloff_`.
  for (std::size_t i = 0; i < fluids_.entries().size(); ++i) {
    const auto id = static_cast<FluidId>(i + 1);
    if (!fluids_.is_placeholder(id) && fluids_.entries()[i].light_falloff > 0) any_falloff_ = true;
  }
}

void Fluidics::set_materials(Absorbs absorbs, MaterialList passable, MaterialList washes_away) {
  absorbs_ = std::move(absorbs);
  passable_ = std::move(passable);
  washes_away_ = std::move(washes_away);
}

Wet Fluidics::wet(const Chunks* chunks) {
  // The view borrows this object's layers and rule lists, with empty lists standing in for unset
  // ones.
  return Wet(layers_, absorbs_, or_none(passable_), or_none(washes_away_), chunks);
}

Fluid Fluidics::at(BlockPos pos) const {
  auto it = layers_.find(pos.chunk());
  return it == layers_.end() ? Fluid{0} : it->second.get(pos.local_index());
}

bool Fluidics::set(BlockPos pos, Fluid state) {
  // The previous state is read before the write so the reported flow carries both states.
  const Fluid old = at(pos);
  const ChunkPos c = pos.chunk();
  bool changed = false;
  // A dry write into a chunk without a layer is skipped, so no empty layer appears.
  if (is_wet(state) || layers_.contains(c)) {
    FluidLayer& layer = layers_[c];
    changed = layer.set(static_cast<std::uint32_t>(pos.x), static_cast<std::uint32_t>(pos.y),
                        static_cast<std::uint32_t>(pos.z), state);
    if (layer.is_dry()) layers_.erase(c);
  }
  if (changed) {
    dirty_.insert(c);
    // Only a real change dirties the chunk and queues a flow. The solver is touched at this
    // position either way.
    pending_.push_back({pos, old, state});
  }
  solver_.touch(pos);
  return changed;
}

bool Fluidics::full(Wet& w, BlockPos p) const { return full(w, p, w.fluid(p)); }

// A wet state is full when the block is present, not already solid up to `MAX_VOLUME` or to its
// fluid's `waterlogs_at`, and its volume fills the remaining space. For example, with occupancy 3,
// that means volume at least `MAX_VOLUME` - 3.
bool Fluidics::full(Wet& w, BlockPos p, Fluid s) const {
  if (!is_wet(s)) return false;
  const std::optional<std::uint32_t> occ = w.occupancy(p);
  if (!occ) return false;
  const std::uint32_t waterlogs_at = tunings_.get(state_id(s)).waterlogs_at;
  if (*occ >= MAX_VOLUME || *occ >= waterlogs_at) return false;
  return state_volume(s) >= MAX_VOLUME - *occ;
}

bool Fluidics::wakes(Wet& w, BlockPos b, Fluid s, ChunkPos here,
                     const std::bitset<vossik_core::fluid::layer::BLOCKS>& full_here) const {
  // These are the six face neighbours: ±x, ±y and ±z.
  static constexpr std::array<std::array<std::int32_t, 3>, 6> FACES = {
      {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
  const auto face = [](BlockPos p, std::size_t i) { return p.offset(FACES[i][0], FACES[i][1], FACES[i][2]); };
  // Inside the chunk being loaded, fullness comes from the precomputed bitset. Elsewhere it is
  // computed on demand.
  const auto is_full = [&](BlockPos p) { return p.chunk() == here ? full_here.test(p.local_index()) : full(w, p); };

  const FluidId f = state_id(s);
  const solver::Tuning tuning = tunings_.get(f);
  const std::uint32_t vb = state_volume(s);

  // Deep inside a body of full fluid: leave it asleep.
  if (is_full(b)) {
    for (std::size_t i = 0; i < 6; ++i) {
      const BlockPos first = face(b, i);
      if (!is_full(first)) continue;
      for (std::size_t j = i + 1; j < 6; ++j) {
        if (is_full(face(b, j))) return false;
      }
      for (std::size_t j = 0; j < 6; ++j) {
        const BlockPos n = face(first, j);
        if (n != b && is_full(n)) return false;
      }
      break;
    }
  }

  const std::optional<std::uint32_t> occ = w.occupancy(b);
  // A block in an absent chunk is always woken.
  if (!occ) return true;
  // Holding more volume than the block can take forces a wake.
  if (vb > solver::Solver::capacity(w, b, tuning.waterlogs_at)) return true;

  const auto room = [&](BlockPos n) { return solver::Solver::room(w, n, f, tuning.waterlogs_at); };
  const BlockPos down = b.offset(0, -1, 0);
  // Room below means the fluid can fall.
  if (room(down) > 0) return true;

  const std::array<BlockPos, 4> sides = {b.offset(-1, 0, 0), b.offset(1, 0, 0), b.offset(0, 0, -1), b.offset(0, 0, 1)};
  for (const BlockPos n : sides) {
    const Fluid sn = w.fluid(n);
    const std::uint32_t vn = state_volume(sn);
    // A side neighbour at least 2 lower in volume with room draws fluid. For example, 5 next to 3
    // wakes, but 5 next to 4 does not.
    if (vn < vb && vb - vn >= 2 && room(n) > 0) return true;
    // A thin film of volume 1 or 2 wakes when a dry side can take all of it and the block below
    // that side has room.
    if ((vb == 1 || vb == 2) && !is_wet(sn) && room(n) >= vb && room(BlockPos{n.x, down.y, n.z}) > 0) return true;
  }

  // An absorbent neighbour below or to a side that is present wakes the block.
  if (w.occupancy(down) && w.absorbency(down, f) > 0) return true;
  for (const BlockPos n : sides) {
    if (w.occupancy(n) && w.absorbency(n, f) > 0) return true;
  }

  const BlockPos up = b.offset(0, 1, 0);
  // The last wake reason is evaporation: the fluid must evaporate, and the block above must be
  // present, dry and completely empty.
  return tuning.evaporates > 0 && !is_wet(w.fluid(up)) && w.occupancy(up) == std::optional<std::uint32_t>(0);
}

void Fluidics::chunk_loaded(ChunkPos pos, FluidLayer layer, const Chunks* chunks) {
  // A chunk is marked loaded even when its layer is dry, so later flow into it may be saved.
  loaded_.insert(pos);
  if (layer.is_dry()) return;

  // A layer that is one full-volume state throughout, over an all-air chunk, is stored without
  // scanning for blocks to wake.
  bool still_ocean = false;
  const auto states = layer.states();
  const Fluid first = states.front();
  if (is_wet(first) && state_volume(first) == MAX_VOLUME &&
      std::all_of(states.begin(), states.end(), [&](Fluid s) { return s == first; }) && chunks != nullptr) {
    auto it = chunks->find(pos);
    still_ocean = it != chunks->end() && it->second.is_all_air();
  }

  // Any layer already held for this chunk is replaced.
  layers_.insert_or_assign(pos, std::move(layer));
  if (still_ocean) return;

  Wet w = wet(chunks);
  const FluidLayer& stored = layers_.at(pos);
  const auto held = stored.states();
  std::vector<std::uint16_t> wet_at;
  wet_at.reserve(stored.wet_count());
  for (std::uint16_t i = 0; i < vossik_core::fluid::layer::BLOCKS; ++i) {
    if (is_wet(held[i])) wet_at.push_back(i);
  }
  // Each block's test reads `full` of up to 13 blocks around it: find it once per block here.
  std::bitset<vossik_core::fluid::layer::BLOCKS> full_here;
  for (const std::uint16_t i : wet_at) {
    if (full(w, pos.block_at(i), held[i])) full_here.set(i);
  }
  // Blocks are collected first and woken only after every test has run over the same layers.
  std::vector<BlockPos> chosen;
  for (const std::uint16_t i : wet_at) {
    const BlockPos b = pos.block_at(i);
    if (wakes(w, b, held[i], pos, full_here)) chosen.push_back(b);
  }
  for (const BlockPos b : chosen) solver_.wake(b);
}

std::vector<Flow> Fluidics::tick(std::string_view domain, world::World& world, std::uint64_t fluid_tick,
                                 std::uint64_t seed) {
  const Chunks* chunks = nullptr;
  auto& spaces = world.spaces();
  // A domain without a space runs with a null chunk map, so every block reads as absent.
  if (auto it = spaces.find(domain); it != spaces.end()) chunks = &it->second.resident_chunks;
  return tick(chunks, fluid_tick, seed);
}

std::vector<Flow> Fluidics::tick(const Chunks* chunks, std::uint64_t fluid_tick, std::uint64_t seed) {
  // Flows from direct `set` calls are always returned, even on ticks when the solver does not run.
  std::vector<Flow> out = std::exchange(pending_, {});
  // When the solver holds no work of any kind, there is nothing to step.
  if (solver_.active().empty() && solver_.carried().empty() && solver_.deferred_count() == 0 &&
      solver_.evaporating().empty()) {
    return out;
  }
  bool any_present = false;
  bool any_due = false;
  // The solver steps when at least one present fluid is due, with a tick rate of 0 treated as 1.
  // For example, rate 4 is due on ticks 0, 4, 8 and so on. With no fluid present, it steps every
  // tick.
  for (std::size_t id = 0; id < 16; ++id) {
    if (!tunings_.present(id)) continue;
    any_present = true;
    const std::uint64_t r = std::max<std::uint64_t>(tunings_.get(id).tick_rate, 1);
    if (fluid_tick % r == 0) any_due = true;
  }
  if (any_present && !any_due) return out;

  // Only the flows the solver adds past this index mark chunks as moved. The direct edits before
  // it are tracked in `dirty_` instead.
  const std::size_t first = out.size();
  Wet w = wet(chunks);
  solver_.step(w, tunings_, fluid_tick, seed, out);
  // Flowing fluid is saved too, but only where the stored layer was taken in: a stored layer
  // never read must not be overwritten.
  for (std::size_t i = first; i < out.size(); ++i) {
    const ChunkPos c = out[i].pos.chunk();
    if (loaded_.contains(c)) moved_.insert(c);
  }
  return out;
}

std::vector<std::pair<ChunkPos, FluidLayer>> Fluidics::take_dirty() {
  std::vector<std::pair<ChunkPos, FluidLayer>> out;
  out.reserve(dirty_.size());
  for (const ChunkPos c : dirty_) {
    const FluidLayer* l = layer(c);
    // Each chunk is returned as a copy of its layer, or as an empty layer once it has dried out.
    // Removing it from `moved_` keeps it from being handed out a second time.
    out.emplace_back(c, l ? *l : FluidLayer{});
    moved_.erase(c);
  }
  dirty_.clear();
  return out;
}

std::vector<std::pair<ChunkPos, FluidLayer>> Fluidics::take_moved() {
  std::vector<std::pair<ChunkPos, FluidLayer>> out;
  out.reserve(moved_.size());
  for (const ChunkPos c : moved_) {
    const FluidLayer* l = layer(c);
    out.emplace_back(c, l ? *l : FluidLayer{});
  }
  moved_.clear();
  return out;
}

std::optional<FluidLayer> Fluidics::unload(ChunkPos pos) {
  std::optional<FluidLayer> out;
  auto it = layers_.find(pos);
  // A layer is returned only when flow moved fluid in this chunk, as an empty layer if it dried.
  // The chunk is forgotten either way.
  if (moved_.erase(pos) > 0) out = it == layers_.end() ? FluidLayer{} : it->second;
  if (it != layers_.end()) layers_.erase(it);
  loaded_.erase(pos);
  return out;
}

// The layer is kept in memory as not loaded but dirty, which puts it into `poured_into_unloaded`.
void Fluidics::keep_unsaved(ChunkPos pos, FluidLayer layer) {
  layers_.insert_or_assign(pos, std::move(layer));
  loaded_.erase(pos);
  dirty_.insert(pos);
}

std::set<ChunkPos> Fluidics::touched_chunks(std::span<const Flow> flows) {
  std::set<ChunkPos> out;
  for (const Flow& f : flows) out.insert(f.pos.chunk());
  return out;
}

std::vector<ChunkPos> Fluidics::poured_into_unloaded() const {
  std::vector<ChunkPos> out;
  for (const ChunkPos c : dirty_) {
    // These are chunks changed by direct edits, holding fluid, whose stored layer was never taken
    // in.
    if (!loaded_.contains(c) && layers_.contains(c)) out.push_back(c);
  }
  return out;
}

const FluidLayer* Fluidics::layer(ChunkPos chunk) const {
  auto it = layers_.find(chunk);
  return it == layers_.end() ? nullptr : &it->second;
}

std::optional<MaterialId> Fluidics::material(FluidId id) const {
  const auto* entry = fluids_.get(id);
  if (entry == nullptr) return std::nullopt;
  // An unknown id has no material, and a placeholder id maps to material 0.
  return fluids_.is_placeholder(id) ? MaterialId{0} : entry->material;
}

std::uint8_t Fluidics::falloff(FluidId id) const {
  const auto* entry = fluids_.get(id);
  // Unknown and placeholder fluids dim no light.
  if (entry == nullptr || fluids_.is_placeholder(id)) return 0;
  return entry->light_falloff;
}

}  // namespace vossik_server::fluid
