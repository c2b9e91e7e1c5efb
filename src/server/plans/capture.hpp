// Capture: a box of the resident world read into a plan. Only resident chunks are read; a
// block whose chunk is not resident fails the whole capture, and nothing is loaded or
// generated for it.
#pragma once

#include <expected>
#include <string_view>

#include "core/coords.hpp"
#include "core/plan.hpp"
#include "server/plans/names.hpp"
#include "server/world/world.hpp"

namespace vossik_server::plans {

// The blocks between two corners (either order) of a domain, z outermost, then y, then x,
// each from the lower corner up. A whole or partial block of a material gives one entry, a
// mixed block one per material in the order of its first cell; air gives none. Materials are
// named from `names`, "engine:unknown" when it has none.
[[nodiscard]] std::expected<vossik_core::plan::Plan, vossik_core::plan::CaptureError> capture(
    const world::World& world, const Names& names, std::string_view domain, vossik_core::coords::BlockPos corner,
    vossik_core::coords::BlockPos other);

// The same over one domain's resident space (null when the domain has none).
[[nodiscard]] std::expected<vossik_core::plan::Plan, vossik_core::plan::CaptureError> capture_in(
    const world::Space* space, const Names& names, vossik_core::coords::BlockPos corner,
    vossik_core::coords::BlockPos other);

}  // namespace vossik_server::plans
