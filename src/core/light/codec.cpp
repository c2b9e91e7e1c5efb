#include "core/light/codec.hpp"

#include <array>
#include <cstring>
#include <span>

namespace vossik_core::light::codec {
namespace {

constexpr std::uint8_t TAG_UNIFORM = 0;
constexpr std::uint8_t TAG_RUNS = 1;

std::uint8_t* put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v & 0xFF);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  return out + 2;
}

// The end of the run of `v` that starts at `i`: four values compared at a time, then one by one.
std::size_t run_end(std::span<const std::uint16_t> values, std::size_t i, std::uint16_t v) {
  const std::uint64_t four = std::uint64_t{v} * 0x0001'0001'0001'0001ull;
  std::size_t j = i + 1;
  while (j + 4 <= values.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, values.data() + j, sizeof word);
    if (word != four) break;
    j += 4;
  }
  while (j < values.size() && values[j] == v) ++j;
  return j;
}

}  // namespace

std::vector<std::uint8_t> encode(const layer::LightLayer& layer) {
  const auto values = layer.values();
  if (layer.is_uniform() || run_end(values, 0, values[0]) == values.size()) {
    std::array<std::uint8_t, 3> out{TAG_UNIFORM};
    put_u16(out.data() + 1, layer.get(std::size_t{0}));
    return {out.begin(), out.end()};
  }
  // At most one run per block: the tag and four bytes each.
  std::array<std::uint8_t, 1 + 4 * layer::BLOCKS> room;
  room[0] = TAG_RUNS;
  std::uint8_t* out = room.data() + 1;
  for (std::size_t i = 0; i < values.size();) {
    const std::size_t j = run_end(values, i, values[i]);
    out = put_u16(out, static_cast<std::uint16_t>(j - i));
    out = put_u16(out, values[i]);
    i = j;
  }
  return {room.data(), out};
}

}  // namespace vossik_core::light::codec
