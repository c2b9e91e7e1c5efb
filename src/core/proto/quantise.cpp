/*
 * Turns the doubles a mod registers and the floats of entity angles into the small integers of the
 * wire records. Each value is rounded by adding 0.5 before a saturating cast. Missing rules, or a
 * missing flicker value, give no record at all rather than a default one.
 */
#include "core/proto/quantise.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/num.hpp"

namespace vossik_core::proto {

namespace {

// A share 0 to 1 as 0 to 255, rounded to nearest; above 1 is 255.
std::uint8_t share_byte(double v) {
  // A share of exactly 1 gives 255.5, which becomes 255; 0.5 gives 128.
  if (v > 1) return 255;
  return num::saturating_cast<std::uint8_t>(v * 255 + 0.5);
}

// A colour multiplier with 128 standing for 1.0; a missing one is neutral.
std::uint8_t multiplier_byte(std::optional<double> v) {
  if (!v) return 128;
  // 1.0 gives 128.5, which becomes 128, the neutral value.
  return num::saturating_cast<std::uint8_t>(*v * 128 + 0.5);
}

}  // namespace

std::optional<TintDef> tint_def(const std::optional<TintRules>& rules) {
  if (!rules) return std::nullopt;
  const double scale = rules->scale.value_or(32);
  // The negated test also rejects a NaN scale, because every comparison with NaN is false.
  if (!(std::isfinite(scale) && scale > 0)) return std::nullopt;
  const double strength = rules->strength.value_or(0);
  TintDef out;
  out.strength = share_byte(strength);
  // A scale below 0.5 rounds to 0, and the floor keeps the period at 1 block or more; for example
  // 0.3 gives 0.8, then 0, then 1.
  out.scale = std::max<std::uint16_t>(1, num::saturating_cast<std::uint16_t>(scale + 0.5));
  for (std::size_t i = 0; i < 3; ++i) {
    out.low[i] = multiplier_byte(rules->low[i]);
    out.high[i] = multiplier_byte(rules->high[i]);
  }
  constexpr Rgb neutral{128, 128, 128};
  // Writing !(strength > 0) also treats a NaN strength as no strength.
  if (out.low == neutral && out.high == neutral && !(strength > 0)) return std::nullopt;
  return out;
}

std::optional<FlickerDef> flicker_def(std::optional<double> depth, std::optional<double> rate) {
  if (!depth || !rate) return std::nullopt;
  FlickerDef out;
  out.depth = share_byte(*depth);
  // Rates above 30 are capped at 30; smaller ones round and are floored at 1, so 0.2 gives 1 and
  // 12.6 gives 13.
  out.rate = *rate > 30 ? std::uint8_t{30} : std::max<std::uint8_t>(1, num::saturating_cast<std::uint8_t>(*rate + 0.5));
  return out;
}

std::uint8_t yaw_byte(float yaw) {
  // fmod keeps the sign of yaw, so negative headings get one turn added: -pi/2 gives -0.25, then
  // 0.75, then 192.
  float turn = std::fmod(yaw / (2 * std::numbers::pi_v<float>), 1.0F);
  if (turn < 0) turn += 1.0F;
  // A tiny negative turn plus 1.0F can round to exactly 1.0F, which would give 256; the clamp
  // keeps it at 255.
  return num::saturating_cast<std::uint8_t>(std::clamp(turn * 256.0F, 0.0F, 255.0F));
}

std::int8_t pitch_byte(float pitch) {
  constexpr float quarter = std::numbers::pi_v<float> / 2;
  // std::clamp passes a NaN through; the saturating cast makes it 0.
  return num::saturating_cast<std::int8_t>(std::clamp(pitch, -quarter, quarter) / quarter * 127.0F);
}

}  // namespace vossik_core::proto
