// The sight access: line of sight, block and surface readings, the crosshair and the gaze.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fluid/layer.hpp"
#include "core/num.hpp"
#include "core/phys/ray.hpp"
#include "server/lease/lease.hpp"

namespace vossik_server::lease {

namespace {
namespace sight = vossik_core::sight;
namespace block = vossik_core::block;
using vossik_core::material::AIR;

// The smallest distance between a frame's ends that still makes a ray, in cells.
constexpr float MIN_RAY = 0x1p-23F;
// The most rows `surface_at` looks through.
constexpr std::uint32_t MAX_DEPTH = 256;

const world::ChunkMap* space_of(const std::optional<world::World>& world, std::string_view domain) {
  return world ? world::resident_map(*world, domain) : nullptr;
}

const vossik_core::chunk::Chunk* chunk_at(const world::ChunkMap& chunks, BlockPos b) {
  auto it = chunks.find(b.chunk());
  return it == chunks.end() ? nullptr : &it->second;
}

// Only the low four bits of each coordinate pick the cell within the chunk, so -1 reads local 15
// and 17 reads local 1.
block::BlockView read(const vossik_core::chunk::Chunk& c, BlockPos b) {
  return c.get_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                           static_cast<std::uint32_t>(b.z & 15));
}

}  // namespace

sight::LineOfSight Shared::line_of_sight(std::string_view domain, const std::array<double, 3>& from,
                                         const std::array<double, 3>& to) {
  std::lock_guard lock(refs_.world->mutex);
  const std::optional<world::World>& world = refs_.world->world;
  if (!world) return sight::LineOfSight::NoWorld;
  // When no frame can be made for the two points, the answer is Blocked.
  const std::optional<sight::SightFrame> f = sight::frame(from, to);
  if (!f) return sight::LineOfSight::Blocked;
  const std::array<float, 3> d{f->end[0] - f->start[0], f->end[1] - f->start[1], f->end[2] - f->start[2]};
  const float distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Ends closer than MIN_RAY cast no ray and count as Clear.
  if (distance <= MIN_RAY) return sight::LineOfSight::Clear;
  const world::SightView view(world::Solid(space_of(world, domain)), f->origin);
  // A hit between the ends means the line is blocked.
  return vossik_core::phys::ray::cast(view, f->start, d, distance) ? sight::LineOfSight::Blocked
                                                                   : sight::LineOfSight::Clear;
}

sight::Reading Shared::block_at(std::string_view domain, BlockPos b) {
  std::lock_guard lock(refs_.world->mutex);
  const std::optional<world::World>& world = refs_.world->world;
  if (!world) return sight::NoWorld{};
  const world::ChunkMap* chunks = space_of(world, domain);
  const vossik_core::chunk::Chunk* c = chunks == nullptr ? nullptr : chunk_at(*chunks, b);
  // A missing domain and a chunk that is not resident both answer NotLoaded.
  if (c == nullptr) return sight::NotLoaded{};
  const block::BlockView v = read(*c, b);
  if (const auto* w = std::get_if<block::Whole>(&v)) {
    // A whole block of AIR reads as empty occupancy, while any other whole material fills every
    // bit of FULL.
    return sight::Single{w->material, w->material == AIR ? 0U : sight::FULL};
  }
  // A partial block keeps only the bits of its mask that lie within FULL.
  if (const auto* p = std::get_if<block::Partial>(&v)) return sight::Single{p->material, p->mask & sight::FULL};
  return sight::Mixed{*std::get<block::MixedView>(v).cells};
}

std::optional<sight::Surface> Shared::surface_at(std::string_view domain, std::int32_t x, std::int32_t z,
                                                 std::int32_t from, std::uint32_t depth, bool skip_passable,
                                                 bool skip_fluid) {
  std::lock_guard lock(refs_.world->mutex);
  const std::optional<world::World>& world = refs_.world->world;
  if (!world || depth == 0) return std::nullopt;
  const world::ChunkMap* chunks = space_of(world, domain);
  if (chunks == nullptr) return std::nullopt;
  // Rows run from `from` down to `last` inclusive, at most MAX_DEPTH of them. From 10 with depth
  // 4, last is 7 and the rows are 10, 9, 8 and 7. The 64-bit sum and the clamp stop a start near
  // the int32 minimum from wrapping.
  const std::int64_t last = std::int64_t{from} - (std::int64_t{std::min(depth, MAX_DEPTH)} - 1);
  const auto bottom = static_cast<std::int32_t>(std::max<std::int64_t>(last, std::numeric_limits<std::int32_t>::min()));

  // The fluid read guard lives until the function returns, so the `fluid` pointer found through it
  // stays usable during the scan. With skip_fluid set or no fluid world, neither is set.
  std::optional<fluid::Locked::ReadGuard> ponds;
  const fluid::Fluidics* fluid = nullptr;
  if (!skip_fluid && refs_.fluid) {
    ponds.emplace(refs_.fluid->read());
    fluid = (*ponds)->find(domain);
  }
  const std::vector<MaterialId>& passable = *refs_.passable;
  // binary_search needs the passable list to be sorted.
  auto is_passable = [&](MaterialId m) { return std::binary_search(passable.begin(), passable.end(), m); };

  for (std::int64_t y = from; y >= bottom; --y) {
    const BlockPos b{x, static_cast<std::int32_t>(y), z};
    const vossik_core::chunk::Chunk* c = chunk_at(*chunks, b);
    // A row in a chunk that is not resident ends the scan with none, even when lower rows are
    // loaded.
    if (c == nullptr) return std::nullopt;
    const block::BlockView v = read(*c, b);
    bool occupied = false;
    MaterialId material = AIR;
    std::uint32_t occupancy = 0;
    if (const auto* w = std::get_if<block::Whole>(&v)) {
      occupied = w->material != AIR;
      // A whole block reports full occupancy even when it is AIR, but it is then not occupied and
      // the row is passed.
      occupancy = sight::FULL;
      material = w->material;
    } else if (const auto* p = std::get_if<block::Partial>(&v)) {
      occupied = p->mask != 0;
      occupancy = p->mask;
      material = p->material;
    } else {
      const auto& cells = *std::get<block::MixedView>(v).cells;
      std::optional<MaterialId> first, first_solid;
      // Each of the 27 cells that is not AIR sets its bit in the occupancy.
      for (std::uint32_t i = 0; i < 27; ++i) {
        if (cells[i] == AIR) continue;
        occupancy |= 1U << i;
        if (!first) first = cells[i];
        if (!first_solid && !is_passable(cells[i])) first_solid = cells[i];
      }
      occupied = first.has_value();
      // The material is the first cell that is not passable, or else the first cell that is not
      // AIR.
      material = first_solid ? *first_solid : first.value_or(AIR);
    }
    if (occupied) {
      // With skip_passable, a block of passable material is looked past as if empty, and its fluid
      // is not checked.
      if (skip_passable && is_passable(material)) continue;
      return sight::Surface{b.y, material, occupancy, std::nullopt};
    }
    // Fluid is checked only in rows with no occupied block. A wet row answers with AIR, no
    // occupancy and the fluid state.
    if (fluid != nullptr) {
      const vossik_core::fluid::Fluid state = fluid->at(b);
      if (vossik_core::fluid::is_wet(state)) return sight::Surface{b.y, AIR, 0, state};
    }
  }
  return std::nullopt;
}

sight::Sighting Shared::looking_at(const PlayerUuid& player) {
  Viewer viewer;
  std::string domain;
  {
    // The player's state is copied inside this scope, so the players lock is released before the
    // world lock is taken. This method never holds the two locks together.
    if (!refs_.players) return {};
    std::lock_guard lock(refs_.players->mutex);
    auto it = refs_.players->records.find(player);
    if (it == refs_.players->records.end()) return {};
    const transport::endpoint::PlayerSim& sim = it->second;
    domain = sim.domain;
    viewer.chunk = sim.chunk;
    viewer.feet = sim.position;
    viewer.eye = {sim.position[0], sim.position[1] + transport::endpoint::EYE_HEIGHT, sim.position[2]};
    viewer.angles = sim.look_turns();
  }
  viewer.domain = domain;
  viewer.who = player;
  std::lock_guard lock(refs_.world->mutex);
  const std::optional<world::World>& world = refs_.world->world;
  if (!world) return {};
  sight::Sighting answer;
  if (refs_.population) {
    auto population = refs_.population->read();
    // The population read guard stays held while `aim` runs, so the pointer passed to it stays
    // valid.
    answer.looked = aim(space_of(world, domain), &*population, viewer, &answer.examined);
  } else {
    answer.looked = aim(space_of(world, domain), nullptr, viewer, &answer.examined);
  }
  return answer;
}

std::optional<std::pair<std::string, std::array<float, 3>>> Shared::gaze(const PlayerUuid& player) {
  if (!refs_.players) return std::nullopt;
  std::lock_guard lock(refs_.players->mutex);
  auto it = refs_.players->records.find(player);
  if (it == refs_.players->records.end()) return std::nullopt;
  const auto angles = it->second.look_turns();
  // The domain is copied out while the players lock is held. The direction comes from the first
  // two look angles.
  return std::pair{it->second.domain, direction(angles[0], angles[1])};
}

}  // namespace vossik_server::lease
