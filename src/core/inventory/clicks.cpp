// The click gestures on a player's inventory: each moves units between slots and the cursor
// and never creates or loses one.
#include "core/inventory/slots.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vossik_core::inventory::slots {

namespace {
// Sums are checked against this before adding, so a click that would pass the u32 range leaves
// both stacks as they were.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Item materials, and cuts holding several materials, move in whole items; other stacks divide
// down to single units.
bool whole_items(const Stack& s, const std::set<std::uint16_t>& items) {
  return items.contains(s.material) || s.cells.has_value();
}

// Units one right click moves of `s`.
std::uint32_t step_of(const Stack& s, const std::set<std::uint16_t>& items, std::uint32_t grain, bool fine) {
  // Example: grain 4 with item size 8 gives 4, and grain 16 gives 8. The final max keeps a zero
  // item size from giving a step of 0, which split_or_place divides by.
  std::uint32_t step = 0;
  if (whole_items(s, items)) {
    step = s.item_size();
  } else if (fine) {
    step = 1;
  } else {
    step = std::min(std::max<std::uint32_t>(grain, 1), s.item_size());
  }
  return std::max<std::uint32_t>(step, 1);
}

// The slot at `index` of the named view, or nullptr.
std::optional<Stack>* slot_at(Slots& slots, std::string_view view, std::size_t index) {
  View* v = slots.view(view);
  if (!v || index >= v->slots.size()) return nullptr;
  return &v->slots[index];
}
}  // namespace

bool Slots::left_click(std::string_view view_name, std::size_t index) {
  std::optional<Stack>* slot = slot_at(*this, view_name, index);
  if (!slot) return false;
  if (!*slot && !held) return false;
  // A like stack merges with no slot capacity; when merge answers nothing (a sum past u32) the
  // cursor keeps its stack.
  if (*slot && held && (*slot)->same_kind(*held)) {
    if ((*slot)->merge(*held)) held.reset();
    return true;
  }
  std::swap(*slot, held);
  return true;
}

bool Slots::split_or_place(std::string_view view_name, std::size_t index, bool fine) {
  std::optional<Stack>* slot = slot_at(*this, view_name, index);
  if (!slot) return false;
  if (!held) {
    if (!*slot) return false;
    Stack& s = **slot;
    const std::uint32_t step = step_of(s, items, grain, fine);
    // Lifts the larger half in whole steps: 10 units with step 3 give q 3, so 6 units go to the
    // cursor and 4 stay. Fewer units than one step are lifted whole.
    const std::uint32_t q = s.units / step;
    const std::uint64_t lift = s.units >= step ? std::uint64_t{step} * ((q + 1) / 2) : s.units;
    held = s.split(static_cast<std::uint32_t>(lift)).value();
    // The lift can take every unit (3 units, step 3), so the emptied slot is cleared.
    if (s.units == 0) slot->reset();
    return true;
  }
  // Lays down one step, or the rest of the cursor when it holds less; an unlike stack or a sum
  // past u32 changes neither stack.
  const std::uint32_t n = std::min(held->units, step_of(*held, items, grain, fine));
  if (!*slot) {
    *slot = held->split(n).value();
  } else if ((*slot)->same_kind(*held) && (*slot)->units <= U32_MAX - n) {
    (*slot)->units += n;
    held->units -= n;
  }
  if (held->units == 0) held.reset();
  return true;
}

bool Slots::stow(std::string_view view_name, std::size_t index, std::size_t hotbar) {
  View* v = view(view_name);
  if (!v || index >= v->slots.size() || !v->slots[index]) return false;
  const std::size_t len = v->slots.size();
  // A hotbar slot sends its stack past the hotbar, and any other slot sends it into the hotbar,
  // clipped to the view's length.
  const std::size_t first = index < hotbar ? hotbar : 0;
  const std::size_t last = index < hotbar ? len : std::min(hotbar, len);
  Stack moving = *v->slots[index];
  for (std::size_t i = first; i < last && moving.units > 0; ++i) {
    auto& t = v->slots[i];
    if (!t || !t->same_kind(moving)) continue;
    const std::uint32_t room = U32_MAX - t->units;
    const std::uint32_t g = grain_of(*t, items);
    // Tops up like stacks bounded only by u32 room, rounded down to the target's grain: room 10,
    // grain 4 and 7 moving puts 4.
    const std::uint32_t put = std::min(room, moving.units) / g * g;
    t->units += put;
    moving.units -= put;
  }
  // The rest goes whole into the first empty slot of the range, with no capacity limit.
  if (moving.units > 0) {
    for (std::size_t i = first; i < last; ++i) {
      if (v->slots[i]) continue;
      v->slots[i] = moving;
      moving.units = 0;
      break;
    }
  }
  if (moving.units == 0) {
    v->slots[index].reset();
  } else {
    v->slots[index] = std::move(moving);
  }
  return true;
}

bool Slots::transfer(std::string_view view_name, std::size_t index, std::string_view target) {
  if (view_name == target) return false;
  View* source = view(view_name);
  View* dest = view(target);
  if (!source || !dest || index >= source->slots.size() || !source->slots[index]) return false;
  // The before and after counts tell whether fill_by placed anything; its remainder, or nothing,
  // replaces the source slot.
  const std::uint32_t before = source->slots[index]->units;
  std::optional<Stack> rest = dest->fill_by(items, std::nullopt, *source->slots[index]);
  // `dest` and `source` are distinct views, so the source slot is still valid here.
  const std::uint32_t after = rest ? rest->units : 0;
  source->slots[index] = std::move(rest);
  return after != before;
}

bool Slots::swap_offhand(std::string_view view_name, std::size_t index) {
  View* v = view(view_name);
  // The off hand itself, and any view too short to have slot 27, are refused.
  if (!v || index == OFF_HAND || index >= v->slots.size() || v->slots.size() <= OFF_HAND) return false;
  if (!v->slots[index] && !v->slots[OFF_HAND]) return false;
  std::swap(v->slots[index], v->slots[OFF_HAND]);
  return true;
}

std::optional<Stack> Slots::take_held(std::uint8_t amount) {
  if (!held || amount > 2) return std::nullopt;
  std::uint32_t wanted = held->units;
  if (amount == 1) {
    wanted = step_of(*held, items, grain, false);
  } else if (amount == 2) {
    wanted = whole_items(*held, items) ? std::max<std::uint32_t>(held->item_size(), 1) : 1;
  }
  const std::uint32_t n = std::min(held->units, wanted);
  if (n == 0) return std::nullopt;
  Stack out = held->split(n).value();
  if (held->units == 0) held.reset();
  return out;
}

std::optional<Stack> Slots::untake_held(std::string_view view_name, Stack stack) {
  if (!held) {
    held = std::move(stack);
    return std::nullopt;
  }
  // A like cursor stack absorbs it while the sum stays within u32; otherwise it goes into the
  // view.
  if (held->same_kind(stack) && held->units <= U32_MAX - stack.units) {
    held->units += stack.units;
    return std::nullopt;
  }
  return insert_within(view_name, std::move(stack));
}

bool Slots::return_held(std::string_view view_name) {
  if (!held) return false;
  const std::uint32_t before = held->units;
  // A copy goes in, so when nothing fits the cursor stays untouched and false is answered;
  // otherwise the cursor keeps the remainder.
  std::optional<Stack> rest = insert_within(view_name, *held);
  if (rest && rest->units == before) return false;
  held = std::move(rest);
  return true;
}

}  // namespace vossik_core::inventory::slots
