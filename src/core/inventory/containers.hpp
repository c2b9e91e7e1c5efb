// How scripts make, open, close, read, fill, drain, break and list the world's named
// containers. The server implements this over its container table and its players'
// inventories; a VM reaches the object through its container access slot. Every refusal is an
// answer (false, an empty list, 0 units), never an error. Slots count from 0 here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "core/inventory/access.hpp"
#include "core/inventory/stack.hpp"

namespace vossik_core::inventory {

// What the containers one mod made may hold, counted per creating mod and kept across restarts.
// A container counts its name's bytes and, for each of its slots, the most one stored slot can
// take (a stack of every optional field at its longest: a 256-byte detail, 27 cells), whatever
// it holds now; so what a mod's containers hold stays within the quota however they are filled.
inline constexpr std::uint64_t QUOTA_BYTES = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t SLOT_BYTES = 384;
// The most containers one mod may hold. Every container is written at every shutdown (and each
// changed one at the periodic saves); at this count that write takes about a second.
inline constexpr std::uint64_t QUOTA_CONTAINERS = 65'536;

// The bytes a container counts against its mod's quota.
[[nodiscard]] constexpr std::uint64_t quota_bytes(std::size_t name_bytes, std::size_t slots) {
  return std::uint64_t{name_bytes} + std::uint64_t{slots} * SLOT_BYTES;
}

// Why a mod may make no further container: which quota, and where the mod stands; or why it
// may not make this one (`Unreadable`): the world stores a container of that name in a row this
// build cannot read, which is kept as it is for a build that can.
struct QuotaRefusal {
  enum class Kind { Bytes, Count, Unreadable };
  Kind kind = Kind::Bytes;
  std::uint64_t held = 0;   // Bytes: the mod's other containers' bytes; Count: how many it holds
  std::uint64_t size = 0;   // Bytes: this container's bytes
  friend bool operator==(const QuotaRefusal&, const QuotaRefusal&) = default;
};

// The container operations of the scripting host, in slot order.
class Containers {
 public:
  virtual ~Containers() = default;
  // Makes a container of `slots` empty slots for the mod `mod`; false when the name is taken
  // (its size stays), a refusal when a new one would pass the mod's quota or the name is that
  // of a stored container this build cannot read.
  virtual std::expected<bool, QuotaRefusal> ensure(std::string_view mod, std::string_view name, std::size_t slots) = 0;
  // Lends the container's view into the player's inventory; true too when this player already
  // holds it.
  virtual bool open(std::string_view name, const identity::PlayerUuid& player) = 0;
  // The same, with the reason as text when the player's inventory holds as many views as it
  // may (slots::MAX_VIEWS) and the container would lend it one more.
  virtual std::expected<bool, std::string> open_or_refusal(std::string_view name, const identity::PlayerUuid& player) {
    return open(name, player);
  }
  // Takes the view back out of the holder's inventory.
  virtual bool close(std::string_view name, const identity::PlayerUuid& player) = 0;
  // A copy of the container's row of slots (the holder's current copy while held); empty for
  // a missing name.
  [[nodiscard]] virtual std::vector<std::optional<Stack>> slots(std::string_view name) = 0;
  // Fills the stack in (into that one slot when given); answers the units taken.
  virtual Moved give(std::string_view name, std::optional<std::size_t> slot, Stack stack) = 0;
  // Draws up to `units` of exactly the kind of `kind` (from that one slot when given);
  // answers the units taken.
  virtual Moved take(std::string_view name, const Stack& kind, std::optional<std::size_t> slot,
                     std::uint32_t units) = 0;
  // Deletes a container nobody holds; answers its stacks in slot order (empty otherwise).
  virtual std::vector<Stack> remove(std::string_view name) = 0;
  // The player holding the container open, if any.
  [[nodiscard]] virtual std::optional<identity::PlayerUuid> holder(std::string_view name) = 0;
  // The names from `prefix` onward in name order while they start with it.
  [[nodiscard]] virtual std::vector<std::string> names(std::string_view prefix) = 0;
};

}  // namespace vossik_core::inventory
