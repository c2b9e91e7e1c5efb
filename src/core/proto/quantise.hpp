// How registered properties and entity angles become the bytes of the wire records. The
// content records are quantised once at start-up, the angles every tick. Every float reaches
// an integer through num::saturating_cast, so NaN and values out of range never reach a
// plain cast.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/proto/records.hpp"

namespace vossik_core::proto {

// A block's registered `tint` table; an absent value is one the mod did not give.
struct TintRules {
  std::optional<double> strength;            // 0 to 1; 0 when not given
  std::optional<double> scale;               // blocks per period; 32 when not given
  std::array<std::optional<double>, 3> low;  // red, green, blue multipliers; 1.0 when not given
  std::array<std::optional<double>, 3> high;
};

// The tint group of a block's MaterialDef, or none: without rules, with a scale that is not
// a positive finite number, or with both colours neutral and no strength above 0.
[[nodiscard]] std::optional<TintDef> tint_def(const std::optional<TintRules>& rules);

// The flicker pair of a block's MaterialDef: present only when both values are known.
[[nodiscard]] std::optional<FlickerDef> flicker_def(std::optional<double> depth, std::optional<double> rate);

// A heading in radians as 1/256 turns, 0 to 255.
[[nodiscard]] std::uint8_t yaw_byte(float yaw);
// A pitch in radians, clamped to a quarter turn up or down, as -127 to 127.
[[nodiscard]] std::int8_t pitch_byte(float pitch);

}  // namespace vossik_core::proto
