/*
 * Small helpers shared by the tick's acting phases. They check reach and body before an act, find
 * the block and cell count an edit covers, and read one cell's material. note_written records the
 * block as changed, touches the pond solver at that block and broadcasts the change to the domain.
 * The last two report mod hook failures and tell players refusal reasons.
 */
#include "server/handle/tick/acts.hpp"

#include <fmt/format.h>

#include <bit>
#include <type_traits>
#include <variant>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/mods_turn.hpp"

namespace vossik_server::handle::acts {

namespace log = vossik_core::log;
using vossik_core::coords::BlockPos;
using vossik_core::coords::SubNodePos;

bool in_reach(const std::optional<transport::endpoint::PlayerEye>& eye, SubNodePos cell) {
  if (!eye || !within_world(cell.chunk())) return false;
  // The eye in world cells is the chunk coordinate times 48 plus the eye's offset; for example,
  // chunk x 2 with eye x 3.5 gives 99.5.
  const double ex = static_cast<double>(eye->chunk.x) * 48.0 + static_cast<double>(eye->eye[0]);
  const double ey = static_cast<double>(eye->chunk.y) * 48.0 + static_cast<double>(eye->eye[1]);
  const double ez = static_cast<double>(eye->chunk.z) * 48.0 + static_cast<double>(eye->eye[2]);
  // Distance is measured to the cell's centre, hence the 0.5. Comparing squares avoids a square
  // root, and a cell exactly at the limit counts as in reach.
  const double dx = static_cast<double>(cell.x) + 0.5 - ex;
  const double dy = static_cast<double>(cell.y) + 0.5 - ey;
  const double dz = static_cast<double>(cell.z) + 0.5 - ez;
  return dx * dx + dy * dy + dz * dz <= REACH_SQUARED;
}

bool has_body(TickEnv& env, const vossik_core::identity::PlayerUuid& player, std::string_view act) {
  // A player with no chunk has no body, so its queued act is dropped with a debug line instead of
  // being applied.
  if (env.shared->player_chunk(player)) return true;
  log::debug(TARGET, fmt::format("dropping a queued {} of a player without a body", act),
             {{"actor", player.short_hex()}});
  return false;
}

BlockPos block_of(const world::Edit& edit) {
  return std::visit(
      [](const auto& e) -> BlockPos {
        // Cell edits hold a cell position and map to its block; every other edit alternative
        // already holds a block position.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, world::edit::Cell>) {
          return e.pos.block();
        } else {
          return e.pos;
        }
      },
      edit);
}

std::uint32_t cells_of(const world::Edit& edit) {
  if (std::holds_alternative<world::edit::Cell>(edit)) return 1;
  if (const auto* p = std::get_if<world::edit::Partial>(&edit)) {
    // Mask bits outside FULL_MASK are not counted; a mask with bits 0, 1 and 2 gives 3, while a
    // whole block gives 27.
    return static_cast<std::uint32_t>(std::popcount(p->mask & vossik_core::block::FULL_MASK));
  }
  return 27;
}

vossik_core::material::MaterialId cell_material(TickEnv& env, world::World& world, std::string_view domain,
                                                SubNodePos cell) {
  auto chunk = world.chunk(domain, cell.chunk(), *env.source);
  // A chunk that cannot be loaded, or a cell with no value, reads as air.
  if (!chunk) return vossik_core::material::AIR;
  return chunk->get().get_subnode(cell).value_or(vossik_core::material::AIR);
}

void note_written(TickEnv& env, const std::string& domain, const world::Edit& edit,
                  const vossik_core::identity::PlayerUuid& author) {
  const BlockPos block = block_of(edit);
  env.changed_blocks.emplace_back(domain, block);
  {
    // The pond write lock is scoped so it is released before the broadcast.
    auto ponds = env.ponds->write();
    ponds->of(domain).solver().touch(block);
  }
  env.shared->broadcast_in(domain, vossik_core::proto::server::BlockChanged{edit, author});
}

void log_failures(std::string_view hook, const vossik_core::script::vm::Failures& failures, bool with_message) {
  for (const auto& [mod_id, error] : failures) {
    const std::string text = error.message();
    const std::string line = fmt::format("mod disabled after an {} failure: {}", hook, text);
    if (with_message) {
      log::error(TARGET, line, {{"message", text}, {"mod_id", mod_id}});
    } else {
      log::error(TARGET, line, {{"mod_id", mod_id}});
    }
  }
}

void tell_reason(TickEnv& env, const vossik_core::identity::PlayerUuid& player,
                 const std::optional<std::string>& reason) {
  if (reason && !reason->empty()) env.shared->tell(player, *reason);
}

}  // namespace vossik_server::handle::acts
