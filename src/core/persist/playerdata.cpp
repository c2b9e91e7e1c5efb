/*
 * Saves a player's inventory views and held stack as one compact record and reads records of
 * versions 1 up to VERSION back. Encoding writes the view count, then each view's name and slots,
 * then the held slot, with stacks translated through the material map. Decoding first parses the
 * whole record into stored stacks using the layout its version implies, then thaws each stack into
 * a copy of the caller's template views. Every stack that cannot be written, thawed or placed is
 * counted in `dropped` instead of failing the call.
 */
#include "core/persist/playerdata.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/persist/stored_stacks.hpp"

namespace vossik_core::persist::playerdata {

namespace {

using inventory::Stack;
using inventory::slots::Slots;
using inventory::slots::View;
using stored_stacks::Layout;
using stored_stacks::StoredSlots;
using stored_stacks::StoredStack;

// One view as read: its name and stored slots before any material translation.
struct StoredView {
  std::string name;
  StoredSlots slots;
};

struct StoredPlayer {
  std::vector<StoredView> views;
  std::optional<StoredStack> held;
};

// Version 1 stacks have neither detail nor cells, version 2 a detail, version 3 both; the
// upgrade to version 3 is the absence of what an older layout lacks.
Layout layout_of(std::uint8_t version) { return Layout{version >= 2, version >= 3}; }

compact::Result<StoredPlayer> read_record(std::span<const std::uint8_t> bytes, Layout layout) {
  compact::Reader r(bytes);
  StoredPlayer p;
  // A view takes at least two bytes: its name's length and its slot count.
  std::size_t n = VOSSIK_TRY(r.len(2));
  stored_stacks::reserve_capped(p.views, n);
  for (std::size_t i = 0; i < n; ++i) {
    StoredView v;
    v.name = VOSSIK_TRY(r.str());
    v.slots = VOSSIK_TRY(stored_stacks::read_slots(r, layout));
    p.views.push_back(std::move(v));
  }
  // The held slot is read last, after every view, matching the order `encode` writes.
  p.held = VOSSIK_TRY(stored_stacks::read_slot(r, layout));
  return p;
}

}  // namespace

std::string PlayerDataError::message() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return fmt::format("player data is version {}; this build writes {}", version, VERSION);
    case Kind::Undecodable: return fmt::format("player data version {} did not decode", version);
  }
  return "player data did not decode";
}

// Stacks the stored_stacks writers leave out are counted in `out.dropped`; the record is still
// produced.
Encoded encode(const Slots& slots, const MaterialMap& map) {
  Encoded out;
  compact::Writer w;
  w.len(slots.views.size());
  for (const auto& view : slots.views) {
    w.str(view.name);
    stored_stacks::write_slots(w, view.slots, map, out.dropped);
  }
  stored_stacks::write_slot(w, slots.held, map, out.dropped);
  out.bytes = std::move(w).take();
  return out;
}

std::expected<Decoded, PlayerDataError> decode(std::uint8_t version, std::span<const std::uint8_t> record,
                                               const Slots& template_slots, const MaterialMap& map) {
  // Version 0 and versions newer than this build are refused before any byte is read.
  if (version < 1 || version > VERSION) {
    return std::unexpected(PlayerDataError(PlayerDataError::Kind::UnsupportedVersion, version));
  }
  auto stored = read_record(record, layout_of(version));
  if (!stored) {
    return std::unexpected(PlayerDataError(PlayerDataError::Kind::Undecodable, version, share_error(stored.error())));
  }

  // The result starts as the registered views with zero drops; stored slots overwrite them.
  Decoded out{template_slots, 0};
  // Returns no stack for an empty slot without counting it, but counts a stored stack that fails
  // to thaw as dropped.
  auto thaw = [&](const std::optional<StoredStack>& s) -> std::optional<Stack> {
    if (!s) return std::nullopt;
    auto stack = cutcells::thaw(*s, map);
    if (!stack) ++out.dropped;
    return stack;
  };

  for (const auto& sv : stored->views) {
    std::vector<std::optional<Stack>> thawed;
    thawed.reserve(sv.slots.size());
    for (const auto& slot : sv.slots) thawed.push_back(thaw(slot));

    View* found = out.slots.view(sv.name);
    // A stored view that the template lacks is appended with all its slots.
    if (found == nullptr) {
      out.slots.views.push_back(View{sv.name, std::move(thawed)});
      continue;
    }
    // Only the main view grows to the stored slot count; other views keep their registered size.
    if (sv.name == inventory::slots::MAIN && thawed.size() > found->slots.size()) {
      found->slots.resize(thawed.size());
    }
    for (std::size_t i = 0; i < thawed.size(); ++i) {
      if (i < found->slots.size()) {
        // An empty stored slot also overwrites the template slot, so the record decides every slot
        // it covers.
        found->slots[i] = std::move(thawed[i]);
      } else if (thawed[i]) {
        ++out.dropped;  // no room in the view as registered now
      }
    }
  }
  // The held stack is thawed with the same drop counting as the view slots.
  out.slots.held = thaw(stored->held);
  return out;
}

}  // namespace vossik_core::persist::playerdata
