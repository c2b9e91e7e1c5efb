// Light values and one chunk's light.
//
// A light value is a u16 of four 4-bit channels: sun in bits 12-15, red 8-11, green 4-7 and
// blue 0-3 (channel index c sits at bit 12 - 4c). A chunk's light is either uniform (one
// value for every block, nothing else stored) or full: 4096 values in local block order
// x + 16y + 256z.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vossik_core::light {

inline constexpr std::size_t SUN = 0;
inline constexpr std::size_t RED = 1;
inline constexpr std::size_t GREEN = 2;
inline constexpr std::size_t BLUE = 3;
inline constexpr std::uint8_t MAX_LEVEL = 15;

// The level 0..15 of channel `c` (0 sun, 1 red, 2 green, 3 blue) of a light value.
[[nodiscard]] constexpr std::uint8_t channel(std::uint16_t value, std::size_t c) {
  return static_cast<std::uint8_t>((value >> (12 - 4 * (c & 3))) & 15);
}
// `value` with channel `c` set to `level` (only its low four bits are used).
[[nodiscard]] constexpr std::uint16_t with_channel(std::uint16_t value, std::size_t c, std::uint8_t level) {
  const unsigned shift = static_cast<unsigned>(12 - 4 * (c & 3));
  return static_cast<std::uint16_t>((value & ~(15u << shift)) | ((level & 15u) << shift));
}
// The light value of the four channel levels (each cut to four bits).
[[nodiscard]] constexpr std::uint16_t light_value(std::uint8_t sun, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint16_t>(((sun & 15u) << 12) | ((r & 15u) << 8) | ((g & 15u) << 4) | (b & 15u));
}

}  // namespace vossik_core::light

namespace vossik_core::light::layer {

inline constexpr std::size_t BLOCKS = 4096;

class LightLayer {
 public:
  // A uniform layer of darkness, as a newly lit chunk starts.
  LightLayer() = default;
  LightLayer(const LightLayer& other);
  LightLayer& operator=(const LightLayer& other);
  LightLayer(LightLayer&&) noexcept = default;
  LightLayer& operator=(LightLayer&&) noexcept = default;

  [[nodiscard]] static LightLayer uniform(std::uint16_t value) {
    LightLayer layer;
    layer.uniform_ = value;
    return layer;
  }

  [[nodiscard]] bool is_uniform() const { return values_ == nullptr; }
  // The shared value of a uniform layer (meaningless for a full one).
  [[nodiscard]] std::uint16_t uniform_value() const { return uniform_; }
  // The value of the block at local index 0..4095 (masked to 12 bits).
  [[nodiscard]] std::uint16_t get(std::size_t index) const {
    return values_ ? (*values_)[index & (BLOCKS - 1)] : uniform_;
  }
  // The value of the block at local coordinates 0..15 (only the low four bits are used).
  [[nodiscard]] std::uint16_t get(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    return get(index_of(x, y, z));
  }
  // All 4096 values in index order; empty when uniform.
  [[nodiscard]] std::span<const std::uint16_t> values() const {
    return values_ ? std::span<const std::uint16_t>(*values_) : std::span<const std::uint16_t>();
  }

  // Stores `value` at local coordinates 0..15 (only the low four bits are used). A uniform
  // layer given its own value stays uniform; given another it becomes full, every other
  // block keeping the old value.
  void set(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint16_t value) { set_at(index_of(x, y, z), value); }
  // The layer made full (every block keeping its value), its 4096 values to write in index
  // order.
  [[nodiscard]] std::span<std::uint16_t, BLOCKS> full_values();
  // Stores `value` at a local index 0..4095 (masked to 12 bits), as `set` does.
  void set_at(std::size_t index, std::uint16_t value) {
    if (values_) [[likely]] {
      (*values_)[index & (BLOCKS - 1)] = value;
    } else if (value != uniform_) {
      become_full(index & (BLOCKS - 1), value);
    }
  }

 private:
  // A uniform layer turns full: every block keeps the old value but `index`, which gets `value`.
  void become_full(std::size_t index, std::uint16_t value);

  static std::size_t index_of(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & 15) + 16 * (y & 15) + 256 * (z & 15);
  }

  std::unique_ptr<std::array<std::uint16_t, BLOCKS>> values_;
  std::uint16_t uniform_ = 0;
};

}  // namespace vossik_core::light::layer
