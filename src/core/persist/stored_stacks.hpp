// The stack and slot records shared by the player and container blobs: a stack as world
// material id, units, optional shape, then (by layout) optional detail and optional cells;
// a slot as an option tag and the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/compact.hpp"
#include "core/inventory/stack.hpp"
#include "core/persist/cutcells.hpp"
#include "core/persist/idmap.hpp"

namespace vossik_core::persist::stored_stacks {

// Which optional fields a record version's stacks carry.
struct Layout {
  bool detail = true;
  bool cells = true;
};
inline constexpr Layout CURRENT{true, true};

using StoredStack = cutcells::StoredStack;
using StoredSlots = std::vector<std::optional<StoredStack>>;

// Reserves room for a declared count of elements, never more than about 1 MiB: a longer list
// grows as its elements really decode. Callers have already refused counts that cannot fit
// in the bytes left.
template <class T>
void reserve_capped(std::vector<T>& v, std::size_t declared) {
  constexpr std::size_t CAP = (std::size_t{1} << 20) / sizeof(T);
  v.reserve(declared < CAP ? declared : CAP);
}

compact::Result<StoredStack> read_stack(compact::Reader& r, Layout layout);
// Writes a stack in the current layout (detail and cells).
void write_stack(compact::Writer& w, const StoredStack& s);

compact::Result<std::optional<StoredStack>> read_slot(compact::Reader& r, Layout layout);
// A slot count, then that many slots.
compact::Result<StoredSlots> read_slots(compact::Reader& r, Layout layout);

// The stored form of a runtime stack, or none when its material or a cell has no world id.
[[nodiscard]] std::optional<StoredStack> freeze(const inventory::Stack& stack, const MaterialMap& map);

// Writes one slot in the current layout; a stack that cannot be named in the world is
// written empty and counted in `dropped`.
void write_slot(compact::Writer& w, const std::optional<inventory::Stack>& slot, const MaterialMap& map,
                std::uint32_t& dropped);
// A slot count, then the slots.
void write_slots(compact::Writer& w, std::span<const std::optional<inventory::Stack>> slots, const MaterialMap& map,
                 std::uint32_t& dropped);

}  // namespace vossik_core::persist::stored_stacks
