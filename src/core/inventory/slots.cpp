/*
 * Fills, draws and inserts stacks in views. fill_by and insert_into top up like stacks through
 * merge_pass before using any empty slot, and the fill and draw paths pick their slots with
 * listed. Most amounts are rounded down to whole grains from grain_of. Slots routes requests for a
 * named view to the matching View. insert_into grows a view that is not fixed, and fits runs a
 * trial insertion on a copy of the main view.
 */
#include "core/inventory/slots.hpp"

#include <algorithm>

namespace vossik_core::inventory::slots {

namespace {

// Rounds down to a multiple of grain, which callers pass as at least 1: 10 units with grain 4 give
// 8.
std::uint32_t whole_grains(std::uint32_t units, std::uint32_t grain) { return units - units % grain; }

// The slots a fill or draw visits: the one given slot, or every slot. False when the given
// slot is past the end.
bool listed(const View& v, std::optional<std::size_t> slot, std::size_t& first, std::size_t& last) {
  if (slot) {
    if (*slot >= v.slots.size()) return false;
    first = *slot;
    last = *slot + 1;
  } else {
    first = 0;
    last = v.slots.size();
  }
  return true;
}

// Tops up the like stacks among [first, last) to their capacity in whole grains.
void merge_pass(View& v, const std::set<std::uint16_t>& items, std::size_t first, std::size_t last, Stack& in) {
  for (std::size_t i = first; i < last && in.units > 0; ++i) {
    auto& slot = v.slots[i];
    if (!slot || !slot->same_kind(in)) continue;
    const std::uint32_t cap = capacity_of(*slot);
    // A slot already over capacity, as clicks can leave it, gets no room instead of a wrapped
    // difference.
    const std::uint32_t room = cap > slot->units ? cap - slot->units : 0;
    const std::uint32_t put = whole_grains(std::min(room, in.units), grain_of(*slot, items));
    if (put == 0) continue;
    // split takes the units out of `in` first, so a refused merge must add them back.
    auto part = in.split(put);
    if (part && !slot->merge(*part)) in.units += put;  // an overflow keeps the units incoming
  }
}
}  // namespace

std::uint32_t grain_of(const Stack& stack, const std::set<std::uint16_t>& items) {
  if (!items.contains(stack.material) && !stack.cells) return 1;
  // A zero item size still yields grain 1, so divisions by the grain stay defined.
  return std::max<std::uint32_t>(stack.item_size(), 1);
}

std::uint32_t capacity_of(const Stack& stack) { return ITEMS_PER_STACK * stack.item_size(); }

std::optional<Stack> View::fill_by(const std::set<std::uint16_t>& items, std::optional<std::size_t> slot, Stack stack) {
  if (stack.units == 0) return std::nullopt;
  std::size_t first = 0;
  std::size_t last = 0;
  if (!listed(*this, slot, first, last)) return stack;
  merge_pass(*this, items, first, last, stack);
  for (std::size_t i = first; i < last && stack.units > 0; ++i) {
    if (slots[i]) continue;
    // Empty slots take up to one capacity each, not rounded to grains; a capacity of 0 ends the
    // walk and the rest is returned.
    const std::uint32_t n = std::min(stack.units, capacity_of(stack));
    if (n == 0) break;
    Stack placed = stack;
    placed.units = n;
    stack.units -= n;
    slots[i] = std::move(placed);
  }
  if (stack.units == 0) return std::nullopt;
  return stack;
}

std::uint32_t View::draw_by(const std::set<std::uint16_t>& items, std::optional<std::size_t> slot, const Stack& kind,
                            std::uint32_t wanted) {
  std::size_t first = 0;
  std::size_t last = 0;
  if (!listed(*this, slot, first, last)) return 0;
  std::uint32_t taken = 0;
  for (std::size_t i = first; i < last && wanted > 0; ++i) {
    auto& s = slots[i];
    if (!s || !s->same_kind(kind)) continue;
    // Each slot gives only whole grains: wanted 5 from a slot of 12 units with grain 4 takes 4.
    const std::uint32_t n = whole_grains(std::min(wanted, s->units), grain_of(*s, items));
    if (n == 0) continue;
    s->units -= n;
    // An emptied slot is cleared, so later fills see it as empty.
    if (s->units == 0) s.reset();
    wanted -= n;
    taken += n;
  }
  return taken;
}

Slots Slots::for_player_sized(std::optional<std::uint32_t> main_size, const std::vector<ViewDef>& defs) {
  Slots s;
  s.views.push_back(View::empty(MAIN, main_size.value_or(MAIN_SLOTS)));
  for (const auto& def : defs) {
    // A definition named "player:main" would make a second view of that name that view() never
    // finds, so it is skipped.
    if (def.id == MAIN) continue;
    s.views.push_back(View::empty(def.id, def.slots));
  }
  s.main_fixed = main_size.has_value();
  return s;
}

namespace {

// Inserts into one view as `Slots::insert_within` does: like stacks, then empty slots, in whole
// grains, growing the view by a slot when full unless it is `fixed`, up to MAX_VIEW_SLOTS.
std::optional<Stack> insert_into(View& v, const std::set<std::uint16_t>& items, bool fixed, Stack stack) {
  merge_pass(v, items, 0, v.slots.size(), stack);
  const std::uint32_t stack_grain = grain_of(stack, items);
  std::size_t next_empty = 0;
  while (stack.units > 0) {
    const std::uint32_t o = whole_grains(std::min(stack.units, capacity_of(stack)), stack_grain);
    // An o of 0 means less than one grain remains or the capacity is 0, so the rest is answered.
    if (o == 0) return stack;
    while (next_empty < v.slots.size() && v.slots[next_empty]) ++next_empty;
    Stack placed = stack;
    placed.units = o;
    if (next_empty < v.slots.size()) {
      v.slots[next_empty] = std::move(placed);
    } else if (fixed || v.slots.size() >= MAX_VIEW_SLOTS) {
      return stack;
    } else {
      v.slots.emplace_back(std::move(placed));
    }
    stack.units -= o;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Stack> Slots::insert_within(std::string_view name, Stack stack) {
  if (stack.units == 0) return std::nullopt;
  View* v = view(name);
  if (!v) return stack;
  return insert_into(*v, items, v->fixed || (main_fixed && name == MAIN), std::move(stack));
}

bool Slots::give_into(std::string_view name, std::size_t slot, const Stack& stack) {
  const std::uint32_t cap = capacity_of(stack);
  // The stack must be whole grains and at most one slot's capacity. So cap - stack.units below
  // cannot wrap, and a merged slot stays within capacity.
  if (stack.units == 0 || stack.units > cap || stack.units % grain_of(stack, items) != 0) return false;
  View* v = view(name);
  if (!v || slot >= v->slots.size()) return false;
  auto& s = v->slots[slot];
  if (!s) {
    s = stack;
    return true;
  }
  if (!s->same_kind(stack) || s->units > cap - stack.units) return false;
  return s->merge(stack).has_value();
}

std::uint32_t Slots::take(std::string_view name, const Stack& kind, std::uint32_t units) {
  View* v = view(name);
  return v ? v->draw_by(items, std::nullopt, kind, units) : 0;
}

std::uint32_t Slots::take_from(std::string_view name, std::size_t slot, const Stack& kind, std::uint32_t units) {
  View* v = view(name);
  return v ? v->draw_by(items, slot, kind, units) : 0;
}

bool Slots::fits(std::string_view name, const std::vector<Stack>& stacks) const {
  if (name != MAIN) return true;
  if (!main_fixed) {
    const View* v = view(MAIN);
    if (!v) return true;
    // A stack takes at most one new slot for each slot capacity it starts.
    std::size_t needed = 0;
    // Example: 200 units with capacity 90 count 3 slots. The +1 covers a partial slot, and the max
    // avoids dividing by a zero capacity.
    for (const Stack& s : stacks) needed += s.units / std::max<std::uint32_t>(capacity_of(s), 1) + 1;
    // When the estimate fits within the growth limit, no trial is needed; otherwise, or when main
    // is fixed, a trial insertion decides.
    if (v->slots.size() + needed <= MAX_VIEW_SLOTS) return true;
  }
  // A trial on a copy of the main view alone: the player's other views, open containers among
  // them, take no part.
  const View* main = view(MAIN);
  // With no main view, only stacks of 0 units fit.
  if (!main) return std::ranges::all_of(stacks, [](const Stack& s) { return s.units == 0; });
  View trial = *main;
  for (const Stack& s : stacks) {
    // Every stack goes into the same trial copy in order, so earlier stacks use up room the later
    // ones then lack; any remainder means they do not all fit.
    if (s.units != 0 && insert_into(trial, items, main_fixed, s)) return false;
  }
  return true;
}

std::vector<Stack> Slots::consolidated(std::string_view name) const {
  const View* v = view(name);
  if (!v) return {};
  return consolidate(std::span<const std::optional<Stack>>(v->slots));
}

View* Slots::view(std::string_view name) {
  for (auto& v : views) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const View* Slots::view(std::string_view name) const {
  for (const auto& v : views) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace vossik_core::inventory::slots
