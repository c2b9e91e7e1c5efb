/*
 * Keeps one Fluidics per domain, made on first use from a shared fluid registry, fixed absorption
 * rules and the current passable and washes-away lists; setting either list re-applies all three
 * to every domain already made. For saving, take_dirty gathers each domain's written and moved
 * chunks into one list, and unload forwards to the domain. Shared reaches the Ponds through
 * ponds_, reading for fluid and id lookups and writing for fluid writes, which land only in loaded
 * chunks of known domains. Edits turns block names into material ids and queues placements,
 * answering whether each was queued; write_charge asks far_ for a chunk's charge.
 */
#include "server/fluid/ponds.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "server/fluid/log_target.hpp"
#include "server/lease/far_writes.hpp"

namespace vossik_server::fluid {

namespace {

// Sorts the ids and freezes them in one shared list, which every domain's Fluidics then holds by
// pointer.
MaterialList sorted(std::vector<MaterialId> ids) {
  std::sort(ids.begin(), ids.end());
  return std::make_shared<const std::vector<MaterialId>>(std::move(ids));
}
}  // namespace

// Both lists start empty; the absorption rules are fixed here for the life of the Ponds.
Ponds::Ponds(vossik_core::fluid::Fluids fluids, Absorbs absorbs)
    : fluids_(std::move(fluids)), absorbs_(std::move(absorbs)), passable_(sorted({})), washes_away_(sorted({})) {}

// Returns the domain's Fluidics, making it on first use from a copy of the registry and the
// current rules and lists.
Fluidics& Ponds::of(std::string_view domain) {
  auto it = worlds_.find(domain);
  if (it != worlds_.end()) return it->second;
  Fluidics made(fluids_);
  made.set_materials(absorbs_, passable_, washes_away_);
  return worlds_.emplace(std::string(domain), std::move(made)).first->second;
}

Fluidics* Ponds::find(std::string_view domain) {
  auto it = worlds_.find(domain);
  return it == worlds_.end() ? nullptr : &it->second;
}

const Fluidics* Ponds::find(std::string_view domain) const {
  auto it = worlds_.find(domain);
  return it == worlds_.end() ? nullptr : &it->second;
}

// Erasing drops the domain's layers together with any dirty or moved marks not yet taken; a later
// `of` starts the domain empty.
void Ponds::forget(std::string_view domain) {
  if (auto it = worlds_.find(domain); it != worlds_.end()) worlds_.erase(it);
}

// Each domain gets all three again, so the new list reaches domains made before it as well as
// those made after.
void Ponds::set_passable(std::vector<MaterialId> ids) {
  passable_ = sorted(std::move(ids));
  for (auto& [name, world] : worlds_) world.set_materials(absorbs_, passable_, washes_away_);
}

void Ponds::set_washes_away(std::vector<MaterialId> ids) {
  washes_away_ = sorted(std::move(ids));
  for (auto& [name, world] : worlds_) world.set_materials(absorbs_, passable_, washes_away_);
}

// The views point at the map's own keys and stay valid only while each domain is kept.
std::vector<std::string_view> Ponds::wet_domains() const {
  std::vector<std::string_view> out;
  out.reserve(worlds_.size());
  for (const auto& [name, world] : worlds_) out.emplace_back(name);
  return out;
}

std::vector<DirtyChunk> Ponds::take_dirty() {
  std::vector<DirtyChunk> out;
  for (auto& [name, world] : worlds_) {
    // Written chunks leave the moved set as they are taken, so the two lists never share one.
    auto written = world.take_dirty();
    auto moved = world.take_moved();
    std::vector<std::pair<ChunkPos, FluidLayer>> both;
    both.reserve(written.size() + moved.size());
    // Merging by chunk position keeps each domain's chunks in one ascending run, given that
    // take_dirty and take_moved each answer in order.
    std::merge(std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()),
               std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()), std::back_inserter(both),
               [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [pos, layer] : both) out.push_back({name, pos, std::move(layer)});
  }
  return out;
}

// An unknown domain has nothing to write.
std::optional<FluidLayer> Ponds::unload(std::string_view domain, ChunkPos pos) {
  Fluidics* world = find(domain);
  return world ? world->unload(pos) : std::nullopt;
}

// An unknown domain reads as dry.
Fluid Shared::fluid_at(std::string_view domain, BlockPos pos) {
  auto ponds = ponds_->read();
  const Fluidics* world = ponds->find(domain);
  return world ? world->at(pos) : Fluid{0};
}

// Unlike Fluidics::set, refuses chunks not loaded and domains never made, answering false without
// creating either; also false when the block already held the state.
bool Shared::set_fluid_at(std::string_view domain, BlockPos pos, Fluid state) {
  auto ponds = ponds_->write();
  Fluidics* world = ponds->find(domain);
  if (world == nullptr || !world->loaded().contains(pos.chunk())) return false;
  return world->set(pos, state);
}

// Looks the name up in the registry the Ponds was made with.
std::optional<FluidId> Shared::fluid_id(std::string_view name) {
  auto ponds = ponds_->read();
  return ponds->fluids().id_of(name);
}

// An unknown name is logged at debug and answers none, so each edit below answers false without
// queueing anything.
std::optional<MaterialId> Edits::material_of(std::string_view name) const {
  auto it = blocks_.find(name);
  if (it != blocks_.end()) return it->second;
  vossik_core::log::debug(TARGET, "a mod asked to place a block nothing registered", {{"block", name}});
  return std::nullopt;
}

// True only when the queue answers Queued; every other answer comes back as false.
bool Edits::set_block(std::string_view domain, BlockPos pos, std::string_view name) {
  const auto material = material_of(name);
  if (!material) return false;
  return queue_->queue_seed(domain, {.kind = 0, .material = *material, .position = {pos.x, pos.y, pos.z}, .mask = 0}) ==
         plans::QueueAnswer::Queued;
}

// The same seed as set_block, but with kind 2 and the caller's mask.
bool Edits::set_partial(std::string_view domain, BlockPos pos, std::string_view name, std::uint32_t mask) {
  const auto material = material_of(name);
  if (!material) return false;
  return queue_->queue_seed(domain,
                            {.kind = 2, .material = *material, .position = {pos.x, pos.y, pos.z}, .mask = mask}) ==
         plans::QueueAnswer::Queued;
}

// Goes through the queue's merge path with the mask instead of queueing a seed.
bool Edits::merge_partial(std::string_view domain, BlockPos pos, std::string_view name, std::uint32_t mask) {
  const auto material = material_of(name);
  if (!material) return false;
  return queue_->queue_merge(domain, pos, *material, mask) == plans::QueueAnswer::Queued;
}

}  // namespace vossik_server::fluid

namespace vossik_server::fluid {

// 0 when no far_ is set.
std::uint64_t Edits::write_charge(std::string_view domain, ChunkPos chunk) {
  return far_ ? far_->charge(domain, chunk) : 0;
}

}  // namespace vossik_server::fluid
