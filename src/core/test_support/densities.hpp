// Density programs for the generation tests: a program compiled from its ops (a program that
// does not compile fails the test), a plane field, and the value of a program at one point.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/detgen/density.hpp"

namespace vossik_core::test_support {

inline detgen::density::Density compiled(std::vector<detgen::density::Op> ops) {
  auto d = detgen::density::Density::compile(std::move(ops));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return std::move(d).value();
}

// c0 + cx·x + cy·y + cz·z, a plane field.
inline detgen::density::Density plane(float c0, float cx, float cy, float cz) {
  using namespace detgen::density;
  return compiled({Const{c0}, Axis{0}, Const{cx}, Mul{}, Add{}, Axis{1}, Const{cy}, Mul{}, Add{}, Axis{2}, Const{cz},
                   Mul{}, Add{}});
}

// The value of `d` at one world point, through a one-sample grid.
inline float at(const detgen::density::Density& d, std::uint64_t seed, float x, float y, float z) {
  float out = 0.0f;
  detgen::density::Scratch scratch;
  EXPECT_TRUE(d.evaluate_with(seed, detgen::noise::Grid3{1, 1, 1, x, y, z, 1.0f}, std::span<float>(&out, 1), scratch));
  return out;
}

}  // namespace vossik_core::test_support
