// The container blob: a named world container's slots with world material ids. Version 2
// is written; version 1 (stacks without cells) is read and upgraded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/inventory/slots.hpp"
#include "core/persist/idmap.hpp"

namespace vossik_core::persist::containers {

// The version every save writes.
inline constexpr std::uint8_t VERSION = 2;
// The slot count of a container whose size nobody knows.
inline constexpr std::size_t DEFAULT_SLOTS = 256;

struct ContainerError final : ErrorWithSource {
  enum class Kind {
    UnsupportedVersion,  // the version byte is not 1 or 2
    Undecodable,         // the record of that version does not decode; source: the decoder's error
  };
  Kind kind;
  std::uint8_t version = 0;

  ContainerError(Kind k, std::uint8_t v, ErrorPtr cause = nullptr) : kind(k), version(v) {
    set_cause(std::move(cause));
  }
  [[nodiscard]] std::string message() const override;
};

struct Encoded {
  std::vector<std::uint8_t> bytes;  // the record, without the version byte
  std::uint32_t dropped = 0;        // stacks left out: no world id for a material or a cell
};

struct Decoded {
  inventory::slots::View view;
  std::uint32_t dropped = 0;  // stored stacks not restored or beyond the slot count
};

// The version 2 record of every slot of the view (its name is the row's key, not stored).
[[nodiscard]] Encoded encode(const inventory::slots::View& view, const MaterialMap& map);

// A view named `name` of `slot_count` slots filled by position from a record of `version`
// (the blob after its first byte).
[[nodiscard]] std::expected<Decoded, ContainerError> decode(std::uint8_t version, std::span<const std::uint8_t> record,
                                                            std::string_view name, std::size_t slot_count,
                                                            const MaterialMap& map);

}  // namespace vossik_core::persist::containers
