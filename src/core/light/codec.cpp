#include "core/light/codec.hpp"

#include <algorithm>

namespace vossik_core::light::codec {
namespace {

constexpr std::uint8_t TAG_UNIFORM = 0;
constexpr std::uint8_t TAG_RUNS = 1;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::vector<std::uint8_t> encode(const layer::LightLayer& layer) {
  const auto values = layer.values();
  const bool all_equal =
      layer.is_uniform() ||
      std::all_of(values.begin(), values.end(), [&](std::uint16_t v) { return v == values[0]; });
  if (all_equal) {
    std::vector<std::uint8_t> out{TAG_UNIFORM};
    put_u16(out, layer.get(std::size_t{0}));
    return out;
  }
  std::vector<std::uint8_t> out{TAG_RUNS};
  std::size_t i = 0;
  while (i < values.size()) {
    std::size_t j = i + 1;
    while (j < values.size() && values[j] == values[i]) ++j;
    put_u16(out, static_cast<std::uint16_t>(j - i));
    put_u16(out, values[i]);
    i = j;
  }
  return out;
}

}  // namespace vossik_core::light::codec
