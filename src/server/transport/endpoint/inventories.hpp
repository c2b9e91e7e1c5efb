// Every player's inventory, the players whose inventory must be sent again, each player's
// selected hotbar slot and selected tool, and the tools a player digs with. The model calls
// (clicks, fills, draws) run under the `inventories` lock; a change marks the player in
// `inventory_dirty`, which is taken after `inventories` is released, except by `click_slot`
// and `debit`, which take it while holding `inventories`. The player table and
// `selected_slots` are never held together with `inventories`. A player without an inventory
// gets the empty answer; `give`, `credit` and `ensure_inventory` create one.
#pragma once

#include "core/dig/drops.hpp"
#include "core/dig/hardness.hpp"
#include "core/identity.hpp"
#include "core/inventory/slots.hpp"
#include "core/material.hpp"
#include "core/persist/idmap.hpp"
#include "core/proto/records.hpp"
#include "core/proto/server.hpp"
#include "core/script/vm.hpp"
#include "server/transport/endpoint/players.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vossik_server::transport::endpoint {

using vossik_core::inventory::Stack;
using vossik_core::inventory::slots::Slots;

// The registered tools and the one a player digs with when holding nothing.
struct ToolTable {
  std::map<std::string, vossik_core::script::vm::Tool, std::less<>> tools;
  std::optional<std::string> default_tool;

  // The tool a player with this selection digs with: the selected one when registered, else
  // the registered default, else none (the player cannot dig).
  [[nodiscard]] const vossik_core::script::vm::Tool* resolve(const std::optional<std::string>& selected) const;
};

// The brush byte of a tool: 0 "block", 1 "subnode".
[[nodiscard]] std::uint8_t brush_of(const vossik_core::script::vm::Tool& tool);

// The start-up tables the inventories read without a lock.
struct InventoryTables {
  std::optional<std::size_t> main_slots;  // a mod fixed the size of "player:main"
  std::vector<vossik_core::inventory::slots::ViewDef> view_defs;
  std::set<vossik_core::material::MaterialId> item_materials;
  std::uint32_t slot_grain = 1;
  vossik_core::persist::MaterialMap material_map;
};

// Click kinds of a "clicked" dialog event.
inline constexpr std::uint8_t CLICK_LEFT = 0;
inline constexpr std::uint8_t CLICK_RIGHT = 1;
inline constexpr std::uint8_t CLICK_SHIFT_LEFT = 2;
inline constexpr std::uint8_t CLICK_SHIFT_RIGHT = 3;

class Inventories {
 public:
  Inventories(InventoryTables tables, std::shared_ptr<const ToolTable> tools, std::shared_ptr<PlayerTable> players);
  Inventories(const Inventories&) = delete;
  Inventories& operator=(const Inventories&) = delete;
  virtual ~Inventories() = default;

  [[nodiscard]] const ToolTable& tool_table() const { return *tools_; }
  [[nodiscard]] const InventoryTables& inventory_tables() const { return tables_; }

  // A new empty slot set sized by the tables, carrying the item materials and slot grain.
  [[nodiscard]] Slots fresh_slots() const;
  void ensure_inventory(const vossik_core::identity::PlayerUuid& player);
  // Installs a stored set with the running server's item materials and slot grain.
  void restore_inventory(const vossik_core::identity::PlayerUuid& player, Slots slots);
  void forget_inventory(const vossik_core::identity::PlayerUuid& player);
  [[nodiscard]] std::vector<std::pair<vossik_core::identity::PlayerUuid, Slots>> all_inventories() const;
  [[nodiscard]] std::optional<Slots> slots_of(const vossik_core::identity::PlayerUuid& player) const;
  // A copy of the stack in one slot (zero-based) of a view, read in place under the lock; none
  // for an empty slot, a slot past the view's end, an unknown view or a player without one.
  [[nodiscard]] std::optional<Stack> stack_at(const vossik_core::identity::PlayerUuid& player, std::string_view view,
                                              std::size_t index) const;
  // Runs `change` on the player's live inventory under the inventories lock and answers true;
  // false, without running it, for a player without an inventory (none is made).
  bool with_slots(const vossik_core::identity::PlayerUuid& player, const std::function<void(Slots&)>& change);
  // The consolidated contents of "player:main", or of a named view.
  [[nodiscard]] std::vector<Stack> inventory_of(const vossik_core::identity::PlayerUuid& player) const;
  // `walked`, when given, receives the slots of the view listed (0 when there is none).
  [[nodiscard]] std::vector<Stack> contents_of(const vossik_core::identity::PlayerUuid& player, std::string_view view,
                                               std::size_t* walked = nullptr) const;
  // One click of kind 0 left, 1 right, 2 shift-left, 3 shift-right; `other` is the container
  // the player holds open. True when something changed.
  bool click_slot(const vossik_core::identity::PlayerUuid& player, std::string_view view, std::size_t slot,
                  std::uint8_t kind, const std::optional<std::string>& other);
  std::optional<Stack> take_held(const vossik_core::identity::PlayerUuid& player, std::uint8_t amount);
  // Gives a lifted stack back; what fits nowhere is lost, logged at ERROR.
  void untake_held(const vossik_core::identity::PlayerUuid& player, Stack stack);
  bool return_held(const vossik_core::identity::PlayerUuid& player);
  void swap_offhand(const vossik_core::identity::PlayerUuid& player, std::size_t slot);
  // Puts a stack into a view (into one slot when given) of a player in the world; answers the
  // units that did not fit (all of them for a player without a record). `walked`, when given,
  // receives the slots of the view walked: all of them after the call, 1 for a named slot, 0
  // when there was none to walk.
  std::uint32_t give(const vossik_core::identity::PlayerUuid& player, std::string_view view,
                     std::optional<std::size_t> slot, Stack stack, std::size_t* walked = nullptr);
  // Removes up to `units` of exactly the kind of `kind`; answers the units removed. `walked` as
  // for `give`.
  std::uint32_t take(const vossik_core::identity::PlayerUuid& player, std::string_view view,
                     std::optional<std::size_t> slot, const Stack& kind, std::uint32_t units,
                     std::size_t* walked = nullptr);
  std::uint32_t debit(const vossik_core::identity::PlayerUuid& player, const Stack& kind, std::uint32_t units);
  // Adds stacks to "player:main"; what does not fit is dropped.
  void credit(const vossik_core::identity::PlayerUuid& player, std::vector<Stack> stacks);
  [[nodiscard]] bool can_carry(const vossik_core::identity::PlayerUuid& player, const std::vector<Stack>& stacks) const;
  // Copies of the main-hand (the selected hotbar slot) and off-hand stacks.
  [[nodiscard]] std::pair<std::optional<Stack>, std::optional<Stack>> hands_of(
      const vossik_core::identity::PlayerUuid& player) const;
  void mark_inventory_dirty(const vossik_core::identity::PlayerUuid& player);
  bool take_inventory_dirty(const vossik_core::identity::PlayerUuid& player);
  // Records the selected tool (an unregistered id selects none) and stops the player's dig.
  void select_tool(const vossik_core::identity::PlayerUuid& player, std::optional<std::string> tool);
  [[nodiscard]] const vossik_core::script::vm::Tool* resolve_tool(const std::optional<std::string>& tool) const {
    return tools_->resolve(tool);
  }
  // The wire record of a stack, in the world's material ids.
  [[nodiscard]] vossik_core::proto::StackDef wire_stack(const Stack& stack) const;
  // The one writer of a player's selected hotbar slot.
  void select_slot(const vossik_core::identity::PlayerUuid& player, std::size_t slot);
  // The player's selected hotbar slot, 0 when never reported.
  [[nodiscard]] std::size_t selected_slot(const vossik_core::identity::PlayerUuid& player) const;
  // One ViewContents message per view of the player's inventory, each with the held stack.
  [[nodiscard]] std::vector<vossik_core::proto::server::ViewContents> view_updates(
      const vossik_core::identity::PlayerUuid& player) const;

 private:
  // The player's inventory, made fresh when missing; `inventories_mutex_` is held.
  Slots& entry(const vossik_core::identity::PlayerUuid& player);

  const InventoryTables tables_;
  const std::shared_ptr<const ToolTable> tools_;
  const std::shared_ptr<PlayerTable> players_;
  mutable std::mutex inventories_mutex_;
  std::map<vossik_core::identity::PlayerUuid, Slots> inventories_;
  std::mutex dirty_mutex_;
  std::set<vossik_core::identity::PlayerUuid> inventory_dirty_;
  mutable std::mutex selected_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::size_t> selected_slots_;
};

}  // namespace vossik_server::transport::endpoint
