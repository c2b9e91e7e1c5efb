/*
 * Keeps every player's slot model in one map under one mutex, the set of players whose inventory
 * must be re-sent under a second, and each player's selected hotbar slot under a third. Each
 * mutating call finds the player's Slots under the inventories lock, hands the work to the Slots
 * model, and adds the player to the dirty set only when the model reports a change. Most calls
 * mark the player after releasing the inventories lock; click_slot and debit mark while still
 * holding it, so the order is inventories, then dirty. The player-table and selected-slot locks
 * are always released before the inventories lock is taken. Readers that convert to wire records
 * first copy the Slots out, so that conversion runs without any lock.
 */
#include "server/transport/endpoint/inventories.hpp"

#include "core/log.hpp"
#include "server/transport/endpoint/log_target.hpp"
#include "server/transport/endpoint/messages.hpp"

#include <algorithm>
#include <limits>

namespace vossik_server::transport::endpoint {

using vossik_core::identity::PlayerUuid;
namespace slots = vossik_core::inventory::slots;

namespace {

// The slots of the named view a fill, a draw or a listing walked: the one named, or the whole row.
std::size_t walked_in(const Slots& s, std::string_view view, std::optional<std::size_t> slot) {
  // A view name the set does not have yields 0 walked slots.
  const slots::View* v = s.view(view);
  return v == nullptr ? 0 : v->walked(slot);
}

}  // namespace

// A selected name that is not registered falls through to the default, which must itself be
// registered; for example, an unregistered "pick" with a registered default "hand" resolves to
// "hand".
const vossik_core::script::vm::Tool* ToolTable::resolve(const std::optional<std::string>& selected) const {
  if (selected) {
    if (auto it = tools.find(*selected); it != tools.end()) return &it->second;
  }
  if (default_tool) {
    if (auto it = tools.find(*default_tool); it != tools.end()) return &it->second;
  }
  return nullptr;
}

std::uint8_t brush_of(const vossik_core::script::vm::Tool& tool) {
  // Every brush other than Subnode maps to 0.
  return tool.brush == vossik_core::script::vm::Brush::Subnode ? 1 : 0;
}

// A null tool table is replaced by an empty one, so tools_ can always be dereferenced and resolve
// then answers none.
Inventories::Inventories(InventoryTables tables, std::shared_ptr<const ToolTable> tools,
                         std::shared_ptr<PlayerTable> players)
    : tables_(std::move(tables)), tools_(tools ? std::move(tools) : std::make_shared<const ToolTable>()),
      players_(std::move(players)) {}

Slots Inventories::fresh_slots() const {
  std::optional<std::uint32_t> main;
  // An unset size stays unset in the call below; a set size is clamped to the uint32 range, so
  // 5000000000 becomes 4294967295.
  if (tables_.main_slots) {
    main = static_cast<std::uint32_t>(
        std::min<std::size_t>(*tables_.main_slots, std::numeric_limits<std::uint32_t>::max()));
  }
  Slots s = Slots::for_player_sized(main, tables_.view_defs);
  // Every new set carries the current item materials and slot grain, just as restored sets do.
  s.items = tables_.item_materials;
  s.grain = tables_.slot_grain;
  return s;
}

Slots& Inventories::entry(const PlayerUuid& player) {
  auto it = inventories_.find(player);
  // The caller already holds inventories_mutex_; a missing player gets a fresh set inserted and
  // returned by reference.
  if (it == inventories_.end()) it = inventories_.emplace(player, fresh_slots()).first;
  return it->second;
}

void Inventories::ensure_inventory(const PlayerUuid& player) {
  std::lock_guard lock(inventories_mutex_);
  entry(player);
}

void Inventories::restore_inventory(const PlayerUuid& player, Slots stored) {
  // The stored set's own item materials and grain are overwritten, so a saved set follows the
  // running server's tables.
  stored.items = tables_.item_materials;
  stored.grain = tables_.slot_grain;
  {
    std::lock_guard lock(inventories_mutex_);
    inventories_.insert_or_assign(player, std::move(stored));
  }
  // Marked after the lock is released so the restored contents are sent again.
  mark_inventory_dirty(player);
}

void Inventories::forget_inventory(const PlayerUuid& player) {
  std::lock_guard lock(inventories_mutex_);
  inventories_.erase(player);
}

std::vector<std::pair<PlayerUuid, Slots>> Inventories::all_inventories() const {
  std::lock_guard lock(inventories_mutex_);
  // A snapshot copy of every entry, taken under the lock.
  return {inventories_.begin(), inventories_.end()};
}

std::optional<Slots> Inventories::slots_of(const PlayerUuid& player) const {
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  if (it == inventories_.end()) return std::nullopt;
  return it->second;
}

std::optional<Stack> Inventories::stack_at(const PlayerUuid& player, std::string_view view, std::size_t index) const {
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  if (it == inventories_.end()) return std::nullopt;
  const slots::View* found = it->second.view(view);
  // An index past the view's end answers none instead of reading out of range.
  if (found == nullptr || index >= found->slots.size()) return std::nullopt;
  return found->slots[index];
}

bool Inventories::with_slots(const PlayerUuid& player, const std::function<void(Slots&)>& change) {
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  if (it == inventories_.end()) return false;
  // The callback runs under the non-recursive inventories mutex, so calling back into a locking
  // method of this class would deadlock; nothing is marked dirty here, so that is left to the
  // caller.
  change(it->second);
  return true;
}

std::vector<Stack> Inventories::inventory_of(const PlayerUuid& player) const {
  return contents_of(player, slots::MAIN);
}

std::vector<Stack> Inventories::contents_of(const PlayerUuid& player, std::string_view view,
                                            std::size_t* walked) const {
  // Cleared first, so a missing player leaves 0.
  if (walked) *walked = 0;
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  if (it == inventories_.end()) return {};
  if (walked) *walked = walked_in(it->second, view, std::nullopt);
  return it->second.consolidated(view);
}

bool Inventories::click_slot(const PlayerUuid& player, std::string_view view, std::size_t slot, std::uint8_t kind,
                             const std::optional<std::string>& other) {
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  if (it == inventories_.end()) return false;
  Slots& s = it->second;
  bool changed = false;
  switch (kind) {
    case CLICK_LEFT: changed = s.left_click(view, slot); break;
    case CLICK_RIGHT: changed = s.split_or_place(view, slot, false); break;
    case CLICK_SHIFT_LEFT:
      if (other) {
        // If the clicked view is the open container itself, the stack goes to main; otherwise it
        // goes into the container. With other "chest" and view "chest" the target is main; with
        // view main the target is "chest".
        changed = s.transfer(view, slot, *other == view ? std::string_view(slots::MAIN) : std::string_view(*other));
      } else {
        // With no container open, a shift-left stows into the hotbar.
        changed = s.stow(view, slot, slots::HOTBAR);
      }
      break;
    case CLICK_SHIFT_RIGHT: changed = s.split_or_place(view, slot, true); break;
    // An unknown kind changes nothing and marks nothing.
    default: return false;
  }
  if (changed) {
    // The dirty lock is taken inside the inventories lock.
    std::lock_guard dirty(dirty_mutex_);
    inventory_dirty_.insert(player);
  }
  return changed;
}

std::optional<Stack> Inventories::take_held(const PlayerUuid& player, std::uint8_t amount) {
  std::optional<Stack> lifted;
  {
    std::lock_guard lock(inventories_mutex_);
    auto it = inventories_.find(player);
    if (it == inventories_.end()) return std::nullopt;
    lifted = it->second.take_held(amount);
  }
  if (lifted) mark_inventory_dirty(player);
  return lifted;
}

void Inventories::untake_held(const PlayerUuid& player, Stack stack) {
  std::optional<Stack> lost;
  {
    std::lock_guard lock(inventories_mutex_);
    auto it = inventories_.find(player);
    // A player without an inventory leaves lost empty, so nothing is logged, yet the player is
    // still marked dirty below.
    if (it != inventories_.end()) lost = it->second.untake_held(slots::MAIN, std::move(stack));
  }
  if (lost) {
    vossik_core::log::error(TARGET, "an unclaimed drop fitted nowhere and is lost",
                            {{"player", player.to_hex()}, {"units", lost->units}});
  }
  mark_inventory_dirty(player);
}

bool Inventories::return_held(const PlayerUuid& player) {
  bool moved = false;
  {
    std::lock_guard lock(inventories_mutex_);
    auto it = inventories_.find(player);
    if (it == inventories_.end()) return false;
    moved = it->second.return_held(slots::MAIN);
  }
  if (moved) mark_inventory_dirty(player);
  return moved;
}

void Inventories::swap_offhand(const PlayerUuid& player, std::size_t slot) {
  bool swapped = false;
  {
    std::lock_guard lock(inventories_mutex_);
    auto it = inventories_.find(player);
    if (it == inventories_.end()) return;
    swapped = it->second.swap_offhand(slots::MAIN, slot);
  }
  if (swapped) mark_inventory_dirty(player);
}

std::uint32_t Inventories::give(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                                Stack stack, std::size_t* walked) {
  const std::uint32_t wanted = stack.units;
  if (walked) *walked = 0;
  {
    std::lock_guard lock(players_->mutex);
    // A player without a record gets back every unit, and no inventory is created.
    if (!players_->records.contains(player)) return wanted;
  }
  std::uint32_t left = wanted;
  {
    std::lock_guard lock(inventories_mutex_);
    // Creates the inventory when it is missing.
    Slots& s = entry(player);
    if (slot) {
      // A named slot is all or nothing: either every unit goes in or none does.
      left = s.give_into(view, *slot, stack) ? 0 : wanted;
    } else {
      auto rest = s.insert_within(view, std::move(stack));
      // insert_within answers the remainder; 10 units of which 7 fit leave a rest of 3, so left is
      // 3.
      left = rest ? rest->units : 0;
    }
    if (walked) *walked = walked_in(s, view, slot);
  }
  if (left < wanted) mark_inventory_dirty(player);
  return left;
}

std::uint32_t Inventories::take(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                                const Stack& kind, std::uint32_t units, std::size_t* walked) {
  std::uint32_t taken = 0;
  if (walked) *walked = 0;
  {
    std::lock_guard lock(inventories_mutex_);
    auto it = inventories_.find(player);
    if (it == inventories_.end()) return 0;
    // A named slot draws from that slot only; otherwise the whole view is searched.
    taken = slot ? it->second.take_from(view, *slot, kind, units) : it->second.take(view, kind, units);
    if (walked) *walked = walked_in(it->second, view, slot);
  }
  if (taken != 0) mark_inventory_dirty(player);
  return taken;
}

std::uint32_t Inventories::debit(const PlayerUuid& player, const Stack& kind, std::uint32_t units) {
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  if (it == inventories_.end()) return 0;
  // Draws from main only, and never creates an inventory.
  const std::uint32_t taken = it->second.take(slots::MAIN, kind, units);
  if (taken != 0) {
    std::lock_guard dirty(dirty_mutex_);
    inventory_dirty_.insert(player);
  }
  return taken;
}

void Inventories::credit(const PlayerUuid& player, std::vector<Stack> stacks) {
  if (stacks.empty()) return;
  {
    std::lock_guard lock(inventories_mutex_);
    // Credit creates the inventory when it is missing.
    Slots& s = entry(player);
    for (Stack& st : stacks) (void)s.insert_within(slots::MAIN, std::move(st));  // a remainder is dropped
  }
  mark_inventory_dirty(player);
}

bool Inventories::can_carry(const PlayerUuid& player, const std::vector<Stack>& stacks) const {
  // An unfixed main view grows, but only up to its bound: the model answers either way.
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  // A player without an inventory is answered true.
  if (it == inventories_.end()) return true;
  return it->second.fits(slots::MAIN, stacks);
}

std::pair<std::optional<Stack>, std::optional<Stack>> Inventories::hands_of(const PlayerUuid& player) const {
  // Read before taking the inventories lock so that the selected-slot mutex is never held with it.
  const std::size_t selected = selected_slot(player);
  std::lock_guard lock(inventories_mutex_);
  auto it = inventories_.find(player);
  if (it == inventories_.end()) return {};
  const slots::View* main = it->second.view(slots::MAIN);
  if (!main) return {};
  std::pair<std::optional<Stack>, std::optional<Stack>> hands;
  // A selected index past main's end leaves the main hand empty.
  if (selected < main->slots.size()) hands.first = main->slots[selected];
  // The off hand is reported only when main is long enough to hold that slot.
  if (main->slots.size() > slots::OFF_HAND) hands.second = main->slots[slots::OFF_HAND];
  return hands;
}

void Inventories::mark_inventory_dirty(const PlayerUuid& player) {
  std::lock_guard lock(dirty_mutex_);
  inventory_dirty_.insert(player);
}

bool Inventories::take_inventory_dirty(const PlayerUuid& player) {
  std::lock_guard lock(dirty_mutex_);
  // Test and clear happen under one lock, so each change is reported to a single taker.
  return inventory_dirty_.erase(player) != 0;
}

void Inventories::select_tool(const PlayerUuid& player, std::optional<std::string> tool) {
  // An unregistered id is dropped to none before the player lock is taken.
  if (tool && !tools_->tools.contains(*tool)) tool.reset();
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  // A player without a record changes nothing.
  if (it == players_->records.end()) return;
  it->second.dig.reset();  // the yield stays until the next dig starts
  it->second.selected_tool = std::move(tool);
}

vossik_core::proto::StackDef Inventories::wire_stack(const Stack& stack) const {
  vossik_core::proto::StackDef def;
  def.material = client_material(tables_.material_map, stack.material);
  def.units = stack.units;
  // An absent shape goes out as 0.
  def.shape = stack.shape.value_or(0);
  def.detail = stack.detail;
  if (stack.cells) {
    def.cells.reserve(stack.cells->size());
    for (const std::uint16_t id : *stack.cells)
      def.cells.push_back(id == 0 ? 0 : client_material(tables_.material_map, id));
  }
  return def;
}

void Inventories::select_slot(const PlayerUuid& player, std::size_t slot) {
  std::lock_guard lock(selected_mutex_);
  selected_slots_.insert_or_assign(player, slot);
}

std::size_t Inventories::selected_slot(const PlayerUuid& player) const {
  std::lock_guard lock(selected_mutex_);
  auto it = selected_slots_.find(player);
  // A player who never reported a selection is given slot 0.
  return it == selected_slots_.end() ? 0 : it->second;
}

std::vector<vossik_core::proto::server::ViewContents> Inventories::view_updates(const PlayerUuid& player) const {
  // Works on a copy, so converting every stack happens outside the inventories lock.
  const std::optional<Slots> copy = slots_of(player);
  if (!copy) return {};
  std::optional<vossik_core::proto::StackDef> held;
  if (copy->held) held = wire_stack(*copy->held);
  std::vector<vossik_core::proto::server::ViewContents> out;
  out.reserve(copy->views.size());
  for (const slots::View& v : copy->views) {
    vossik_core::proto::server::ViewContents msg;
    msg.view = v.name;
    msg.slots.reserve(v.slots.size());
    for (const auto& slot : v.slots) {
      msg.slots.push_back(slot ? std::optional(wire_stack(*slot)) : std::nullopt);
    }
    // The same held stack is attached to every view's message.
    msg.held = held;
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace vossik_server::transport::endpoint
