// Named deterministic random streams. A stream is seeded from the world seed, a position
// and a name, and then draws from a xoshiro256++ generator. The same seed, position and
// name always give the same sequence on every machine; different names give unrelated
// sequences. Every random number of the simulation and of generation comes from one.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace vossik_core::detgen::rng {

__extension__ typedef unsigned __int128 Wide;  // the 128-bit product of `below`

inline constexpr std::uint64_t FNV_OFFSET_BASIS = 0xCBF29CE484222325ULL;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001B3ULL;
// The golden-ratio increment of SplitMix64.
inline constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t MIX_MULTIPLIER_1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t MIX_MULTIPLIER_2 = 0x94D049BB133111EBULL;
// Stands in for a name's hash where the scatter pass seeds its per-square streams.
inline constexpr std::uint64_t SCATTER_HASH = 0x4A94C51B5F6A6081ULL;

// The SplitMix64 output for the state `v` (the state is advanced by GOLDEN first).
[[nodiscard]] constexpr std::uint64_t mix(std::uint64_t v) {
  std::uint64_t z = v + GOLDEN;
  z = (z ^ (z >> 30)) * MIX_MULTIPLIER_1;
  z = (z ^ (z >> 27)) * MIX_MULTIPLIER_2;
  return z ^ (z >> 31);
}

// FNV-1a 64 of a stream name; the empty name hashes to the offset basis.
[[nodiscard]] constexpr std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = FNV_OFFSET_BASIS;
  for (char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * FNV_PRIME;
  return h;
}
[[nodiscard]] constexpr std::uint64_t name_hash(std::span<const std::uint8_t> name) {
  std::uint64_t h = FNV_OFFSET_BASIS;
  for (std::uint8_t b : name) h = (h ^ b) * FNV_PRIME;
  return h;
}

// Anything with three signed 32-bit coordinates x, y, z: a chunk, a block, a grid cell.
template <class P>
concept Position = requires(const P& p) {
  { p.x } -> std::convertible_to<std::int32_t>;
  { p.y } -> std::convertible_to<std::int32_t>;
  { p.z } -> std::convertible_to<std::int32_t>;
};

class StreamRng {
 public:
  // The stream named `name` at position (x, y, z) under `seed`.
  StreamRng(std::uint64_t seed, std::int32_t x, std::int32_t y, std::int32_t z, std::string_view name)
      : StreamRng(from_hash(seed, x, y, z, name_hash(name))) {}
  StreamRng(std::uint64_t seed, std::int32_t x, std::int32_t y, std::int32_t z, std::span<const std::uint8_t> name)
      : StreamRng(from_hash(seed, x, y, z, name_hash(name))) {}
  // The stream named `name` at a position such as a `ChunkPos`.
  template <Position P>
  StreamRng(std::uint64_t seed, const P& pos, std::string_view name)
      : StreamRng(seed, static_cast<std::int32_t>(pos.x), static_cast<std::int32_t>(pos.y),
                  static_cast<std::int32_t>(pos.z), name) {}

  // Seeds as the named constructors do, with `hash` in place of the name's hash.
  [[nodiscard]] static constexpr StreamRng from_hash(std::uint64_t seed, std::int32_t x, std::int32_t y, std::int32_t z,
                                                     std::uint64_t hash) {
    std::uint64_t s = mix(seed ^ hash);
    // Each coordinate's 32-bit pattern is zero-extended, never sign-extended.
    for (std::int32_t c : {x, y, z}) {
      const auto bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(c));
      s ^= mix(s ^ bits);
    }
    return StreamRng(std::array<std::uint64_t, 4>{mix(s), mix(s + GOLDEN), mix(s + 2 * GOLDEN), mix(s + 3 * GOLDEN)});
  }

  // A stream with the given generator state (s0, s1, s2, s3).
  [[nodiscard]] static constexpr StreamRng from_state(std::array<std::uint64_t, 4> state) { return StreamRng(state); }

  [[nodiscard]] constexpr const std::array<std::uint64_t, 4>& state() const { return s_; }

  // One xoshiro256++ output.
  constexpr std::uint64_t next_u64() {
    const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  // An unbiased value in 0..bound (multiply and reject); 0 without drawing when bound is 0.
  constexpr std::uint64_t below(std::uint64_t bound) {
    if (bound == 0) return 0;
    const std::uint64_t threshold = (~bound + 1) % bound;
    for (;;) {
      const Wide m = static_cast<Wide>(next_u64()) * static_cast<Wide>(bound);
      if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
    }
  }

  // True when bit 63 of the next output is set.
  constexpr bool next_bool() { return (next_u64() >> 63) != 0; }

  // A multiple of 2^-24 in [0, 1), from the top 24 bits of the next output.
  constexpr float next_unit() {
    const auto top = static_cast<std::uint32_t>(next_u64() >> 40);
    return static_cast<float>(top) * 0x1p-24f;
  }

  // Fisher-Yates: i from n - 1 down to 1 swaps item i with item below(i + 1).
  template <class T>
  constexpr void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i-- > 1;) {
      const auto j = static_cast<std::size_t>(below(static_cast<std::uint64_t>(i) + 1));
      using std::swap;
      swap(items[i], items[j]);
    }
  }

  friend constexpr bool operator==(const StreamRng&, const StreamRng&) = default;

 private:
  explicit constexpr StreamRng(std::array<std::uint64_t, 4> state) : s_(state) {}

  std::array<std::uint64_t, 4> s_;
};

}  // namespace vossik_core::detgen::rng
