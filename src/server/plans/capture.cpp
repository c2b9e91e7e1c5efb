/*
 * Reads a box of a domain's resident chunks into a Plan, one block at a time in z, y, x order.
 * Each block takes a running index that is its position in the box. The Recorder appends entries
 * and interns material names, so each name is stored once and looked up once per material. capture
 * resolves the domain to its space, and capture_in checks the extents before residency and then
 * walks the box. Any failure discards the plan built so far.
 */
#include "server/plans/capture.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/block.hpp"
#include "core/chunk.hpp"

namespace vossik_server::plans {

namespace {

using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::plan::CaptureError;
using vossik_core::plan::Plan;
using vossik_core::plan::PlanCell;
namespace capture_error = vossik_core::plan::capture_error;

// Marks a name slot whose index in plan.names is not yet known.
constexpr std::uint32_t NO_INDEX = std::numeric_limits<std::uint32_t>::max();

// Appends entries under the limits of Plan::set, finding each material's name index once.
class Recorder {
 public:
  // The slot vector has one entry more than id_count, so every id at or past id_count shares that
  // last slot.
  Recorder(Plan& plan, const Names& names) : plan_(plan), names_(names), index_of_(names.id_count() + 1, NO_INDEX) {}

  std::expected<void, CaptureError> add(std::uint32_t index, MaterialId material, std::uint32_t mask) {
    // The limit is checked before appending, so the entry one past MAX_ENTRIES fails; a mixed
    // block counts once per material.
    if (plan_.cells.size() >= vossik_core::plan::MAX_ENTRIES) return std::unexpected(capture_error::TooManyBlocks{});
    // Every id without a name shares the last slot, "engine:unknown".
    const std::size_t slot = std::min<std::size_t>(material, names_.id_count());
    std::uint32_t& name = index_of_[slot];
    if (name == NO_INDEX) {
      const std::string* known = names_.name_of(material);
      const std::string_view text = known ? std::string_view(*known) : vossik_core::plan::UNKNOWN_NAME;
      // A linear search by text, so slots that resolve to the same text share one entry. For
      // example, an unnamed id below id_count and one past it both give UNKNOWN_NAME.
      auto found = std::ranges::find(plan_.names, text);
      if (found == plan_.names.end()) {
        if (plan_.names.size() >= vossik_core::plan::MAX_NAMES) return std::unexpected(capture_error::TooManyNames{});
        plan_.names.emplace_back(text);
        found = plan_.names.end() - 1;
      }
      // Cached in the slot so later blocks of this material skip the search.
      name = static_cast<std::uint32_t>(found - plan_.names.begin());
    }
    plan_.cells.push_back(PlanCell{index, static_cast<std::uint16_t>(name), mask});
    return {};
  }

 private:
  Plan& plan_;
  const Names& names_;
  std::vector<std::uint32_t> index_of_;
};

}  // namespace

std::expected<Plan, CaptureError> capture(const world::World& world, const Names& names, std::string_view domain,
                                          BlockPos corner, BlockPos other) {
  const auto space = world.spaces().find(domain);
  return capture_in(space == world.spaces().end() ? nullptr : &space->second, names, corner, other);
}

std::expected<Plan, CaptureError> capture_in(const world::Space* space, const Names& names, BlockPos corner,
                                             BlockPos other) {
  // Taking the min and max per axis lets the corners come in either order.
  const std::array<std::int32_t, 3> lo{std::min(corner.x, other.x), std::min(corner.y, other.y),
                                       std::min(corner.z, other.z)};
  const std::array<std::int32_t, 3> hi{std::max(corner.x, other.x), std::max(corner.y, other.y),
                                       std::max(corner.z, other.z)};
  constexpr std::array<std::string_view, 3> AXES{"x", "y", "z"};
  Plan plan;
  for (std::size_t a = 0; a < 3; ++a) {
    // Computed in 64 bits so hi - lo + 1 cannot overflow over the full int32 range. Corners 0 and
    // 64 give 65, and axes are checked x, then y, then z.
    const std::int64_t extent = std::int64_t{hi[a]} - lo[a] + 1;
    if (extent > vossik_core::plan::MAX_EXTENT) {
      return std::unexpected(capture_error::TooBig{AXES[a], static_cast<std::uint64_t>(extent)});
    }
    plan.size[a] = static_cast<std::uint16_t>(extent);
  }
  // Sizes are checked first, so an oversized box reports TooBig even with no space. With no space,
  // the lower corner is reported as not loaded.
  if (space == nullptr) return std::unexpected(capture_error::NotLoaded{BlockPos{lo[0], lo[1], lo[2]}});
  const auto& resident = space->resident_chunks;

  Recorder recorder(plan, names);
  // Counts every block, air included, so an entry's index is its offset in the box: an 8 x 5 x 8
  // box ends at 319.
  std::uint32_t index = 0;
  for (std::int32_t z = lo[2]; z <= hi[2]; ++z) {
    for (std::int32_t y = lo[1]; y <= hi[1]; ++y) {
      const vossik_core::chunk::Chunk* chunk = nullptr;
      std::int32_t chunk_x = 0;
      for (std::int32_t x = lo[0]; x <= hi[0]; ++x, ++index) {
        // The chunk is looked up again only when x crosses into a new chunk column, and afresh for
        // each y row. The shift floors negative coordinates, so x = -1 is in chunk -1 at local 15.
        if (chunk == nullptr || (x >> 4) != chunk_x) {
          chunk_x = x >> 4;
          auto found = resident.find(ChunkPos{chunk_x, y >> 4, z >> 4});
          // The first missing chunk fails the whole capture and names the block, such as (16, 3,
          // 3).
          if (found == resident.end()) return std::unexpected(capture_error::NotLoaded{BlockPos{x, y, z}});
          chunk = &found->second;
        }
        const auto block = chunk->get_block_local(
            static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(y & 15), static_cast<std::uint32_t>(z & 15));
        std::expected<void, CaptureError> added;
        if (const auto* whole = std::get_if<vossik_core::block::Whole>(&block)) {
          if (whole->material != vossik_core::material::AIR) {
            added = recorder.add(index, whole->material, vossik_core::plan::FULL_MASK);
          }
        } else if (const auto* partial = std::get_if<vossik_core::block::Partial>(&block)) {
          // Mask bits past the plan's full mask are dropped; an empty mask or air gives no entry.
          const std::uint32_t mask = partial->mask & vossik_core::plan::FULL_MASK;
          if (partial->material != vossik_core::material::AIR && mask != 0) {
            added = recorder.add(index, partial->material, mask);
          }
        } else {
          const auto& cells = *std::get<vossik_core::block::MixedView>(block).cells;
          std::array<MaterialId, 27> order{};
          std::array<std::uint32_t, 27> masks{};
          std::size_t count = 0;
          // Groups the cells by material in order of first appearance, with bit i set for cell i;
          // the linear search is over at most 27 materials.
          for (std::size_t i = 0; i < cells.size(); ++i) {
            const MaterialId m = cells[i];
            if (m == vossik_core::material::AIR) continue;
            std::size_t k = 0;
            while (k < count && order[k] != m) ++k;
            if (k == count) order[count++] = m;
            masks[k] |= 1u << i;
          }
          // Stops at the first failed add, since added then holds the error.
          for (std::size_t k = 0; k < count && added; ++k) added = recorder.add(index, order[k], masks[k]);
        }
        if (!added) return std::unexpected(std::move(added.error()));
      }
    }
  }
  return plan;
}

}  // namespace vossik_server::plans
