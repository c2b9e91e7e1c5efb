// Fluid cell states and one chunk's fluid.
//
// A block holds at most one fluid, 0 to 27 cells of it. Its state is a u16: the volume in
// bits 0-4 and the fluid id (1 to 15) from bit 5 up; 0 is no fluid. A chunk's fluid is either
// dry (nothing stored) or full: 4096 states in local block order x + 16y + 256z, with the
// count of wet blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vossik_core::fluid {

// A registered fluid's runtime id, 1 to 15; 0 means no fluid.
using FluidId = std::uint8_t;
// A block's fluid cell state.
using Fluid = std::uint16_t;

inline constexpr Fluid VOLUME_MASK = 0x1F;
inline constexpr Fluid ID_MASK = 0x1FE0;
inline constexpr std::uint16_t MAX_VOLUME = 27;

// The state of `volume` cells of fluid `id`.
[[nodiscard]] constexpr Fluid make_state(FluidId id, std::uint16_t volume) {
  return static_cast<Fluid>((static_cast<unsigned>(id) << 5) | volume);
}
// The id bits of a state, shifted down and cut to 8 bits.
[[nodiscard]] constexpr FluidId state_id(Fluid s) { return static_cast<FluidId>(s >> 5); }
[[nodiscard]] constexpr std::uint16_t state_volume(Fluid s) { return static_cast<std::uint16_t>(s & VOLUME_MASK); }
[[nodiscard]] constexpr bool has_id(Fluid s) { return (s & ID_MASK) != 0; }
[[nodiscard]] constexpr bool has_volume(Fluid s) { return (s & VOLUME_MASK) != 0; }
// A block is wet when its state has both an id and a volume.
[[nodiscard]] constexpr bool is_wet(Fluid s) { return has_id(s) && has_volume(s); }
// A state a block can be in: 0, or an id of 1 to 15 with a volume of 1 to 27.
[[nodiscard]] constexpr bool is_valid_state(Fluid s) {
  if (s == 0) return true;
  const unsigned volume = s & VOLUME_MASK;
  return has_id(s) && (s >> 8) < 2 && volume - 1u < MAX_VOLUME;
}

}  // namespace vossik_core::fluid

namespace vossik_core::fluid::layer {

inline constexpr std::size_t BLOCKS = 4096;

class FluidLayer {
 public:
  // A dry layer.
  FluidLayer() = default;
  FluidLayer(const FluidLayer& other);
  FluidLayer& operator=(const FluidLayer& other);
  FluidLayer(FluidLayer&&) noexcept = default;
  FluidLayer& operator=(FluidLayer&&) noexcept = default;

  // A layer of the first 4096 states (a shorter list is padded with 0); dry when none of them
  // is wet.
  [[nodiscard]] static FluidLayer from_blocks(std::span<const Fluid> states);

  [[nodiscard]] bool is_dry() const { return states_ == nullptr; }
  // The number of wet blocks; 0 exactly when dry.
  [[nodiscard]] std::uint32_t wet_count() const { return wet_; }
  // The state of the block at local index 0..4095 (masked to 12 bits).
  [[nodiscard]] Fluid get(std::size_t index) const { return states_ ? (*states_)[index & (BLOCKS - 1)] : Fluid{0}; }
  // The state of the block at local coordinates 0..15 (only the low four bits are used).
  [[nodiscard]] Fluid get(std::uint32_t x, std::uint32_t y, std::uint32_t z) const { return get(index_of(x, y, z)); }
  // All 4096 states in index order; empty when dry.
  [[nodiscard]] std::span<const Fluid> states() const {
    return states_ ? std::span<const Fluid>(*states_) : std::span<const Fluid>();
  }

  // Stores `state` at local coordinates 0..15 (only the low four bits are used) and answers
  // whether the stored state changed. A dry layer takes only wet states; a layer whose last
  // wet block goes becomes dry and releases its array.
  bool set(std::uint32_t x, std::uint32_t y, std::uint32_t z, Fluid state);

  friend bool operator==(const FluidLayer& a, const FluidLayer& b);

 private:
  static std::size_t index_of(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & 15) + 16 * (y & 15) + 256 * (z & 15);
  }

  std::unique_ptr<std::array<Fluid, BLOCKS>> states_;
  std::uint32_t wet_ = 0;
};

}  // namespace vossik_core::fluid::layer
