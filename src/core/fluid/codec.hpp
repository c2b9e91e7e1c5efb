// The fluid payload: one chunk's fluid as stored in the world database and sent to clients.
//
// A dry chunk is the single byte 0. Otherwise the byte 1 follows with runs of (u16 count,
// u16 state), little-endian, maximal, covering the 4096 blocks in index order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fluid/layer.hpp"

namespace vossik_core::fluid::codec {

struct FluidDecodeError final : ErrorWithSource {
  enum class Kind {
    Empty,        // no bytes at all
    UnknownTag,   // a first byte other than 0 or 1
    Truncated,    // fewer than the 4 bytes of a run left
    EmptyRun,     // a run with count 0
    WrongLength,  // runs not covering exactly 4096 blocks, or bytes after a dry tag
    NotAState,    // a state no block can be in
  };
  Kind kind;
  std::uint8_t tag = 0;        // UnknownTag
  std::uint64_t covered = 0;   // WrongLength
  std::uint64_t expected = 0;  // WrongLength
  std::uint16_t value = 0;     // NotAState

  explicit FluidDecodeError(Kind k) : kind(k) {}
  static FluidDecodeError unknown_tag(std::uint8_t t);
  static FluidDecodeError wrong_length(std::uint64_t covered, std::uint64_t expected);
  static FluidDecodeError not_a_state(std::uint16_t v);

  [[nodiscard]] std::string message() const override;
};

[[nodiscard]] std::vector<std::uint8_t> encode(const layer::FluidLayer& layer);

// The layer with its states as stored (ids are not translated); stops at the first fault.
[[nodiscard]] std::expected<layer::FluidLayer, FluidDecodeError> decode(std::span<const std::uint8_t> bytes);

}  // namespace vossik_core::fluid::codec
