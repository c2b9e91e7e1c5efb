/*
 * Turns a container's slot view into its versioned record and back, translating material ids
 * through a MaterialMap. Encoding writes every slot through stored_stacks. Decoding checks the
 * version and reads the stored stacks with that version's layout. It then thaws each stack into
 * the slot at the same index, counting stacks it cannot place instead of failing.
 */
#include "core/persist/containers.hpp"

#include <fmt/format.h>

#include "core/persist/stored_stacks.hpp"

namespace vossik_core::persist::containers {

std::string ContainerError::message() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return fmt::format("container data is version {}; this build writes {}", version, VERSION);
    case Kind::Undecodable: return fmt::format("container data version {} did not decode", version);
  }
  return "container data did not decode";
}

Encoded encode(const inventory::slots::View& view, const MaterialMap& map) {
  Encoded out;
  compact::Writer w;
  stored_stacks::write_slots(w, view.slots, map, out.dropped);
  out.bytes = std::move(w).take();
  return out;
}

std::expected<Decoded, ContainerError> decode(std::uint8_t version, std::span<const std::uint8_t> record,
                                              std::string_view name, std::size_t slot_count, const MaterialMap& map) {
  if (version < 1 || version > VERSION) {
    return std::unexpected(ContainerError(ContainerError::Kind::UnsupportedVersion, version));
  }
  // Version 1 stacks carry a detail but no cells.
  compact::Reader r(record);
  // The second layout flag turns on from version 2, so one reader serves both record versions.
  auto stored = stored_stacks::read_slots(r, stored_stacks::Layout{true, version >= 2});
  if (!stored) {
    return std::unexpected(ContainerError(ContainerError::Kind::Undecodable, version, share_error(stored.error())));
  }
  Decoded out{inventory::slots::View::empty(std::string(name), slot_count), 0};
  for (std::size_t k = 0; k < stored->size(); ++k) {
    const auto& slot = (*stored)[k];
    if (!slot) continue;
    auto stack = cutcells::thaw(*slot, map);
    // A stack past slot_count is counted once whether or not it thaws, and empty slots past it add
    // nothing: a 27-slot decode of 30 stored slots where only slot 28 is filled beyond the end
    // counts 1.
    if (!stack || k >= slot_count) {
      ++out.dropped;
      continue;
    }
    out.view.slots[k] = std::move(stack);
  }
  return out;
}

}  // namespace vossik_core::persist::containers
