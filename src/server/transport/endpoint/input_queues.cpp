/*
 * InputQueues puts each kind of player request into its own bounded queue and answers whether the
 * entry was taken. It refuses action ids that no ActionDef registers. Mods' block writes and
 * merges reach the seeds queue through the EditQueue interface, after a check against the whole
 * materials: a whole material is accepted only in its own shape mask. queue_seed and queue_merge
 * tell a refusal apart from a full queue.
 */
#include "server/transport/endpoint/input_queues.hpp"

#include "core/log.hpp"
#include "server/transport/endpoint/log_target.hpp"

#include <algorithm>
#include <utility>

namespace vossik_server::transport::endpoint {

namespace {

// The three warnings differ only in what was asked; each ends with the rule that a whole material
// is written with set_block as its own shape.
constexpr std::string_view ONE_CELL_OF_WHOLE =
    "a mod asked to write one cell of a whole material; a whole material is written as its own shape, "
    "with `set_block` (Sub-Node Contract §7.5)";
constexpr std::string_view PART_OF_WHOLE =
    "a mod asked to write part of a whole material; a whole material is written as its own shape, "
    "with `set_block` (Sub-Node Contract §7.5)";
constexpr std::string_view MERGE_OF_WHOLE =
    "a mod asked to merge a whole material into a block; a whole material is written as its own shape, "
    "with `set_block` (Sub-Node Contract §7.5)";

}  // namespace

InputQueues::InputQueues(std::vector<vossik_core::proto::ActionDef> action_defs, WholeMaterials whole_materials)
    : action_defs_(std::move(action_defs)), whole_materials_(std::move(whole_materials)) {}

bool InputQueues::queue_edit(const PlayerUuid& player, vossik_core::proto::Edit edit) {
  return edits_.try_push({player, std::move(edit)});
}

bool InputQueues::queue_punch(const PlayerUuid& player, std::uint64_t entity) {
  return punches_.try_push({player, entity});
}

bool InputQueues::queue_use(const PlayerUuid& player, std::optional<vossik_core::coords::SubNodePos> target) {
  return uses_.try_push({player, target});
}

bool InputQueues::queue_action(const PlayerUuid& player, std::string id, bool pressed) {
  // The id must equal a registered ActionDef id exactly, found by a linear scan on each call. An
  // unregistered id is answered false without touching the queue.
  const bool registered =
      std::ranges::any_of(action_defs_, [&](const vossik_core::proto::ActionDef& def) { return def.id == id; });
  if (!registered) return false;
  return actions_.try_push({player, std::move(id), pressed});
}

bool InputQueues::queue_setting(const PlayerUuid& player, std::string id, std::uint32_t value) {
  return settings_.try_push({player, std::move(id), value});
}

bool InputQueues::queue_chat(const PlayerUuid& player, std::string text) {
  return chat_.try_push({player, std::move(text)});
}

bool InputQueues::queue_dialog_event(const PlayerUuid& player, std::string dialog,
                                     vossik_core::proto::DialogEvent event) {
  return dialog_events_.try_push({player, std::move(dialog), std::move(event)});
}

bool InputQueues::queue_placement(PlacementRequest request) { return placements_.try_push(std::move(request)); }

plans::QueueAnswer InputQueues::queue_seed(std::string_view domain, BlockWrite write) {
  // Materials that are not in whole_materials_ pass unchanged, whatever their kind and mask.
  if (auto whole = whole_materials_.find(write.material); whole != whole_materials_.end()) {
    const std::uint32_t shape = whole->second;
    switch (write.kind) {
      // Kind 0 of a whole material becomes kind 2 with the material's shape mask, unless the shape
      // is FULL_BLOCK_MASK. A slab's write therefore carries the slab mask.
      case 0:
        if (shape != FULL_BLOCK_MASK) {
          write.kind = 2;
          write.mask = shape;
        }
        break;
      // Kind 1, a single cell, is always refused for a whole material, even a full-block one.
      case 1:
        vossik_core::log::warn(TARGET, ONE_CELL_OF_WHOLE, {{"material", write.material}});
        return plans::QueueAnswer::Refused;
      case 2:
        // Kind 2 is accepted only with exactly the shape mask.
        if (write.mask != shape) {
          vossik_core::log::warn(TARGET, PART_OF_WHOLE, {{"material", write.material}});
          return plans::QueueAnswer::Refused;
        }
        break;
      // Any other kind is queued as it is.
      default: break;
    }
  }
  // Refused comes only from the whole-material checks above, and Full only from a push that found
  // no room. A caller can therefore retry a Full write later.
  return seeds_.try_push({std::string(domain), seed::Write{write}}) ? plans::QueueAnswer::Queued
                                                                    : plans::QueueAnswer::Full;
}

plans::QueueAnswer InputQueues::queue_merge(std::string_view domain, vossik_core::coords::BlockPos position,
                                            MaterialId material, std::uint32_t mask) {
  // A merge of any whole material is refused, whatever the mask, before the queue is tried, so it
  // answers Refused even when the queue is full.
  if (is_whole(material)) {
    vossik_core::log::warn(TARGET, MERGE_OF_WHOLE, {{"material", material}});
    return plans::QueueAnswer::Refused;
  }
  return seeds_.try_push({std::string(domain), seed::Merge{material, position, mask}}) ? plans::QueueAnswer::Queued
                                                                                       : plans::QueueAnswer::Full;
}

bool InputQueues::is_whole(MaterialId material) const { return whole_materials_.contains(material); }

}  // namespace vossik_server::transport::endpoint
