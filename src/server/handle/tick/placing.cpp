// The placing phase's placements: every queued request, in arrival order, either laid into
// the world or refused with a notice. A request names a stack kind the player must really
// carry; the ground rules may move it down a cell, a shape or cut turns to face the player,
// the plan fixes which cells of which block it fills and what it costs, and the mods' place
// handlers may refuse it. Only then is the inventory debited and the world written; a write
// that fails is paid back. Refusals are notices only, never log lines.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/block.hpp"
#include "core/inventory/stack.hpp"
#include "core/log.hpp"
#include "core/place.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/acts.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/placing.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace endpoint = transport::endpoint;
namespace place = vossik_core::place;
using place::Refusal;
using vossik_core::coords::BlockPos;
using vossik_core::coords::SubNodePos;
using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::material::AIR;
using vossik_core::material::MaterialId;

// Notice sent when a place handler refuses without giving a reason of its own.
constexpr std::string_view CANNOT_BUILD = "you cannot build there";
constexpr std::uint32_t FULL = vossik_core::block::FULL_MASK;

// Counts the set cells among a block's 27. Masking with FULL drops any bits above the block first,
// so for example count(0x607) is 5.
std::uint32_t count(std::uint32_t mask) { return static_cast<std::uint32_t>(std::popcount(mask & FULL)); }

// One block's worth of writes of one material.
struct Group {
  // The cells this group's material covers. For a cut placement it sets how many units a partly
  // failed group pays back.
  std::uint32_t mask = 0;
  MaterialId material = AIR;
  // Applied in order; a failed edit does not stop the ones after it.
  std::vector<world::Edit> edits;
};

// Built once per tick and reused for every queued request. It holds references to the shared
// tables, so it must not outlive them.
class Placing {
 public:
  Placing(TickEnv& env, world::World& world)
      : env_(env), world_(world), shared_(*env.shared), wholes_(shared_.whole_materials()),
        items_(shared_.inventory_tables().item_materials) {}

  void run(const endpoint::PlacementRequest& request);

 private:
  // Billboard materials count as empty space: they never make a cell occupied, and writes may
  // replace them.
  [[nodiscard]] bool is_card(MaterialId m) const { return shared_.billboards.contains(m); }
  // Bit i is set when cell i holds something other than air or a billboard.
  [[nodiscard]] std::uint32_t occupied(const vossik_core::block::Cells& cells) const {
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < 27; ++i) {
      if (cells[i] != AIR && !is_card(cells[i])) mask |= 1U << i;
    }
    return mask;
  }
  // Empty when the world cannot give the block's cells. Each caller decides what that means:
  // settling treats it as low ground, and occupancy stays zero.
  [[nodiscard]] std::optional<vossik_core::block::Cells> cells_at(const std::string& domain, BlockPos block) {
    auto cells = world_.block_cells(domain, block, *env_.source);
    if (!cells) return std::nullopt;
    return *cells;
  }
  // A refusal only tells the player the refusal's text; nothing is logged.
  void refuse(const PlayerUuid& player, Refusal refusal) { shared_.tell(player, std::string(place::text(refusal))); }

  TickEnv& env_;
  world::World& world_;
  endpoint::Shared& shared_;
  const endpoint::WholeMaterials& wholes_;
  const std::set<MaterialId>& items_;
};

// Checks run in a fixed order, and the first one that fails decides the single notice. Nothing is
// debited or written until the place handlers have agreed.
void Placing::run(const endpoint::PlacementRequest& request) {
  const PlayerUuid& player = request.player;
  if (!acts::has_body(env_, player, "placement")) return;
  const std::string domain = shared_.player_domain(player);

  // The claim gives the stack kind the request names, but only if the player holds it. The
  // variable carried then counts units of exactly that kind.
  const std::optional<Stack> kind = placing::claim(shared_, request);
  if (!kind) return refuse(player, Refusal::NotCarrying);
  const std::uint32_t carried = vossik_core::inventory::units_of_exactly(shared_.inventory_of(player), *kind);

  // A cut stack carries a material per cell. It is unbuildable if any non-air cell is an item
  // material.
  const bool cut = kind->cells.has_value();
  if (cut) {
    for (MaterialId c : *kind->cells) {
      if (c != AIR && items_.contains(c)) return (void)shared_.tell(player, std::string(acts::NOT_BUILDABLE));
    }
  } else if (items_.contains(kind->material)) {
    return (void)shared_.tell(player, std::string(acts::NOT_BUILDABLE));
  }

  const auto eye = shared_.player_eye(player);
  if (!acts::in_reach(eye, request.target)) return (void)shared_.tell(player, std::string(acts::TOO_FAR));
  // A brush value of 1 turns off the settling of plain material and is passed on to the plan as a
  // flag.
  const std::uint8_t brush = shared_.place_brush(player);

  // Top-face settling.
  const place::Face face = place::Face::of_bytes(request.orientation);
  const bool partial = !cut && kind->shape.has_value();
  const auto whole_shape = wholes_.find(kind->material);
  const bool whole = whole_shape != wholes_.end();
  SubNodePos target = request.target;
  bool sweeping = false;
  const SubNodePos below{target.x, target.y - 1, target.z};
  // Nothing settles through the floor of the world: nothing there may be read or made resident.
  if (face.is_top() && !partial && !cut && within_world(below.chunk())) {
    const BlockPos ground = below.block();
    if (whole) {
      const auto cells = cells_at(domain, ground);
      // A whole material drops into the block below when that block's top layer is empty or
      // unreadable. Otherwise it is aimed at the block above the ground: for ground y = 0 that is
      // cell y = 3, block y = 1, at the centre of the block's bottom layer.
      if (!cells || (occupied(*cells) & place::TOP_LAYER) == 0) {
        target = below;
        sweeping = !shared_.whole_without_sweep.contains(kind->material);
      } else {
        target = {3 * ground.x + 1, 3 * ground.y + 3, 3 * ground.z + 1};
      }
    } else if (brush != 1 && ground != target.block()) {
      const auto cells = cells_at(domain, ground);
      if (!cells || count(occupied(*cells)) <= 20) target = below;
    }
  }
  const BlockPos block = target.block();

  // The look vector, from the block's horizontal centre to the eye, in cells.
  std::array<float, 2> look{0.0F, 1.0F};
  if (eye) {
    const auto axis = [](std::int32_t eye_chunk, float offset, std::int32_t b) {
      const double chunks = static_cast<double>(eye_chunk) - static_cast<double>(b >> 4);
      return static_cast<float>(chunks * 48.0 + static_cast<double>(offset) -
                                (static_cast<double>(b & 15) * 3.0 + 1.5));
    };
    look = {axis(eye->chunk.x, eye->eye[0], block.x), axis(eye->chunk.z, eye->eye[2], block.z)};
  }

  // Turning.
  std::uint32_t shape = kind->shape.value_or(FULL);
  bool shaped = partial;
  if (partial) {
    // After turning, a shape that covers no cells or all of them is no longer treated as shaped by
    // the plan.
    shape = place::oriented(shape, face.pack(), look) & FULL;
    shaped = shape != 0 && shape != FULL;
  }
  vossik_core::inventory::Cells turned{};
  // When the stack is not cut, turned stays all air.
  if (cut) turned = place::oriented_cells(*kind->cells, face.pack(), look);

  // The target block's occupied cells.
  std::uint32_t occupancy = 0;
  // When sweeping, occupancy stays zero, so the whole shape is laid over whatever remains. The
  // remains' cell count is only logged.
  if (sweeping) {
    const auto cells = cells_at(domain, block);
    log::debug(TARGET, "sweeping a partial block's remains to lay a whole material",
               {{"cells", cells ? count(occupied(*cells)) : 0U}});
  } else if (const auto cells = cells_at(domain, block)) {
    occupancy = occupied(*cells);
  }

  // The plan.
  std::expected<place::Planned, Refusal> planned = std::unexpected(Refusal::NotCarrying);
  bool whole_in_cut = false;
  if (cut) {
    for (MaterialId c : turned) whole_in_cut = whole_in_cut || (c != AIR && wholes_.contains(c));
  }
  // A whole material goes down only whole. A shaped piece of one, or a cut holding one, is
  // refused.
  if ((partial && whole) || whole_in_cut) {
    planned = std::unexpected(Refusal::OnePiece);
  } else if (cut) {
    planned = place::plan_cut(target, carried, turned);
  } else if (whole) {
    // A whole material needs a full block's units and always costs exactly that many, even when
    // some cells of its shape are already taken. It fills only the free cells of its shape.
    const std::uint32_t free = whole_shape->second & FULL & ~occupancy;
    if (carried < vossik_core::inventory::UNITS_PER_BLOCK) {
      planned = std::unexpected(Refusal::NotCarrying);
    } else if (free == 0) {
      planned = std::unexpected(Refusal::NotFlatGround);
    } else {
      planned = place::Planned{block, free, vossik_core::inventory::UNITS_PER_BLOCK};
    }
  } else {
    planned = place::plan(target, carried, shaped, shape, brush == 1, occupancy);
  }
  if (!planned) return refuse(player, planned.error());
  const place::Planned plan = *planned;

  // Cells in the way and bodies come first, even on a block holding one piece: the player
  // hears what is in the way, and the handlers are not asked about a placement that cannot be.
  const auto plan_cells = cells_at(domain, plan.block);
  bool on_piece = false;
  bool cards = false;
  if (plan_cells) {
    for (MaterialId c : *plan_cells) {
      on_piece = on_piece || wholes_.contains(c);
      cards = cards || is_card(c);
    }
  }
  // A sweep skips this check, because it overwrites what is there. Otherwise any planned cell
  // holding something other than air or a billboard refuses the placement.
  if (!sweeping) {
    for (std::uint8_t i = 0; i < 27; ++i) {
      if ((plan.mask >> i & 1U) == 0) continue;
      const MaterialId m = acts::cell_material(env_, world_, domain, plan.block.cell_at(i));
      if (m != AIR && !is_card(m)) return refuse(player, Refusal::Occupied);
    }
  }
  std::vector<place::BodyBox> bodies;
  for (const auto& b : shared_.body_boxes_in(domain)) {
    // Each box's first three values become one corner and its last three the other, alongside its
    // chunk.
    bodies.push_back({b.chunk, {b.box[0], b.box[1], b.box[2]}, {b.box[3], b.box[4], b.box[5]}});
  }
  if (place::blocks_a_body(plan, bodies)) return refuse(player, Refusal::Standing);

  // The mods' verdict.
  vossik_core::script::vm::PlaceEvent event;
  event.player = player;
  event.domain = domain;
  event.x = plan.block.x;
  event.y = plan.block.y;
  event.z = plan.block.z;
  event.material = kind->material;
  event.occupancy = plan.mask;
  event.units = plan.units;
  // Sweeping and billboards in the block are reported to the handlers the same way, as swept.
  event.swept = sweeping || cards;
  if (cut) event.cells = turned;
  vossik_core::script::vm::HookOutcome outcome;
  {
    // The loan lives only for the hook call and ends before the outcome is acted on.
    lease::Loan loan(env_.lease, world_);
    outcome = env_.source->place(event);
  }
  acts::log_failures("on_place", outcome.failures, true);
  if (!outcome.proceed) {
    // A missing reason gets the fixed notice; any given reason, even an empty one, is handed to
    // tell_reason.
    if (!outcome.reason) return (void)shared_.tell(player, std::string(CANNOT_BUILD));
    return acts::tell_reason(env_, player, outcome.reason);
  }
  if (on_piece) return refuse(player, Refusal::OnePiece);

  // Debit.
  const std::uint32_t taken = shared_.debit(player, *kind, plan.units);
  if (taken == 0) return refuse(player, Refusal::NotCarrying);
  // A cut is all or nothing: any shortfall is credited back in full before refusing.
  if (cut && taken < plan.units) {
    if (kind->material != AIR) {
      Stack back = *kind;
      back.units = taken;
      shared_.credit(player, {std::move(back)});
    }
    return refuse(player, Refusal::NotCarrying);
  }

  // The writes.
  const std::uint32_t mask = place::trim(plan.mask, taken);
  vossik_core::block::Cells now{};
  // If the block cannot be read, now stays all air.
  if (auto cells = cells_at(domain, plan.block)) now = *cells;
  std::vector<Group> groups;
  if (cut) {
    // Cut writes come grouped by material. Each group's mask is rebuilt from the turned cells
    // holding that material, so a failed write can be refunded per material.
    for (auto& [material, edits] : place::cut_writes(plan.block, turned, now)) {
      std::uint32_t m = 0;
      for (std::uint32_t i = 0; i < 27; ++i) {
        if (turned[i] == material) m |= 1U << i;
      }
      groups.push_back({m, material, std::move(edits)});
    }
  } else {
    // A block holding only air or this same material counts as alone. The writes can then merge
    // into it rather than set each cell.
    bool alone = true;
    if (occupancy != 0) {
      for (MaterialId c : now) alone = alone && (c == AIR || c == kind->material);
    }
    Group group{mask, kind->material, {}};
    if (occupancy != 0) {
      for (std::uint8_t i = 0; i < 27; ++i) {
        // Billboards outside the new mask are cleared to air.
        if ((mask >> i & 1U) == 0 && is_card(now[i])) {
          group.edits.emplace_back(world::edit::Cell{plan.block.cell_at(i), AIR});
        }
      }
    }
    for (auto& e : place::writes(plan.block, mask, kind->material, occupancy, alone))
      group.edits.push_back(std::move(e));
    groups.push_back(std::move(group));
  }

  // Applying, with the refund of what was not written.
  std::optional<world::EditError> failed;
  std::uint32_t written = 0;
  std::vector<Stack> refund;
  for (const Group& group : groups) {
    std::uint32_t applied_here = 0;
    for (const world::Edit& edit : group.edits) {
      auto applied = world_.apply(domain, edit, *env_.source);
      if (!applied) {
        failed = std::move(applied.error());
        continue;
      }
      written += acts::cells_of(edit);
      // A single-cell edit counts as one cell. Any other edit counts as the group's whole mask.
      applied_here += std::holds_alternative<world::edit::Cell>(edit) ? 1 : count(group.mask);
      acts::note_written(env_, domain, edit, player);
    }
    if (cut && count(group.mask) > applied_here && group.material != AIR) {
      refund.push_back(
          Stack{group.material, count(group.mask) - applied_here, std::nullopt, std::nullopt, std::nullopt});
    }
  }
  // Everything applied, so nothing is refunded.
  if (!failed) return;
  // For plain material the refund is whatever was taken but not written; a cut's refund was
  // already built per group.
  if (!cut && taken > written && kind->material != AIR) {
    Stack back = *kind;
    back.units = taken - written;
    refund.push_back(std::move(back));
  }
  if (!refund.empty()) shared_.credit(player, std::move(refund));
  // A failed write is logged at debug level only, after the refund.
  log::debug(TARGET, fmt::format("a placement would not apply: {}", failed->message()),
             {{"actor", player.short_hex()}});
}

}  // namespace

void place_requests(TickEnv& env, world::World& world) {
  Placing placing(env, world);
  // Requests are drained once and run in arrival order, all with the same Placing.
  for (const auto& request : env.shared->drain_placements()) placing.run(request);
}

void run_placing(TickEnv& env, world::World& world) {
  // Placements run before uses, and the phase is marked only after both.
  place_requests(env, world);
  run_uses(env, world);
  env.phases.mark(phase::PLACING);
}

}  // namespace vossik_server::handle
