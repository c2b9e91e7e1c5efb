// The player blob: a player's inventory (its views and the held stack) with world material
// ids. Version 3 is written; versions 1 and 2 are read and upgraded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/inventory/slots.hpp"
#include "core/persist/idmap.hpp"

namespace vossik_core::persist::playerdata {

// The version every save writes.
inline constexpr std::uint8_t VERSION = 3;

struct PlayerDataError final : ErrorWithSource {
  enum class Kind {
    UnsupportedVersion,  // the version byte is not 1, 2 or 3
    Undecodable,         // the record of that version does not decode; source: the decoder's error
  };
  Kind kind;
  std::uint8_t version = 0;

  PlayerDataError(Kind k, std::uint8_t v, ErrorPtr cause = nullptr) : kind(k), version(v) {
    set_cause(std::move(cause));
  }
  [[nodiscard]] std::string message() const override;
};

struct Encoded {
  std::vector<std::uint8_t> bytes;  // the record, without the version byte
  std::uint32_t dropped = 0;        // stacks left out: no world id for a material or a cell
};

struct Decoded {
  inventory::slots::Slots slots;
  std::uint32_t dropped = 0;  // stored stacks not restored
};

// The version 3 record of the views and the held stack.
[[nodiscard]] Encoded encode(const inventory::slots::Slots& slots, const MaterialMap& map);

// The player's slots from a record of `version` (the blob after its first byte), laid over
// a copy of `template_slots`: stored views replace the template's slots by position (an
// unknown view is appended), the held stack replaces the template's, and every other part
// of the template stays.
[[nodiscard]] std::expected<Decoded, PlayerDataError> decode(std::uint8_t version, std::span<const std::uint8_t> record,
                                                             const inventory::slots::Slots& template_slots,
                                                             const MaterialMap& map);

}  // namespace vossik_core::persist::playerdata
