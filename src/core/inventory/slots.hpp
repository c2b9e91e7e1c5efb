// A player's inventory: named views (fixed rows of optional stacks), the stack held on the
// cursor, the item materials and the slot grain.
//
// Units are conserved: a stack filled into a view either lands in slots or comes back as the
// remainder, a draw removes exactly what it reports, and every click moves units between slots
// and the cursor; only `take_held` hands units out of the inventory, to its caller. No sum
// passes the u32 range: an addition that would is refused and leaves both stacks as they were.
// Filling respects the slot capacity of 90 items (90 x item size units); clicks do not.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/inventory/stack.hpp"

namespace vossik_core::inventory::slots {

// The name of every player's own view.
inline constexpr const char* MAIN = "player:main";
// The size of "player:main" unless a mod fixed another.
inline constexpr std::uint32_t MAIN_SLOTS = 28;
// Slots 0 to 8 of "player:main" are the hotbar; slot 27 is the off hand.
inline constexpr std::size_t HOTBAR = 9;
inline constexpr std::size_t OFF_HAND = 27;
// The most slots a view may grow to (see `Slots::insert_within`). A view goes to its player
// whole, in one message, whenever it changes: a slot of the largest stack (a cut of 27 cells
// and a 256-byte detail) is under 360 bytes of it, so a full view of 2,048 such slots (some
// 730 KB) still fits a message. A real inventory is far smaller: a fixed main view and every
// registered view have at most 256 slots, and a growing main view holds one slot per kind
// carried and 90 items a slot.
inline constexpr std::size_t MAX_VIEW_SLOTS = 2048;
// The most views a player's inventory holds besides "player:main": the registered views and
// the containers it holds open, together. The whole inventory goes to its player in one
// piece whenever it changes: the main view's list, then every view's contents. At this count
// the largest such offer (all of them at MAX_VIEW_SLOTS slots of the largest stack, some
// 690 KB apiece) still fits within the 8 MiB a player's outbox may hold, with room beside it,
// so it is never refused for its own size.
inline constexpr std::size_t MAX_VIEWS = 8;

// Units that must move together for `stack` in an inventory with these item materials: the
// item size (at least 1) for an item material or a cut of several materials, else 1.
[[nodiscard]] std::uint32_t grain_of(const Stack& stack, const std::set<std::uint16_t>& items);
// Units one slot takes when filled: 90 items.
[[nodiscard]] std::uint32_t capacity_of(const Stack& stack);

// One named row of slots, index 0 first.
struct View {
  std::string name;
  std::vector<std::optional<Stack>> slots;
  // Never grows: a container's view lent to its holder keeps the size it was opened with.
  bool fixed = false;

  // A view of `count` empty slots.
  static View empty(std::string name, std::size_t count) {
    return View{std::move(name), std::vector<std::optional<Stack>>(count)};
  }

  // The slots a fill, a draw or a listing of this view walks: the one named, or the whole row.
  [[nodiscard]] std::size_t walked(std::optional<std::size_t> slot) const { return slot ? 1 : slots.size(); }

  // Fills the stack into the given slot (past the end: nothing goes in) or into every slot:
  // like stacks first, up to the slot capacity in whole grains, then empty slots. Answers the
  // part that did not fit.
  std::optional<Stack> fill_by(const std::set<std::uint16_t>& items, std::optional<std::size_t> slot, Stack stack);
  // Draws up to `wanted` units of exactly the kind of `kind` from the given slot or every slot,
  // in whole grains; answers the units taken.
  std::uint32_t draw_by(const std::set<std::uint16_t>& items, std::optional<std::size_t> slot, const Stack& kind,
                        std::uint32_t wanted);
  // The same with no item materials: containers fill and draw this way.
  std::optional<Stack> fill(std::optional<std::size_t> slot, Stack stack) {
    return fill_by({}, slot, std::move(stack));
  }
  std::uint32_t draw(std::optional<std::size_t> slot, const Stack& kind, std::uint32_t wanted) {
    return draw_by({}, slot, kind, wanted);
  }

  friend bool operator==(const View&, const View&) = default;
};

// A registered view as the script host lists it: its id and its slot count.
struct ViewDef {
  std::string id;
  std::uint32_t slots = 0;
};

struct Slots {
  // "player:main" first, then the registered views, then any open containers.
  std::vector<View> views;
  // The stack on the cursor.
  std::optional<Stack> held;
  // Materials registered as items: their stacks move in whole items.
  std::set<std::uint16_t> items;
  // Units a plain right click moves for divisible stacks.
  std::uint32_t grain = 1;
  // A mod fixed the size of "player:main"; it then never grows.
  bool main_fixed = false;

  // A new player's inventory: "player:main" of `main_size` slots (28 when none), then one
  // view per definition (a definition named "player:main" is skipped), all empty.
  static Slots for_player_sized(std::optional<std::uint32_t> main_size, const std::vector<ViewDef>& defs);

  // Inserts into the named view: like stacks, then empty slots, in whole grains; an unfixed
  // "player:main" and every other view not `fixed` grow by a slot when full, up to
  // MAX_VIEW_SLOTS slots.
  // Answers what did not fit (the whole stack when no view has the name).
  std::optional<Stack> insert_within(std::string_view view, Stack stack);
  // Puts the stack whole into one slot (empty, or a like stack with room), else changes nothing.
  bool give_into(std::string_view view, std::size_t slot, const Stack& stack);
  // Removes up to `units` of exactly the kind of `kind` from the view, or from one slot of it.
  std::uint32_t take(std::string_view view, const Stack& kind, std::uint32_t units);
  std::uint32_t take_from(std::string_view view, std::size_t slot, const Stack& kind, std::uint32_t units);
  // Whether every stack would fit into "player:main" (any other view: true). An unfixed main
  // view answers true at once while it has room to grow for them all.
  [[nodiscard]] bool fits(std::string_view view, const std::vector<Stack>& stacks) const;
  // The view's stacks with like stacks merged, sorted by kind; empty for a missing view.
  [[nodiscard]] std::vector<Stack> consolidated(std::string_view view) const;

  // Clicks. Each answers whether anything changed and conserves units.
  // Pick up, put down, merge onto (no slot capacity) or swap with the cursor.
  bool left_click(std::string_view view, std::size_t slot);
  // Right click: picks up the larger half in steps, or lays one step down; `fine` is the shift variant.
  bool split_or_place(std::string_view view, std::size_t slot, bool fine);
  // Moves the slot's stack between the first `hotbar` slots and the rest of the same view.
  bool stow(std::string_view view, std::size_t slot, std::size_t hotbar);
  // Fills the slot's stack into another view; what does not fit stays.
  bool transfer(std::string_view view, std::size_t slot, std::string_view target);
  // Swaps the slot with the off hand, slot 27.
  bool swap_offhand(std::string_view view, std::size_t slot);
  // Lifts part of the cursor stack out of the inventory: 0 all of it, 1 one step, 2 one unit
  // (one item for whole-item stacks).
  std::optional<Stack> take_held(std::uint8_t amount);
  // Gives a lifted stack back: onto the cursor, else into the view; answers what fitted nowhere.
  std::optional<Stack> untake_held(std::string_view view, Stack stack);
  // Puts the cursor stack into the view; what does not fit stays on the cursor. False when
  // nothing went in.
  bool return_held(std::string_view view);

  // The first view with exactly this name, or nullptr.
  [[nodiscard]] View* view(std::string_view name);
  [[nodiscard]] const View* view(std::string_view name) const;

  friend bool operator==(const Slots&, const Slots&) = default;
};

}  // namespace vossik_core::inventory::slots
