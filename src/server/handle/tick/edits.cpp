// The edits phase: the block writes mods and players queued since the last tick, applied in
// the order they were queued. Each applied write lists its block for relighting, wakes the
// fluid around it and is told to the players. The chunks the mods' writes need are produced
// within the phase's share of the tick; the writes behind the first that no longer fits wait
// for the next tick, in order.
#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/block.hpp"
#include "core/domain.hpp"
#include "core/log.hpp"
#include "core/place.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/audience.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace endpoint = transport::endpoint;
using vossik_core::coords::BlockPos;
using vossik_core::coords::SubNodePos;
using vossik_core::material::MaterialId;

using vossik_core::domain::OVERWORLD;

// Cell masks of a block's 27 materials.
struct Masks {
  std::uint32_t occupied = 0;
  std::uint32_t whole = 0;  // cells of a whole material
  bool alone = true;        // every cell is air or the given material
};

Masks masks_of(const vossik_core::block::Cells& cells, const endpoint::WholeMaterials& wholes, MaterialId material) {
  Masks m;
  for (std::uint32_t i = 0; i < cells.size(); ++i) {
    const MaterialId c = cells[i];
    if (c == vossik_core::material::AIR) continue;
    m.occupied |= 1U << i;
    if (wholes.contains(c)) m.whole |= 1U << i;
    if (c != material) m.alone = false;
  }
  return m;
}

SubNodePos cell_of(BlockPos block, std::uint32_t index) {
  return {3 * block.x + static_cast<std::int32_t>(index % 3), 3 * block.y + static_cast<std::int32_t>(index / 3 % 3),
          3 * block.z + static_cast<std::int32_t>(index / 9)};
}

// The block an edit changes.
BlockPos block_of(const world::Edit& edit) {
  return std::visit(
      [](const auto& e) -> BlockPos {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, world::edit::Cell>) {
          return e.pos.block();
        } else {
          return e.pos;
        }
      },
      edit);
}

// The queued write as an edit; none for a kind no edit has.
std::optional<world::Edit> edit_of(const endpoint::BlockWrite& w) {
  const auto& p = w.position;
  switch (w.kind) {
    case 0: return world::edit::Block{BlockPos{p[0], p[1], p[2]}, w.material};
    case 1: return world::edit::Cell{SubNodePos{p[0], p[1], p[2]}, w.material};
    case 2: return world::edit::Partial{BlockPos{p[0], p[1], p[2]}, w.material, w.mask & endpoint::FULL_BLOCK_MASK};
    default: return std::nullopt;
  }
}

// A merge's edits: nothing when its block cannot be read or holds a whole material.
std::vector<world::Edit> merge_edits(TickEnv& env, world::World& world, const std::string& domain,
                                     const endpoint::seed::Merge& merge) {
  auto cells = world.block_cells(domain, merge.position, *env.source);
  if (!cells) {
    log::debug(TARGET, fmt::format("a mod's merge could not read its block: {}", cells.error().message()));
    return {};
  }
  const Masks m = masks_of(*cells, env.shared->whole_materials(), merge.material);
  if (m.whole != 0) {
    log::warn(TARGET,
              "a mod's merge named a block that holds a whole material; nothing is written into one (Sub-Node "
              "Contract §7.5)",
              {{"x", merge.position.x}, {"y", merge.position.y}, {"z", merge.position.z}});
    return {};
  }
  return vossik_core::place::writes(merge.position, merge.mask & endpoint::FULL_BLOCK_MASK, merge.material, m.occupied,
                                    m.alone);
}

// A write's edits: itself, unless it puts a whole material where an old one stands in ground.
std::vector<world::Edit> write_edits(TickEnv& env, world::World& world, const std::string& domain,
                                     const endpoint::BlockWrite& write) {
  std::optional<world::Edit> edit = edit_of(write);
  if (!edit) {
    log::debug(TARGET, fmt::format("an operator edit would not apply: a write of kind {} names no edit", write.kind));
    return {};
  }
  if (write.kind == 1 || !env.shared->whole_materials().contains(write.material)) return {*edit};
  const BlockPos block = block_of(*edit);
  auto cells = world.block_cells(domain, block, *env.source);
  if (!cells) return {*edit};
  const Masks m = masks_of(*cells, env.shared->whole_materials(), write.material);
  const std::uint32_t ground = m.occupied & ~m.whole;
  if (m.whole == 0 || ground == 0) return {*edit};
  const std::uint32_t shape = write.kind == 0 ? endpoint::FULL_BLOCK_MASK : write.mask & endpoint::FULL_BLOCK_MASK;
  auto swapped = swap_or_replace(block, write.material, shape, m.whole, ground);
  if (!swapped) {
    log::warn(TARGET,
              "a mod wrote a whole material over one standing in ground that fills every cell of              its "
              "shape; nothing was written (Sub-Node Contract §7.5)",
              {{"x", block.x}, {"y", block.y}, {"z", block.z}, {"material", write.material}});
    return {};
  }
  return std::move(*swapped);
}

// What follows every applied write: its block for relighting, then the fluid solver woken there.
void note_write(TickEnv& env, const std::string& domain, BlockPos block) {
  env.changed_blocks.emplace_back(domain, block);
  auto ponds = env.ponds->write();
  ponds->of(domain).solver().touch(block);
}

// The chunk a seed writes into; none for a write of a kind no edit has.
std::optional<vossik_core::coords::ChunkPos> chunk_of(const endpoint::Seed& seed) {
  if (const auto* merge = std::get_if<endpoint::seed::Merge>(&seed)) return merge->position.chunk();
  const auto edit = edit_of(std::get<endpoint::seed::Write>(seed).write);
  if (!edit) return std::nullopt;
  return block_of(*edit).chunk();
}

}  // namespace

bool Production::has_room() const {
  if (spent_.count() == 0) return true;
  return spent_ < budget_ && last_ <= budget_ - spent_;
}

void Production::add(sim::Duration took) {
  spent_ = sim::add_durations(spent_, took);
  last_ = took;
  ++chunks_;
}

std::optional<std::vector<world::Edit>> swap_or_replace(BlockPos block, MaterialId material, std::uint32_t shape,
                                                        std::uint32_t whole_cells, std::uint32_t ground) {
  shape &= endpoint::FULL_BLOCK_MASK;
  const std::uint32_t put = shape & ~ground;
  if (put == 0) return std::nullopt;
  std::vector<world::Edit> edits;
  const std::uint32_t clear = whole_cells & ~shape & endpoint::FULL_BLOCK_MASK;
  edits.reserve(static_cast<std::size_t>(std::popcount(clear) + std::popcount(put)));
  for (std::uint32_t i = 0; i < 27; ++i) {
    if ((clear >> i & 1U) != 0) edits.emplace_back(world::edit::Cell{cell_of(block, i), vossik_core::material::AIR});
  }
  for (auto& e : vossik_core::place::writes(block, put, material, ground, false)) edits.push_back(std::move(e));
  return edits;
}

namespace {

// Applies one mod's seed: its edits in order, each on its own.
void apply_seed(TickEnv& env, world::World& world, const Audience& audience, const std::string& domain,
                const endpoint::Seed& seed) {
  const std::vector<world::Edit> edits = std::visit(
      [&](const auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, endpoint::seed::Merge>) {
          return merge_edits(env, world, domain, s);
        } else {
          return write_edits(env, world, domain, s.write);
        }
      },
      seed);
  for (const world::Edit& edit : edits) {
    auto applied = world.apply(domain, edit, *env.source);
    if (!applied) {
      log::debug(TARGET, fmt::format("an operator edit would not apply: {}", applied.error().message()));
      continue;
    }
    const BlockPos block = block_of(edit);
    note_write(env, domain, block);
    if (audience.could_hold(domain, block.chunk())) {
      env.shared->broadcast_in(domain, vossik_core::proto::server::BlockChanged{edit, std::nullopt});
    }
    // What a mod's write overwrites is destroyed.
  }
}

}  // namespace

bool apply_queued_writes(TickEnv& env, world::World& world, sim::Duration budget, std::string_view label) {
  endpoint::Shared& shared = *env.shared;
  sim::Clock& clock = *env.phases.clock;

  std::vector<endpoint::QueuedSeed> seeds = shared.drain_seeds();
  Production production(budget);
  const Audience audience(shared);
  std::size_t next = 0;
  std::size_t destroyed = 0;
  for (; next < seeds.size(); ++next) {
    const auto& [domain, seed] = seeds[next];
    // Written before or after the instance was destroyed, it has nowhere to go.
    if (world.is_destroyed(domain)) {
      ++destroyed;
      continue;
    }
    const auto chunk = chunk_of(seed);
    const bool produces =
        chunk && world.resident(domain, *chunk) == nullptr && !world.sparse_domains().contains(domain);
    if (produces && !production.has_room()) break;
    const sim::Instant start = clock.now();
    apply_seed(env, world, audience, domain, seed);
    if (produces) production.add(sim::elapsed(start, clock.now()));
  }
  if (production.chunks() != 0) env.phases.count(label, "chunks produced", production.chunks());
  if (destroyed != 0) env.phases.count(label, "writes into destroyed instances", destroyed);
  const bool waiting = next < seeds.size();
  if (waiting) {
    env.phases.count(label, "writes waiting", seeds.size() - next);
    seeds.erase(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(next));
    shared.put_back_seeds(std::move(seeds));
  } else if (env.far_writes) {
    env.far_writes->settled();
  }

  {
    // Every connection waiting is woken once for all the changes.
    const auto held = shared.hold_broadcasts();
    for (auto& [player, edit] : shared.drain_edits()) {
      // Players' edits are written in the overworld, whatever domain the player is in.
      auto applied = world.apply(OVERWORLD, edit, *env.source);
      if (!applied) {
        log::debug(TARGET, fmt::format("rejected an edit: {}", applied.error().message()),
                   {{"actor", player.short_hex()}});
        continue;
      }
      note_write(env, std::string(OVERWORLD), block_of(edit));
      shared.credit(player, std::move(applied->removed));
      shared.broadcast(vossik_core::proto::server::BlockChanged{edit, player});
    }
  }
  return waiting;
}

void apply_edits(TickEnv& env, world::World& world) {
  static_cast<void>(apply_queued_writes(env, world, EDIT_PRODUCTION_BUDGET, phase::EDITS));
  env.phases.mark(phase::EDITS);
}

}  // namespace vossik_server::handle
