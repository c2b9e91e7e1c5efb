// A mod's sky as the script host reads it back: nineteen-float keyframes, the day length and
// where the clock starts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vossik_core::script::vm {

struct SkyKeyframe {
  float time = 0;                     // when in the day, 0 to 1 (0.5 noon)
  std::array<float, 3> sky{0, 0, 0};  // sky and horizon colour
  std::array<float, 3> sun{0, 0, 0};  // tint of stored sunlight
  float intensity = 0;                // scale of stored sunlight
  // The grade; these defaults are the neutral grade of a keyframe that gives none.
  float exposure = 1;
  std::array<float, 3> tint{1, 1, 1};
  std::array<float, 3> offset{0, 0, 0};
  float contrast = 1;
  float saturation = 1;
  float gamma = 1;
  float stars = 0;  // share of the star catalogue shown

  // Float comparison: a NaN anywhere makes two keyframes unequal.
  friend bool operator==(const SkyKeyframe&, const SkyKeyframe&) = default;
};

// One domain's registered sky, or the default sky when `domain` is none.
struct Sky {
  std::string mod_id;  // the mod whose record won
  std::optional<std::string> domain;
  std::uint32_t day_length_ticks = 0;
  float start_time = 0.35F;  // where in the day the clock starts, 0 to 1
  std::array<float, 3> cave_fog{0.05F, 0.05F, 0.06F};
  std::vector<SkyKeyframe> keyframes;  // sorted by time
};

}  // namespace vossik_core::script::vm
