// A player's inventory: named views (fixed rows of optional stacks), the stack held on the
// cursor, the item materials and the slot grain.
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

// One named row of slots, index 0 first.
struct View {
  std::string name;
  std::vector<std::optional<Stack>> slots;

  // A view of `count` empty slots.
  static View empty(std::string name, std::size_t count) {
    return View{std::move(name), std::vector<std::optional<Stack>>(count)};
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
  static Slots for_player_sized(std::optional<std::uint32_t> main_size,
                                const std::vector<ViewDef>& defs);

  // The first view with exactly this name, or nullptr.
  [[nodiscard]] View* view(std::string_view name);
  [[nodiscard]] const View* view(std::string_view name) const;

  friend bool operator==(const Slots&, const Slots&) = default;
};

}  // namespace vossik_core::inventory::slots
