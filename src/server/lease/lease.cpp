/*
 * Lends the world into the shared slot and takes it back, always under the slot's mutex. It also
 * turns positions into blocks and view angles into directions, and works out what a crosshair is
 * on. aim casts one ray through the resident solid cells and walks every entity slot for the
 * nearest collider box within REACH. An entity wins over the hit block when it is no farther.
 * block_of and direction are pure arithmetic that use no shared state.
 */
#include "server/lease/lease.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/detgen/trig.hpp"
#include "core/fatal.hpp"
#include "core/log.hpp"
#include "core/num.hpp"
#include "core/phys/ray.hpp"

namespace vossik_server::lease {

namespace {
namespace log = vossik_core::log;
namespace ray = vossik_core::phys::ray;
using vossik_core::num::saturating_cast;
using vossik_core::sight::to_f32;

constexpr std::string_view TARGET = "vossik_server::lease";
}  // namespace

// Sorting happens once here so every handle sees the same ordered list behind one const shared
// pointer. The returned lease is moved out of *this, leaving the original moved-from.
Lease Lease::with_terrain(std::vector<MaterialId> passable, std::shared_ptr<fluid::Locked> fluid) && {
  std::sort(passable.begin(), passable.end());
  refs_.passable = std::make_shared<const std::vector<MaterialId>>(std::move(passable));
  refs_.fluid = std::move(fluid);
  return std::move(*this);
}

// The previous occupant moves into `dropped`, which lives outside the locked block, so its
// destructor runs only after the mutex is released.
void Lease::lend(world::World world) {
  std::optional<world::World> dropped;
  {
    std::lock_guard lock(refs_.world->mutex);
    dropped = std::exchange(refs_.world->world, std::move(world));
  }
}

// The slot is emptied under the lock so later queries answer no world. An empty slot here means
// the world was never lent or was already taken, and that ends the program.
world::World Lease::take_back() {
  std::optional<world::World> back;
  {
    std::lock_guard lock(refs_.world->mutex);
    back = std::exchange(refs_.world->world, std::nullopt);
  }
  if (!back) vossik_core::fatal("the world was lent and did not come back");
  return std::move(*back);
}

// Each axis splits into a 16-block chunk index computed in f32, then a block offset recomputed
// from the remainder counted in thirds, and the two are recombined. For -0.5: c = floor(-0.03125)
// = -1, cells = (-0.5 + 16) * 3 = 46.5, local = floor(15.5) = 15, so the block is -16 + 15 = -1.
std::optional<BlockPos> block_of(const std::array<double, 3>& p) {
  std::array<std::int32_t, 3> b{};
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(p[i])) return std::nullopt;
    const std::int64_t c = saturating_cast<std::int64_t>(std::floor(to_f32(0.0625 * p[i])));
    const float cells = to_f32((p[i] - 16.0 * static_cast<double>(c)) * 3.0);
    const std::int64_t local = saturating_cast<std::int64_t>(std::floor(cells / 3.0f));
    // Both parts are far inside 64 bits: c from an f32 below 2^128 saturates at 2^63 / 16.
    const std::int64_t block = std::clamp<std::int64_t>(c, INT64_MIN / 32, INT64_MAX / 32) * 16 +
                               std::clamp<std::int64_t>(local, INT64_MIN / 4, INT64_MAX / 4);
    // The sum passes through double so saturating_cast clamps it into 32 bits: 1e300 becomes
    // INT32_MAX and -1e300 becomes INT32_MIN.
    b[i] = saturating_cast<std::int32_t>(static_cast<double>(block));
  }
  return BlockPos{b[0], b[1], b[2]};
}

// Angles are fractions of a turn. (0, 0) looks along +z, a yaw of 0.25 looks along -x, and a pitch
// of -0.25 looks straight down. The horizontal part shrinks by cos(pitch).
std::array<float, 3> direction(float yaw_turns, float pitch_turns) {
  namespace trig = vossik_core::detgen::trig;
  const float yaw = yaw_turns * trig::TWO_PI;
  const float pitch = pitch_turns * trig::TWO_PI;
  const float cp = trig::cos(pitch);
  return {-trig::sin(yaw) * cp, trig::sin(pitch), trig::cos(yaw) * cp};
}

std::optional<Looked> aim(const world::ChunkMap* chunks, const ent::Population* population, const Viewer& viewer,
                          std::uint64_t* examined) {
  const std::array<float, 3> d = direction(viewer.angles[0], viewer.angles[1]);
  // The ray runs in cells measured from the corner of the viewer's chunk, against the solid cells
  // of the resident chunks, out to REACH.
  const world::SightView view(world::Solid(chunks), viewer.chunk);
  const std::optional<ray::RayHit> hit = ray::cast(view, viewer.eye, d, REACH);
  std::optional<float> block_distance;
  if (hit) {
    const std::array<float, 3> lo{static_cast<float>(hit->cell[0]), static_cast<float>(hit->cell[1]),
                                  static_cast<float>(hit->cell[2])};
    const std::array<float, 3> hi{lo[0] + 1.0F, lo[1] + 1.0F, lo[2] + 1.0F};
    // The ray entered the cell, so the box test meets it; a miss by rounding counts as 0.
    block_distance = ray::enter_box(viewer.eye, d, lo, hi).value_or(0.0F);
  }
  // Checked once, so no trace below formats anything when tracing is off.
  const bool tracing = log::enabled(log::Level::Trace, TARGET);
  if (tracing) {
    log::trace(TARGET, "aim",
               {{"domain", viewer.domain},
                {"origin", viewer.chunk},
                {"feet", fmt::format("{}", viewer.feet)},
                {"eye", fmt::format("{}", viewer.eye)},
                {"direction", fmt::format("{}", d)}});
  }

  std::optional<std::pair<float, vossik_core::ent::EntityId>> best;
  std::optional<PlayerUuid> best_owner;
  std::uint64_t looked_at = 0;
  if (population != nullptr) {
    const auto slots = population->entities.slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const auto& slot = slots[i];
      ++looked_at;  // the cost is in the slots walked, empty ones included
      if (!slot.entity) continue;
      const auto id = vossik_core::ent::EntityId::of(static_cast<std::uint32_t>(i), slot.generation);
      const vossik_core::ent::Entity& e = *slot.entity;
      const bool in_domain = population->domain_of(id) == viewer.domain;
      const bool owned = viewer.who && e.owner && e.owner->player == *viewer.who;
      if (tracing) {
        log::trace(TARGET, "aim candidate",
                   {{"id", id},
                    {"in_domain", in_domain},
                    {"owned", owned},
                    {"collider", e.collider.has_value()},
                    {"transform", fmt::format("{} {}", e.transform.chunk, e.transform.local)}});
      }
      // Skipped: entities of another domain, those owned by the viewing player, and those without
      // a collider, since they have no box to enter.
      if (!in_domain || owned || !e.collider) continue;
      std::array<float, 3> p{};
      const std::array<std::int32_t, 3> ec{e.transform.chunk.x, e.transform.chunk.y, e.transform.chunk.z};
      const std::array<std::int32_t, 3> vc{viewer.chunk.x, viewer.chunk.y, viewer.chunk.z};
      // Moves the entity into the viewer's frame at 48 cells per chunk (16 blocks of 3 cells). The
      // chunk difference is taken in 64 bits, so it cannot overflow before scaling.
      for (int a = 0; a < 3; ++a) {
        const std::int64_t diff = std::int64_t{ec[a]} - vc[a];
        p[a] = static_cast<float>(48 * diff) + e.transform.local[a];
      }
      const float w = e.collider->width, h = e.collider->height;
      // The box is centred on the position in x and z and rises from it by the height. Width 2,
      // height 3 at (24, 3, 30) spans x 23..25, y 3..6 and z 29..31.
      const std::array<float, 3> lo{p[0] - w / 2, p[1], p[2] - w / 2};
      const std::array<float, 3> hi{p[0] + w / 2, p[1] + h, p[2] + w / 2};
      const std::optional<float> distance = ray::enter_box(viewer.eye, d, lo, hi);
      if (tracing) {
        log::trace(TARGET, "aim candidate's box",
                   {{"id", id},
                    {"aabb", fmt::format("{} {}", lo, hi)},
                    {"distance", distance ? fmt::format("{}", *distance) : std::string("none")}});
      }
      // The negated comparison also drops a NaN distance.
      if (!distance || !(*distance <= REACH)) continue;
      // The nearest box wins. At equal distance the smaller id wins, so ties settle the same way
      // on every call.
      if (!best || *distance < best->first || (*distance == best->first && id < best->second)) {
        best = std::pair{*distance, id};
        best_owner = e.owner ? std::optional(e.owner->player) : std::nullopt;
      }
    }
  }
  if (examined != nullptr) *examined = looked_at;

  // An entity wins a tie with the block (<=), and any entity in reach wins when the ray met no
  // block.
  if (best && (!block_distance || best->first <= *block_distance)) {
    return Looked{Looked::Entity{std::string(viewer.domain), best->second, best_owner}};
  }
  if (!hit || chunks == nullptr) return std::nullopt;
  std::array<std::int32_t, 3> cell{};
  const std::array<std::int32_t, 3> vc{viewer.chunk.x, viewer.chunk.y, viewer.chunk.z};
  for (int a = 0; a < 3; ++a) {
    // The hit cell is relative to the viewer's chunk. Adding 48 cells per chunk gives world cells,
    // which are saturated into 32 bits through double.
    cell[a] = saturating_cast<std::int32_t>(static_cast<double>(48 * std::int64_t{vc[a]} + hit->cell[a]));
  }
  const vossik_core::coords::SubNodePos world_cell{cell[0], cell[1], cell[2]};
  auto it = chunks->find(world_cell.chunk());
  if (it == chunks->end()) return std::nullopt;
  const std::optional<MaterialId> m = it->second.get_subnode(world_cell);
  // A cell that reads as air, or one the chunk cannot answer, is not reported as looked at.
  if (!m || *m == vossik_core::material::AIR) return std::nullopt;
  return Looked{Looked::Block{std::string(viewer.domain), world_cell, hit->face, *m}};
}

}  // namespace vossik_server::lease
